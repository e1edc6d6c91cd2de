// CPU time of the job's processes: samples around a suspend, to find
// processes that ran while the job should not, and the processes that
// outlived the job.
#include "client_sim.h"
#include "sim_internal.h"

#include "process_mark.h"
#include "procinfo.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

using sim_internal::sleep_seconds;

// CPU seconds pid has run: the scheduler's figure in nanoseconds where the
// kernel gives it (a task at the lowest priority on a busy host may run
// only milliseconds, below the clock ticks of the process table), else the
// table's user + system time.
static double cpu_seconds(int pid, const PROCINFO& p) {
    std::string text;
    int fd = open(("/proc/" + std::to_string(pid) + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[128];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n > 0) {
            buf[n] = 0;
            char* end = nullptr;
            unsigned long long ns = strtoull(buf, &end, 10);
            // 0: the kernel keeps no such figure (every process that ran has one).
            if (end != buf && ns > 0) return static_cast<double>(ns) / 1e9;
        }
    }
    return p.user_cpu_time + p.kernel_cpu_time;
}

std::map<int, ClientSim::CpuSample> ClientSim::sample_job_cpu() const {
    std::map<int, CpuSample> sample;
    for (int pid : job_processes()) {
        PROCINFO p;
        if (pid == pid_ || !procinfo_read(pid, p)) continue;
        sample[pid] = {cpu_seconds(pid, p), "pid " + std::to_string(pid) + " (" + p.command_name + ")",
                       p.state == 'T'};
    }
    return sample;
}

// The wrapper stops the task at the 0.1 s look that sees the suspend; the
// first sample waits a little longer than that.
static const double SUSPEND_SETTLE = 0.5;
// Less than this is no rise: a few wake-ups of a sleeping helper, or of
// a process stopped just after the first sample (clock-tick figures come
// in 0.01 s).
static const double CPU_RISE = 0.02;

void ClientSim::sample_suspend_start(double t) {
    if (suspend_sent_ < 0 || suspend_base_at_ >= 0 || t < suspend_sent_ + SUSPEND_SETTLE) return;
    // Once the wrapper has stopped something: a busy host may delay it.
    std::map<int, CpuSample> sample = sample_job_cpu();
    bool acted = false;
    for (const auto& p : sample) acted |= p.second.stopped;
    if (!acted) return;
    suspend_base_ = sample;
    suspend_base_at_ = elapsed();
}

void ClientSim::close_suspend_sample() {
    if (suspend_sent_ < 0) return;
    if (suspend_base_at_ >= 0) {
        SuspendCpu s;
        s.from = suspend_base_at_;
        s.to = elapsed();
        for (const auto& now : sample_job_cpu()) {
            auto before = suspend_base_.find(now.first);
            // A process started while the job was suspended ran all its time then.
            double used = now.second.cpu - (before == suspend_base_.end() ? 0 : before->second.cpu);
            if (used <= 0) continue;
            s.cpu += used;
            if (used >= CPU_RISE / 2) s.risers.push_back(now.second.who);
        }
        if (s.cpu >= CPU_RISE) result_.suspend_cpu.push_back(s);
    }
    suspend_sent_ = suspend_base_at_ = -1;
    suspend_base_.clear();
}

// Whether pid's environment names another simulator run's mark: a job of
// another simulator started in the same slot carries the same slot mark,
// and is none of this run's.
static bool marked_by_another_run(int pid, const std::string& mark) {
    // A simulator's mark is far shorter than this; a process with none
    // carries the slot's mark alone, and is this run's.
    char value[256];
    return process_mark_value(pid, NUBRA_SIM_MARK_VAR, value, sizeof value) && mark != value;
}

void ClientSim::collect_lingering() {
    // The wrapper ends the job's processes as it exits; a moment for those
    // still on their way out.
    std::vector<int> left = job_processes();
    for (int i = 0; i < 10 && !left.empty(); i++) {
        sleep_seconds(0.05);
        left = job_processes();
    }
    for (int pid : left) {
        if (marked_by_another_run(pid, mark_)) continue;
        PROCINFO p;
        std::string name = procinfo_read(pid, p) ? p.command_name : "?";
        result_.lingering.push_back("pid " + std::to_string(pid) + " (" + name + ")");
        // By id, and only what carries this run's mark: nothing of the job
        // is left to write into the slot after the report.
        kill(pid, SIGKILL);
    }
}
