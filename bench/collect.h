// A console reporter that also keeps each benchmark's time per iteration,
// so that a benchmark program can print its figure rows after the runs.
#ifndef NUBRA_BENCH_COLLECT_H
#define NUBRA_BENCH_COLLECT_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace bench {

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) {
                continue;
            }
            // With repetitions the fastest one is kept: on a shared host the
            // others mostly measure the neighbours.
            std::string name = run.benchmark_name();
            keep_min(seconds_, name, run.real_accumulated_time / (double)run.iterations);
            keep_min(cpu_seconds_, name, run.cpu_accumulated_time / (double)run.iterations);
            counters_[name] = run.counters;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // Seconds per iteration of the named run; 0 when it did not run. The
    // name may leave out the suffixes the library adds ("/iterations:1").
    double seconds(const std::string& name) const {
        auto it = find(seconds_, name);
        return it == seconds_.end() ? 0 : it->second;
    }
    // The same in CPU time of the benchmark's thread (in-process work only).
    double cpu_seconds(const std::string& name) const {
        auto it = find(cpu_seconds_, name);
        return it == cpu_seconds_.end() ? 0 : it->second;
    }
    double counter(const std::string& name, const std::string& key) const {
        auto it = find(counters_, name);
        if (it == counters_.end()) return 0;
        auto c = it->second.find(key);
        return c == it->second.end() ? 0 : (double)c->second;
    }

private:
    static void keep_min(std::map<std::string, double>& map, const std::string& name, double v) {
        auto it = map.find(name);
        if (it == map.end() || v < it->second) map[name] = v;
    }

    template <typename MAP>
    static typename MAP::const_iterator find(const MAP& map, const std::string& name) {
        auto it = map.find(name);
        if (it != map.end()) return it;
        for (it = map.lower_bound(name + "/"); it != map.end(); ++it) {
            if (it->first.compare(0, name.size() + 1, name + "/") == 0) return it;
            break;
        }
        return map.end();
    }

    std::map<std::string, double> seconds_, cpu_seconds_;
    std::map<std::string, benchmark::UserCounters> counters_;
};

// Runs the registered benchmarks with the reporter; false on bad flags.
inline bool run_benchmarks(int argc, char** argv, CollectingReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

}  // namespace bench

#endif
