// Tree CPU time and descendant list of a small job tree, with 300 and 3,000
// processes on the host, against spawning and parsing `ps`.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "collect.h"
#include "procinfo.h"
#include "ps_scan.h"

namespace {

bench::Crowd crowd;
pid_t tree_root = 0;

volatile sig_atomic_t tree_end = 0;
void on_term(int) { tree_end = 1; }

// A job-sized tree outside of the crowd: a root with two idle children.
// SIGTERM makes the root end and reap them (the host's init may never reap
// an orphan).
pid_t start_tree() {
    pid_t root = fork();
    if (root != 0) return root;
    signal(SIGTERM, on_term);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    pid_t kids[2] = {0, 0};
    for (pid_t& kid : kids) {
        kid = fork();
        if (kid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) pause();
        }
    }
    while (!tree_end) pause();
    for (pid_t kid : kids) {
        if (kid > 0) {
            kill(kid, SIGKILL);
            waitpid(kid, nullptr, 0);
        }
    }
    _exit(0);
}

// Fills the host up to `host` processes (at least that many others).
bool ensure_host(benchmark::State& state) {
    int want = (int)state.range(0);
    static int filled_for = -1;
    if (filled_for != want) {
        crowd.stop();
        int missing = want - bench::host_process_count();
        if (missing > 0 && !crowd.resize(missing)) {
            state.SkipWithError("could not start the crowd");
            return false;
        }
        filled_for = want;
    }
    state.counters["host_procs"] = bench::host_process_count();
    return true;
}

void BM_process_tree_cpu_time(benchmark::State& state) {
    if (!ensure_host(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(process_tree_cpu_time(tree_root));
}

void BM_get_descendants(benchmark::State& state) {
    if (!ensure_host(state)) return;
    std::vector<int> pids;
    for (auto _ : state) {
        get_descendants(tree_root, pids);
        benchmark::DoNotOptimize(pids.data());
    }
    if (pids.size() != 2) state.SkipWithError("wrong descendant count");
}

void BM_ps_scan(benchmark::State& state) {
    if (!ensure_host(state)) return;
    bench::PsTree t;
    for (auto _ : state) {
        t = bench::ps_scan(tree_root);
        benchmark::DoNotOptimize(t.cpu_seconds);
    }
    if (!t.ok || t.descendants.size() != 2) state.SkipWithError("ps scan failed");
}

// Wall time: most of the work is the kernel's or a child's, not this thread's.
BENCHMARK(BM_process_tree_cpu_time)->Arg(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_get_descendants)->Arg(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ps_scan)->Arg(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_process_tree_cpu_time)->Arg(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_get_descendants)->Arg(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ps_scan)->Arg(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    tree_root = start_tree();
    if (tree_root < 0) return 1;
    bench::CollectingReporter reporter;
    bool ok = bench::run_benchmarks(argc, argv, reporter);
    crowd.stop();
    kill(tree_root, SIGTERM);
    waitpid(tree_root, nullptr, 0);
    if (!ok) return 2;
    for (const char* n : {"300", "3000"}) {
        std::string arg = std::string("/") + n;
        double ps = reporter.seconds("BM_ps_scan" + arg);
        int procs = (int)reporter.counter("BM_ps_scan" + arg, "host_procs");
        for (const char* fn : {"process_tree_cpu_time", "get_descendants"}) {
            double ours = reporter.seconds(std::string("BM_") + fn + arg);
            double ratio = ours > 0 ? ps / ours : 0;
            bench::Row row;
            row.figure = "2";
            row.what = std::string("`") + fn + "`, " + std::to_string(procs) + " host processes";
            row.ours = bench::fmt("%.1f us/call", ours * 1e6);
            row.peer = bench::fmt("ps + parse %.0f us", ps * 1e6);
            row.ratio = ratio;
            row.target = ">= 20x faster than ps";
            row.met = ours > 0 && ps > 0 && ratio >= 20;
            bench::emit(row);
        }
    }
    return 0;
}
