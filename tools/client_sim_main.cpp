// nubra_client_sim: runs a job under a simulated NUBRA client.
#include "client_sim.h"
#include "isolation.h"
#include "policy_check.h"
#include "restart_check_cli.h"
#include "sim_live_display.h"
#include "sim_options.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Closing first pushes the buffered text out, so the test below also sees a write that fails
    // late, such as on a full disk. A failure is only reported; it does not change the exit
    // status.
    out.close();
    if (!out) fprintf(stderr, "nubra_client_sim: can't write %s\n", path.c_str());
}

// The confinement layers this host offers a job (--isolate, <isolate>).
void print_isolation_layers() {
    ISOLATION_SUPPORT host;
    isolation_probe(false, host);
    printf("isolation on this host: %s\n", isolation_applied_text(host, false).c_str());
    std::string lacking = isolation_lacking_text(host, false);
    printf("isolation lacking on this host: %s\n", lacking.empty() ? "nothing" : lacking.c_str());
}

// --check: the job's problems on standard output, one a line.
int check_only(const SimConfig& cfg) {
    struct stat st;
    if (stat(cfg.job_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "nubra_client_sim: no such job directory: %s\n", cfg.job_dir.c_str());
        return 2;
    }
    CheckSettings settings;
    settings.job_dir = cfg.job_dir;
    if (!cfg.work_dir.empty()) {
        char buf[PATH_MAX];
        // realpath fails when the directory does not exist yet; the path is then used as given.
        settings.project_dir = std::string(realpath(cfg.work_dir.c_str(), buf) ? buf : cfg.work_dir.c_str()) +
                               "/project";
    }
    settings.wrapper_args = wrapper_command_args(cfg);
    JobCheck job = check_job(settings);
    for (const CheckProblem& p : job.problems) printf("%s\n", format_problem(p).c_str());
    int errors = job.count(CheckProblem::ERROR), warnings = job.count(CheckProblem::WARNING);
    printf("%s: %d error%s, %d warning%s\n", cfg.job_dir.c_str(), errors, errors == 1 ? "" : "s", warnings,
           warnings == 1 ? "" : "s");
    print_isolation_layers();
    if (!cfg.policy_file.empty()) {
        ISOLATION_SUPPORT host;
        isolation_probe(false, host);
        for (const std::string& line : policy_effects(cfg.policy_file, cfg.job_dir, host)) {
            printf("%s\n", line.c_str());
        }
    }
    return errors ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Asked before the ordinary options are parsed, because the restart check takes over the whole
    // command line.
    if (wants_restart_check(argc, argv)) return restart_check_main(argc, argv);
    SimOptions opts;
    std::string error = parse_sim_options(argc, argv, opts);
    if (!error.empty()) {
        fprintf(stderr, "nubra_client_sim: %s\n", error.c_str());
        return 2;
    }
    if (opts.help) {
        fputs(sim_usage().c_str(), stdout);
        return 0;
    }
    SimConfig& cfg = opts.cfg;

    if (opts.check) return check_only(cfg);

    live_display_start(opts.quiet);
    cfg.on_tick = live_display_show;
    // With SIGPIPE ignored, writing to a pipe whose reader has gone fails with EPIPE instead of
    // killing the simulator in the middle of a run.
    signal(SIGPIPE, SIG_IGN);

    ClientSim sim(cfg);
    if (sim.prepare() != 0) {
        fprintf(stderr, "nubra_client_sim: %s\n", sim.error().c_str());
        return 2;
    }
    SimResult r;
    int rc = sim.run(r);
    // The live display has to end before the report is printed, or the two would mix on the
    // terminal.
    live_display_end();

    printf("slot: %s\n", r.slot_dir.c_str());
    if (r.term_signal) {
        printf("wrapper ended by signal %d: %s\n", r.term_signal, r.meaning.c_str());
    } else if (r.exit_status >= 0) {
        printf("exit status %d: %s\n", r.exit_status, r.meaning.c_str());
    }
    printf("runs: %d  finish marker: %s  temporary exit: %s\n", r.runs, r.finish_called ? "yes" : "no",
           r.temporary_exit ? "yes" : "no");
    for (const std::string& o : r.outputs) printf("output: %s\n", o.c_str());
    // compare returns 0 for a text that begins with "warning:", which is printed as it stands;
    // anything else gets the "what happened: " prefix.
    for (const std::string& x : r.explanations) printf("%s%s\n", x.compare(0, 8, "warning:") ? "what happened: " : "", x.c_str());
    // Processes left behind count as a failure here even after exit status 0, so the tail of
    // stderr.txt is shown for them too.
    bool failed = rc != 0 || r.exit_status != 0 || r.term_signal || !r.lingering.empty();
    if (failed && !r.stderr_tail.empty()) {
        printf("last lines of stderr.txt:\n");
        for (const std::string& l : r.stderr_tail) printf("  %s\n", l.c_str());
    }
    // Both reports are written before rc is looked at, so a run that the simulator could not
    // complete still leaves them.
    if (!opts.json_path.empty()) write_file(opts.json_path, sim_result_json(r));
    if (!opts.plot_path.empty()) write_file(opts.plot_path, plot_svg(r));
    if (rc != 0) {
        fprintf(stderr, "nubra_client_sim: %s\n", r.error.c_str());
        return 2;
    }
    // The shell's convention for a death by signal: signal 9 gives 137. Status 3 below marks a
    // wrapper that exited with 0 while processes of the job lived on; a nonzero status of the
    // wrapper takes precedence over it.
    if (r.term_signal) return 128 + r.term_signal;
    if (r.exit_status == 0 && !r.lingering.empty()) return 3;
    return r.exit_status;
}
