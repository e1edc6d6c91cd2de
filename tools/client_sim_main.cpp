// nubra_client_sim: runs a job under a simulated NUBRA client.
#include "client_sim.h"
#include "isolation.h"
#include "restart_check_cli.h"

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
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "usage: nubra_client_sim [options] JOB_DIR [-- WRAPPER_ARGS...]\n"
    "       nubra_client_sim --check [options] JOB_DIR [-- WRAPPER_ARGS...]\n"
    "\n"
    "Runs the job in JOB_DIR (a job.xml and the job's files) exactly as a NUBRA\n"
    "client would: the files and subfolders go into a project directory, the slot\n"
    "gets job.xml, one soft-link file per other top-level file, init_data.xml and\n"
    "the message block; the wrapper is started in the slot, gets a heartbeat every\n"
    "second, and its status messages, trickle-ups and upload requests are read and\n"
    "answered. At the end it says what went wrong, in words.\n"
    "\n"
    "options:\n"
    "  --check               run nothing: read job.xml as the wrapper will and list\n"
    "                        every problem (file:line: level: element: text); exit\n"
    "                        status 1 when any is an error, else 0\n"
    "  --dir DIR             put project/ and slot/ in DIR, made with its parents\n"
    "                        (default: a new /tmp dir); a slot that already holds\n"
    "                        job.xml is restarted as it is\n"
    "  --wrapper PATH        the wrapper to start (default: nubra_wrapper beside this);\n"
    "                        checked, and made absolute, before the slot is made\n"
    "  --emulator CMD        start the wrapper through CMD (words separated by\n"
    "                        blanks), such as qemu-aarch64 for a foreign wrapper;\n"
    "                        its first word is looked up in PATH\n"
    "  --sysv                use a System V segment instead of nubra_mmap_file\n"
    "  --client-pid          give the wrapper our process id to watch\n"
    "  --checkpoint-period S minimum seconds between checkpoints (default 60)\n"
    "  --cpu-time S          CPU time of earlier runs (default 0)\n"
    "  --fraction-range A B  map the job's fraction done into [A, B] (default 0 1)\n"
    "  --nthreads N          CPUs given to the job: init_data.xml's ncpus, and\n"
    "                        --nthreads N passed to the wrapper ($NTHREADS) unless\n"
    "                        WRAPPER_ARGS name it (default 1, nothing passed)\n"
    "  --at SECONDS:ACTION   at that second: suspend, resume, quit, abort,\n"
    "                        reread_app_info, network_available, stop_heartbeat,\n"
    "                        start_heartbeat, kill (SIGKILL the wrapper's process\n"
    "                        group and restart it in the same slot), or\n"
    "                        trickle_down:FILE, quit_restart, lose_client (heartbeats\n"
    "                        stop until the wrapper ends, then a restart), sigstop,\n"
    "                        sigcont; may be given many times; a control\n"
    "                        message waits for a full channel to empty\n"
    "  --timeout S           kill the job after S seconds (default: none)\n"
    "  --isolate             run the job confined, as <isolate/> in job.xml would;\n"
    "                        (--check also says which layers this host has)\n"
    "  --no-restart          do not restart after a temporary exit\n"
    "  --json FILE           write the result, explanations and timeline to FILE\n"
    "  --plot FILE.svg       draw fraction done and CPU time against wall time, with\n"
    "                        suspends, resumes, checkpoints, kills and restarts\n"
    "  --quiet               no progress lines\n"
    "  --restart-check       check that the job gives the same outputs after any\n"
    "                        interruption (see --restart-check --help)\n"
    "  --help                this text\n"
    "\n"
    "On a terminal one live line shows elapsed time, fraction done, CPU time,\n"
    "checkpoint CPU time and state; keys s, r, q and a send suspend, resume, quit\n"
    "and abort. Otherwise a plain line is printed every 5 s and on every change.\n"
    "\n"
    "The exit status is the wrapper's; 2 means the simulator itself failed, 3 that\n"
    "the job ended well but processes of it outlived it (listed, then killed).\n"
    "\n"
    "examples, from the project's root after make build (build/example_job is\n"
    "the example job, laid out by the build):\n"
    "  build/bin/nubra_client_sim --check build/example_job\n"
    "  build/bin/nubra_client_sim --nthreads 2 build/example_job\n"
    "  build/bin/nubra_client_sim --at 2:suspend --at 4:resume --at 9:kill \\\n"
    "      --json run.json --plot run.svg build/example_job\n";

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

bool need_value(int i, int argc, const char* opt) {
    if (i + 1 < argc) return true;
    fprintf(stderr, "nubra_client_sim: %s needs a value\n", opt);
    return false;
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
    SimConfig cfg;
    std::string json_path, plot_path;
    bool check = false;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--") {
            i++;
            break;
        }
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--check") {
            check = true;
        } else if (a == "--plot") {
            if (!need_value(i, argc, "--plot")) return 2;
            plot_path = argv[++i];
        } else if (a == "--dir") {
            if (!need_value(i, argc, "--dir")) return 2;
            cfg.work_dir = argv[++i];
        } else if (a == "--wrapper") {
            if (!need_value(i, argc, "--wrapper")) return 2;
            cfg.wrapper_path = argv[++i];
        } else if (a == "--emulator") {
            if (!need_value(i, argc, "--emulator")) return 2;
            std::istringstream words(argv[++i]);
            for (std::string w; words >> w;) cfg.emulator.push_back(w);
        } else if (a == "--sysv") {
            cfg.sysv_shm = true;
        } else if (a == "--client-pid") {
            cfg.give_client_pid = true;
        } else if (a == "--checkpoint-period") {
            if (!need_value(i, argc, "--checkpoint-period")) return 2;
            cfg.checkpoint_period = atof(argv[++i]);
        } else if (a == "--cpu-time") {
            if (!need_value(i, argc, "--cpu-time")) return 2;
            cfg.wu_cpu_time = atof(argv[++i]);
        } else if (a == "--fraction-range") {
            if (i + 2 >= argc) {
                fprintf(stderr, "nubra_client_sim: --fraction-range needs two values\n");
                return 2;
            }
            cfg.fraction_done_start = atof(argv[++i]);
            cfg.fraction_done_end = atof(argv[++i]);
        } else if (a == "--nthreads") {
            if (!need_value(i, argc, "--nthreads")) return 2;
            cfg.nthreads = atoi(argv[++i]);
        } else if (a == "--at") {
            if (!need_value(i, argc, "--at")) return 2;
            SimAction act;
            if (!parse_sim_action(argv[++i], act)) {
                fprintf(stderr, "nubra_client_sim: bad --at value: %s (see --help)\n", argv[i]);
                return 2;
            }
            cfg.actions.push_back(act);
        } else if (a == "--timeout") {
            if (!need_value(i, argc, "--timeout")) return 2;
            cfg.timeout = atof(argv[++i]);
        } else if (a == "--isolate") {
            cfg.isolate = true;
        } else if (a == "--no-restart") {
            cfg.restart_after_temporary_exit = false;
        } else if (a == "--json") {
            if (!need_value(i, argc, "--json")) return 2;
            json_path = argv[++i];
        } else if (a == "--quiet") {
            g_display.quiet = true;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "nubra_client_sim: unknown option %s (see --help)\n", a.c_str());
            return 2;
        } else if (cfg.job_dir.empty()) {
            cfg.job_dir = a;
        } else {
            fprintf(stderr, "nubra_client_sim: more than one job directory: %s\n", a.c_str());
            return 2;
        }
    }
    for (; i < argc; i++) cfg.wrapper_args.push_back(argv[i]);
    if (cfg.job_dir.empty()) {
        fprintf(stderr, "nubra_client_sim: no job directory given (see --help)\n");
        return 2;
    }

    if (check) return check_only(cfg);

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
    if (!json_path.empty()) write_file(json_path, sim_result_json(r));
    if (!plot_path.empty()) write_file(plot_path, plot_svg(r));
    if (rc != 0) {
        fprintf(stderr, "nubra_client_sim: %s\n", r.error.c_str());
        return 2;
    }
    if (r.term_signal) return 128 + r.term_signal;
    if (r.exit_status == 0 && !r.lingering.empty()) return 3;
    return r.exit_status;
}
