// Real process trees for tests: forked children that burn CPU, start
// children of their own, report to the test over a pipe and then wait to be
// ended. Every process started here is signalled by its id only.
#ifndef NUBRA_TESTS_PROC_TREE_H
#define NUBRA_TESTS_PROC_TREE_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

// What each process of a tree tells the test once it is set up.
struct TreeReport {
    int pid;
    int parent_pid;
    double cpu;  // its own CPU seconds when it reported
};

class ProcTree {
public:
    ProcTree() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~ProcTree() { end_all(); }
    ProcTree(const ProcTree&) = delete;
    ProcTree& operator=(const ProcTree&) = delete;

    // Burns CPU until this process has used at least seconds.
    static void burn(double seconds) {
        volatile double x = 0;
        while (own_cpu() < seconds) {
            for (int i = 0; i < 10000; i++) x = x + i * 0.5;
        }
    }
    static double own_cpu() {
        struct timespec ts;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    }

    // Forks a process that runs setup (which may call spawn again for its
    // own children), reports, and then waits for signals forever.
    pid_t spawn(const std::function<void()>& setup) {
        pid_t pid = fork();
        if (pid == 0) {
            setup();
            report();
            for (;;) pause();
        }
        if (pid > 0) direct_.push_back(pid);
        return pid;
    }

    // Waits (bounded) until n processes have reported; false on timeout.
    bool wait_reports(size_t n, int timeout_ms = 30000) {
        while (reports_.size() < n) {
            struct pollfd pfd = {fds_[0], POLLIN, 0};
            if (poll(&pfd, 1, timeout_ms) <= 0) return false;
            TreeReport r;
            if (read(fds_[0], &r, sizeof(r)) != sizeof(r)) return false;
            reports_.push_back(r);
            starts_.push_back(start_time(r.pid));
        }
        return true;
    }

    // Field 22 of /proc/PID/stat, 0 when the process is gone.
    static unsigned long long start_time(int pid) {
        char path[64], buf[1024];
        snprintf(path, sizeof(path), "/proc/%d/stat", pid);
        FILE* f = fopen(path, "r");
        if (!f) return 0;
        size_t n = fread(buf, 1, sizeof(buf) - 1, f);
        fclose(f);
        buf[n] = 0;
        const char* p = strrchr(buf, ')');
        if (!p) return 0;
        unsigned long long start = 0;
        // Fields 3 to 21 skipped, then the start time.
        if (sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d"
                          " %*d %*d %llu", &start) != 1) {
            return 0;
        }
        return start;
    }

    const std::vector<TreeReport>& reports() const { return reports_; }
    const TreeReport* find(int pid) const {
        for (const TreeReport& r : reports_) {
            if (r.pid == pid) return &r;
        }
        return nullptr;
    }
    double total_cpu() const {
        double sum = 0;
        for (const TreeReport& r : reports_) sum += r.cpu;
        return sum;
    }

    // SIGKILL to every reported process that is still the one that
    // reported (its id may have been reaped and reused since), deepest
    // first, then reaps the direct children.
    void end_all() {
        for (size_t i = reports_.size(); i-- > 0;) {
            if (start_time(reports_[i].pid) == starts_[i]) kill(reports_[i].pid, SIGKILL);
        }
        for (pid_t pid : direct_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        reports_.clear();
        starts_.clear();
        direct_.clear();
    }

private:
    void report() {
        TreeReport r = {static_cast<int>(getpid()), static_cast<int>(getppid()), own_cpu()};
        if (write(fds_[1], &r, sizeof(r)) != sizeof(r)) _exit(3);
    }

    int fds_[2];
    std::vector<TreeReport> reports_;
    std::vector<unsigned long long> starts_;  // of each report, as it came
    std::vector<pid_t> direct_;
};

// Polls cond every 10 ms for up to timeout_ms; its last value.
inline bool wait_until(const std::function<bool()>& cond, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (cond()) return true;
        usleep(10000);
    }
    return cond();
}

#endif
