// Shared pieces of the benchmarks: a crowd of idle processes that fills the
// host's process table, exact CPU readings from the scheduler, process state
// from /proc, and the rows of the figure table.
#ifndef NUBRA_BENCH_UTIL_H
#define NUBRA_BENCH_UTIL_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Seconds on the monotonic clock.
double now();

// Whole file as text; empty when it cannot be read.
std::string read_text(const std::string& path);

// Number of processes now on the host (entries of /proc).
int host_process_count();

// Idle processes that only sit in the process table. They are children of
// one leader process (itself a child of the caller), so they are never part
// of a tree that the benchmarks measure. Each one dies with the leader.
class Crowd {
public:
    Crowd() = default;
    ~Crowd();
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;
    // Ends the present crowd and starts one of n processes (leader
    // included); returns once all of them exist. False if they could not be
    // started (the crowd is then empty).
    bool resize(int n);
    void stop();
    int size() const { return size_; }

private:
    pid_t leader_ = 0;
    int control_fd_ = -1;
    int size_ = 0;
};

// Nanoseconds on the CPU of every present thread of pid, summed from
// /proc/PID/task/*/schedstat; -1 when the process is gone.
long long schedstat_ns(pid_t pid);

// State letter of pid (R, S, T, Z ...); 0 when it is gone.
char proc_state(pid_t pid);

// Children of pid as the kernel lists them (thread-group leader only).
std::vector<pid_t> proc_children(pid_t pid);

// Peak resident size of pid in bytes (VmHWM), -1 when unknown.
long long peak_rss_bytes(pid_t pid);

// Path of the running executable's directory.
std::string self_dir();

// A directory made with mkdtemp under /tmp, removed by the destructor.
class TempDir {
public:
    explicit TempDir(const char* tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One row of the figure table, appended to the file named by the
// environment variable NUBRA_BENCH_TABLE (standard output when unset).
// ratio is peer/ours where larger is better for us; a ratio <= 0 prints "-".
struct Row {
    std::string figure;   // "1", "2", ...
    std::string what;     // what is measured
    std::string ours;     // our figure with its unit
    std::string peer;     // the peer's figure with its unit, or "-"
    double ratio = 0;
    std::string target;   // the target in words
    bool met = false;
};
void emit(const Row& row);

// Formats a value with a unit: fmt("%.2f ms", x).
std::string fmt(const char* format, double value);

}  // namespace bench

#endif
