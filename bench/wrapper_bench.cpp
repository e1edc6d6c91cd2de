// The wrapper under the client simulator: its CPU overhead per minute
// beside a `ps` polling loop, the latency of control messages, the time
// from its start to the task's start, and its peak resident size.
//
// bench_wrapper [--window SECONDS] [--trials N] [--only overhead|others]
//               [--before WRAPPER]
//   --window: length of each overhead window (default 60; the figures are
//             scaled to one minute); --trials: control and start-up trials
//             (default 20); --only: figure 1 alone, or every figure but 1
//             (so that the overhead windows run apart from the rest);
//             --before: another build's wrapper (of the same job), whose
//             windows alternate with ours, each against its own floor.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "client_sim.h"
#include "ps_scan.h"

namespace {

std::string bin_dir;

struct Options {
    double window = 60;
    int trials = 20;
    std::string only;               // "overhead": figure 1 alone; "others": all but figure 1
    std::string before_wrapper;     // another build's wrapper, measured in turn with ours
};

// A job directory whose single task is the sleeping benchmark task;
// isolated, it is confined and may write the benchmark's own directory
// (the task's start-up note goes there).
void write_job(const std::string& job_dir, const std::string& isolate_writable = "") {
    std::string cmd = "cp '" + bin_dir + "/nubra_bench_task' '" + job_dir + "/'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "can't copy the task program\n");
    std::string isolate = isolate_writable.empty() ? ""
        : "    <isolate><read_write_path>" + isolate_writable + "</read_write_path></isolate>\n";
    std::ofstream(job_dir + "/job.xml") << "<job_desc>\n" << isolate <<
                                           "    <task>\n"
                                           "        <application>nubra_bench_task</application>\n"
                                           "    </task>\n"
                                           "</job_desc>\n";
}

SimConfig base_config(const std::string& dir, const std::string& tag) {
    SimConfig cfg;
    cfg.job_dir = dir + "/job";
    cfg.work_dir = dir + "/run_" + tag;
    cfg.wrapper_path = bin_dir + "/nubra_wrapper";
    cfg.timeout = 600;
    cfg.max_runs = 1;
    return cfg;
}

pid_t task_of(pid_t wrapper) {
    if (wrapper <= 0) return 0;
    std::vector<pid_t> kids = bench::proc_children(wrapper);
    return kids.empty() ? 0 : kids[0];
}

// utime + stime + cutime + cstime of /proc/PID/stat, in clock ticks.
long long stat_cpu_ticks(pid_t pid, bool children_only) {
    std::string stat = bench::read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return 0;
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    long long values[20] = {0};
    for (int i = 0; i < 20 && in >> field; i++) values[i] = atoll(field.c_str());
    // After the name: state is field 3, utime 14 ... cstime 17 (1-based).
    long long own = values[11] + values[12], kids = values[13] + values[14];
    return children_only ? kids : own + kids;
}

// --- Figure 1: overhead --------------------------------------------------

// The peer: a loop that scans with ps every 10 seconds for `seconds`.
// Returns the child's pid; its CPU (own and its ps children's) is read
// with wait4 when it ends.
pid_t start_ps_loop(double seconds) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    double start = bench::now();
    for (int i = 0; start + i * 10.0 < start + seconds - 0.001; i++) {
        double at = start + i * 10.0;
        while (bench::now() < at) usleep((useconds_t)std::min(1e6, (at - bench::now()) * 1e6 + 1));
        bench::PsTree t = bench::ps_scan(getpid());
        if (!t.ok) _exit(1);
    }
    while (bench::now() < start + seconds) usleep(100000);
    _exit(0);
}

// The bare wake-up cost of the wrapper's clock (see floor_main.cpp).
pid_t start_floor() {
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string prog = bin_dir + "/nubra_bench_floor";
    execl(prog.c_str(), prog.c_str(), (char*)nullptr);
    _exit(127);
}

struct Overhead {
    double wrapper_ms_per_min = -1;
    double floor_ms_per_min = -1;
    double ps_ms_per_min = -1;
    double peak_rss = -1;
    int host_procs = 0;
};

Overhead measure_overhead(const std::string& dir, int host, double window, bool isolated,
                          const std::string& wrapper) {
    Overhead out;
    bench::Crowd crowd;
    int missing = host - bench::host_process_count();
    if (missing > 0 && !crowd.resize(missing)) {
        fprintf(stderr, "could not start %d idle processes\n", missing);
        return out;
    }
    SimConfig cfg = base_config(dir, "overhead" + std::to_string(host) + (isolated ? "i" : ""));
    if (isolated) cfg.job_dir = dir + "/job_isolated";
    cfg.wrapper_path = wrapper;
    const double warmup = 3;
    long long wrapper_start_ns = -1, wrapper_start_ticks = 0;
    pid_t ps_loop = 0, floor = 0;
    long long floor_start_ns = -1;
    bool done = false;
    cfg.on_tick = [&](ClientSim& sim, double t) {
        pid_t w = sim.wrapper_pid();
        if (done || task_of(w) <= 0) return;
        if (wrapper_start_ns < 0 && t >= warmup) {
            out.host_procs = bench::host_process_count();
            ps_loop = start_ps_loop(window);
            floor = start_floor();
            usleep(200000);  // past the floor program's own start-up
            floor_start_ns = bench::schedstat_ns(floor);
            wrapper_start_ns = bench::schedstat_ns(w);
            wrapper_start_ticks = stat_cpu_ticks(w, true);
        } else if (wrapper_start_ns >= 0 && t >= warmup + window) {
            long long ns = bench::schedstat_ns(w) - wrapper_start_ns;
            // Anything the wrapper started for itself and reaped (not the
            // task, which still runs) shows in its children's ticks.
            long long ticks = stat_cpu_ticks(w, true) - wrapper_start_ticks;
            double ms = ns / 1e6 + ticks * 1000.0 / sysconf(_SC_CLK_TCK);
            out.wrapper_ms_per_min = ms * 60.0 / window;
            out.peak_rss = (double)bench::peak_rss_bytes(w);
            long long floor_ns = bench::schedstat_ns(floor) - floor_start_ns;
            out.floor_ms_per_min = floor_ns / 1e6 * 60.0 / (window - 0.2);
            done = true;
            sim.send_control("<quit/>");
        }
    };
    ClientSim sim(cfg);
    SimResult r;
    if (sim.run(r) != 0) fprintf(stderr, "overhead run: %s\n", r.error.c_str());
    if (floor > 0) {
        kill(floor, SIGKILL);
        waitpid(floor, nullptr, 0);
    }
    if (ps_loop > 0) {
        int status = 0;
        struct rusage ru;
        memset(&ru, 0, sizeof ru);
        if (wait4(ps_loop, &status, 0, &ru) == ps_loop && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0) {
            double s = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                       ru.ru_stime.tv_usec / 1e6;
            out.ps_ms_per_min = s * 1000 * 60.0 / window;
        }
    }
    return out;
}

// --- Figures 5 and 6: control latency and start-up ------------------------

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    double rank = p * (double)(v.size() - 1);
    size_t lo = (size_t)rank;
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (rank - (double)lo);
}

// Polls until pred() holds, every 0.5 ms; the time it took, or -1 after
// `limit` seconds.
template <typename PRED>
double time_until(PRED pred, double limit) {
    double start = bench::now();
    while (!pred()) {
        if (bench::now() - start > limit) return -1;
        usleep(500);
    }
    return bench::now() - start;
}

std::mt19937 rng(4242);

// A random wait within one tick of the driver, so that the messages fall
// on every phase of its one-second loop.
void random_phase() {
    std::uniform_int_distribution<int> d(0, 999999);
    usleep((useconds_t)d(rng));
}

void measure_suspend_resume(const std::string& dir, int trials, std::vector<double>& suspend,
                            std::vector<double>& resume) {
    SimConfig cfg = base_config(dir, "control");
    int done = 0;
    bool quit_sent = false;
    cfg.on_tick = [&](ClientSim& sim, double t) {
        pid_t task = task_of(sim.wrapper_pid());
        if (task <= 0 || t < 2 || quit_sent) return;
        if (done >= trials) {
            quit_sent = sim.send_control("<quit/>");
            return;
        }
        random_phase();
        if (!sim.send_control("<suspend/>")) return;
        double s = time_until([&] { return bench::proc_state(task) == 'T'; }, 5);
        random_phase();
        if (!sim.send_control("<resume/>")) return;
        double r = time_until([&] { return bench::proc_state(task) != 'T'; }, 5);
        suspend.push_back(s < 0 ? 5 : s);
        resume.push_back(r < 0 ? 5 : r);
        done++;
    };
    ClientSim sim(cfg);
    SimResult r;
    if (sim.run(r) != 0) fprintf(stderr, "control run: %s\n", r.error.c_str());
}

// Reads "what seconds" lines written by the launcher and the task.
double stamp_of(const std::string& path, const char* what) {
    std::istringstream in(bench::read_text(path));
    std::string w;
    double s;
    while (in >> w >> s) {
        if (w == what) return s;
    }
    return -1;
}

// Each trial: start the wrapper through the launcher (which notes the
// moment), wait for the task to note its own start, then time a quit.
void measure_quit_and_startup(const std::string& dir, int trials, std::vector<double>& quit,
                              std::vector<double>& startup, bool isolated = false) {
    for (int i = 0; i < trials; i++) {
        std::string tag = (isolated ? "i" : "") + std::to_string(i);
        SimConfig cfg = base_config(dir, "quit" + tag);
        if (isolated) cfg.job_dir = dir + "/job_isolated";
        cfg.wrapper_path = bin_dir + "/nubra_bench_launch";
        std::string stamp = dir + "/stamp" + tag + ".txt";
        setenv("NUBRA_BENCH_STAMP", stamp.c_str(), 1);
        setenv("NUBRA_BENCH_REAL_WRAPPER", (bin_dir + "/nubra_wrapper").c_str(), 1);
        bool sent = false;
        cfg.on_tick = [&](ClientSim& sim, double t) {
            pid_t w = sim.wrapper_pid();
            if (sent || task_of(w) <= 0 || t < 1) return;
            random_phase();
            if (!sim.send_control("<quit/>")) return;
            sent = true;
            double q = time_until([&] {
                char st = bench::proc_state(w);
                return st == 'Z' || st == 0;
            }, 10);
            quit.push_back(q < 0 ? 10 : q);
        };
        ClientSim sim(cfg);
        SimResult r;
        if (sim.run(r) != 0) fprintf(stderr, "quit run: %s\n", r.error.c_str());
        double started = stamp_of(stamp, "start"), task = stamp_of(stamp, "task");
        if (started > 0 && task > 0) startup.push_back(task - started);
    }
    unsetenv("NUBRA_BENCH_STAMP");
    unsetenv("NUBRA_BENCH_REAL_WRAPPER");
}

std::string ms(double s) { return bench::fmt("%.1f ms", s * 1e3); }


// The ratio the tick may cost over the bare clock in the same window.
const double OVERHEAD_TARGET = 1.3;

double peak_rss_seen = -1;

// Figure 1: the wrapper (and, with --before, another build's) at 300 and
// 3,000 host processes, confined and not, each window against the floor
// measured in it. With --before the two builds' windows alternate, so that
// a change of the host's load falls on both.
void overhead_rows(const std::string& dir, const Options& opt) {
    std::string scaled = opt.window == 60 ? "" : bench::fmt(" (%.0f s window, per minute)", opt.window);
    struct Build {
        const char* name;
        std::string wrapper;
    };
    std::vector<Build> builds = {{"", bin_dir + "/nubra_wrapper"}};
    if (!opt.before_wrapper.empty()) builds.insert(builds.begin(), {"before: ", opt.before_wrapper});
    for (int host : {300, 3000}) {
        for (bool isolated : {false, true}) {
            for (const Build& b : builds) {
                Overhead o = measure_overhead(dir, host, opt.window, isolated, b.wrapper);
                if (b.name[0] == 0) peak_rss_seen = std::max(peak_rss_seen, o.peak_rss);
                bool ok = o.wrapper_ms_per_min >= 0 && o.floor_ms_per_min > 0;
                double share = ok ? o.wrapper_ms_per_min / o.floor_ms_per_min : 0;
                double ps_ratio = ok && o.wrapper_ms_per_min > 0 && o.ps_ms_per_min > 0
                                      ? o.ps_ms_per_min / o.wrapper_ms_per_min : 0;
                std::string what = std::string(b.name) + "wrapper CPU per minute, task sleeping, " +
                                   (isolated ? "isolated, " : "") + std::to_string(o.host_procs) +
                                   " host processes" + scaled;
                bench::emit({"1", what,
                             bench::fmt("%.2f ms/min", o.wrapper_ms_per_min) +
                                 bench::fmt(" = %.2f x floor", share),
                             bench::fmt("floor %.2f ms/min", o.floor_ms_per_min) +
                                 bench::fmt("; ps loop %.1f ms/min", o.ps_ms_per_min),
                             ps_ratio, bench::fmt("<= %.1f x the floor of the same window", OVERHEAD_TARGET),
                             ok && share <= OVERHEAD_TARGET});
                // The guard: the ratio on the terminal, so a change to the
                // tick shows its cost in `make bench-quick` before it lands.
                fprintf(stderr, "overhead: %s%s%d host processes: %.2f x floor (target <= %.1f): %s\n",
                        b.name, isolated ? "isolated, " : "", o.host_procs, share, OVERHEAD_TARGET,
                        ok && share <= OVERHEAD_TARGET ? "met" : "NOT MET");
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--window")) opt.window = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--trials")) opt.trials = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--only")) opt.only = argv[i + 1];
        else if (!strcmp(argv[i], "--before")) opt.before_wrapper = argv[i + 1];
    }
    bin_dir = bench::self_dir();
    bench::TempDir dir("wrapper");
    if (dir.path().empty()) return 1;
    std::string job = dir.path() + "/job";
    if (mkdir(job.c_str(), 0755) != 0) return 1;
    write_job(job);
    std::string job_isolated = dir.path() + "/job_isolated";
    if (mkdir(job_isolated.c_str(), 0755) != 0) return 1;
    write_job(job_isolated, dir.path());

    if (opt.only != "others") overhead_rows(dir.path(), opt);
    if (opt.only == "overhead") return 0;

    std::vector<double> suspend, resume, quit, startup;
    measure_suspend_resume(dir.path(), opt.trials, suspend, resume);
    measure_quit_and_startup(dir.path(), opt.trials, quit, startup);
    std::vector<double> quit_isolated, startup_isolated;
    measure_quit_and_startup(dir.path(), opt.trials, quit_isolated, startup_isolated, true);
    // The peak resident size, from a window of its own when figure 1 ran
    // apart.
    double rss = peak_rss_seen;
    if (rss <= 0) rss = measure_overhead(dir.path(), 300, 5, false, bin_dir + "/nubra_wrapper").peak_rss;

    struct Latency {
        const char* what;
        std::vector<double>* v;
        double target;
    } lat[] = {{"suspend until the task is stopped", &suspend, 1.1},
               {"resume until the task runs", &resume, 1.1},
               {"quit until the wrapper has exited", &quit, 1.3}};
    for (const Latency& l : lat) {
        double p95 = percentile(*l.v, 0.95), p50 = percentile(*l.v, 0.5);
        bench::emit({"5",
                     std::string("control: ") + l.what + ", p95 of " + std::to_string(l.v->size()),
                     ms(p95), "median " + ms(p50), 0, bench::fmt("p95 <= %.1f s", l.target),
                     (int)l.v->size() == opt.trials && p95 >= 0 && p95 <= l.target});
    }
    double med = percentile(startup, 0.5);
    bench::emit({"6", "start-up until the task runs, median of " + std::to_string(startup.size()),
                 ms(med), "p95 " + ms(percentile(startup, 0.95)), 0, "median < 10 ms",
                 !startup.empty() && med < 0.010});
    double med_isolated = percentile(startup_isolated, 0.5);
    bench::emit({"6", "start-up until the task runs, isolated, median of " + std::to_string(startup_isolated.size()),
                 ms(med_isolated), "p95 " + ms(percentile(startup_isolated, 0.95)), 0, "median < 10 ms",
                 !startup_isolated.empty() && med_isolated < 0.010});
    bench::emit({"7", "wrapper peak resident size while the task runs",
                 bench::fmt("%.2f MiB", rss / 1048576.0), "-", 0, "< 4 MiB",
                 rss > 0 && rss < 4 * 1048576.0});
    return 0;
}
