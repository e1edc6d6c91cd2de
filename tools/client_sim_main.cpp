// nubra_client_sim: runs a job under a simulated NUBRA client.
#include "client_sim.h"
#include "isolation.h"
#include "restart_check_cli.h"
#include "sim_options.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Display {
    bool tty = false;
    bool quiet = false;
    double last_print = -10;
    std::string last_state;
    size_t events_shown = 0;
    struct termios saved;
    bool raw = false;
};

Display g_display;

void restore_terminal() {
    if (g_display.raw) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_display.saved);
        g_display.raw = false;
    }
}

void set_raw_terminal() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_display.saved) != 0) return;
    struct termios t = g_display.saved;
    t.c_lflag &= ~(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) g_display.raw = true;
    atexit(restore_terminal);
}

std::string bar(double f) {
    const int width = 24;
    if (f < 0) f = 0;
    if (f > 1) f = 1;
    int n = static_cast<int>(f * width + 0.5);
    return "[" + std::string(n, '#') + std::string(width - n, '.') + "]";
}

void show(ClientSim& sim, double t) {
    if (g_display.quiet) return;
    if (g_display.raw) {
        char c;
        while (read(STDIN_FILENO, &c, 1) == 1) {
            if (c == 's') sim.request_control("<suspend/>");
            if (c == 'r') sim.request_control("<resume/>");
            if (c == 'q') sim.request_control("<quit/>");
            if (c == 'a') sim.request_control("<abort/>");
        }
    }
    // Restarts and trickle-ups get a line of their own.
    const std::vector<SimEvent>& events = sim.partial_result().timeline;
    for (; g_display.events_shown < events.size(); g_display.events_shown++) {
        const SimEvent& e = events[g_display.events_shown];
        if (e.type != "kill" && e.type != "trickle_up" && e.type != "upload" &&
            !(e.type == "start" && g_display.events_shown > 0))
            continue;
        std::string note = e.type == "kill" ? "killed the wrapper's process group; restarting"
                           : e.type == "start" ? e.text
                           : e.type == "upload" ? "upload request for " + e.text + " answered"
                                                : "trickle-up received";
        printf("%s%7.1fs %s\n", g_display.tty ? "\r\033[K" : "", e.t, note.c_str());
    }
    const SimEvent* s = sim.last_status();
    double f = s ? s->fraction_done : 0;
    double cpu = s ? s->cpu : 0;
    double ck = s ? s->checkpoint_cpu : 0;
    char line[256];
    int h = static_cast<int>(t) / 3600, m = static_cast<int>(t) / 60 % 60, sec = static_cast<int>(t) % 60;
    if (g_display.tty) {
        snprintf(line, sizeof(line), "\r%02d:%02d:%02d %s %5.1f%%  cpu %.1fs  checkpoint %.1fs  %-9s",
                 h, m, sec, bar(f).c_str(), f * 100, cpu, ck, sim.state().c_str());
        fputs(line, stdout);
        fflush(stdout);
        return;
    }
    if (t - g_display.last_print >= 5 || sim.state() != g_display.last_state) {
        snprintf(line, sizeof(line), "%02d:%02d:%02d fraction %.3f cpu %.1fs checkpoint %.1fs %s\n",
                 h, m, sec, f, cpu, ck, sim.state().c_str());
        fputs(line, stdout);
        fflush(stdout);
        g_display.last_print = t;
        g_display.last_state = sim.state();
    }
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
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
    return errors ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (wants_restart_check(argc, argv)) return restart_check_main(argc, argv);
    SimOptions opts;
    std::string error = parse_sim_options(argc, argv, opts);
    if (!error.empty()) {
        fprintf(stderr, "nubra_client_sim: %s\n", error.c_str());
        return 2;
    }
    if (opts.help) {
        fputs(kSimUsage, stdout);
        return 0;
    }
    SimConfig& cfg = opts.cfg;
    g_display.quiet = opts.quiet;

    if (opts.check) return check_only(cfg);

    g_display.tty = isatty(STDOUT_FILENO);
    if (g_display.tty && !g_display.quiet) set_raw_terminal();
    cfg.on_tick = show;
    signal(SIGPIPE, SIG_IGN);

    ClientSim sim(cfg);
    if (sim.prepare() != 0) {
        fprintf(stderr, "nubra_client_sim: %s\n", sim.error().c_str());
        return 2;
    }
    SimResult r;
    int rc = sim.run(r);
    restore_terminal();
    if (g_display.tty && !g_display.quiet) fputs("\n", stdout);

    printf("slot: %s\n", r.slot_dir.c_str());
    if (r.term_signal) {
        printf("wrapper ended by signal %d: %s\n", r.term_signal, r.meaning.c_str());
    } else if (r.exit_status >= 0) {
        printf("exit status %d: %s\n", r.exit_status, r.meaning.c_str());
    }
    printf("runs: %d  finish marker: %s  temporary exit: %s\n", r.runs, r.finish_called ? "yes" : "no",
           r.temporary_exit ? "yes" : "no");
    for (const std::string& o : r.outputs) printf("output: %s\n", o.c_str());
    for (const std::string& x : r.explanations) printf("%s%s\n", x.compare(0, 8, "warning:") ? "what happened: " : "", x.c_str());
    bool failed = rc != 0 || r.exit_status != 0 || r.term_signal || !r.lingering.empty();
    if (failed && !r.stderr_tail.empty()) {
        printf("last lines of stderr.txt:\n");
        for (const std::string& l : r.stderr_tail) printf("  %s\n", l.c_str());
    }
    if (!opts.json_path.empty()) write_file(opts.json_path, sim_result_json(r));
    if (!opts.plot_path.empty()) write_file(opts.plot_path, plot_svg(r));
    if (rc != 0) {
        fprintf(stderr, "nubra_client_sim: %s\n", r.error.c_str());
        return 2;
    }
    if (r.term_signal) return 128 + r.term_signal;
    if (r.exit_status == 0 && !r.lingering.empty()) return 3;
    return r.exit_status;
}
