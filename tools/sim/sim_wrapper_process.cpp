// The wrapper process: its marked environment, its start in the slot, its
// end, and the live processes of the job found by their marks.
#include "client_sim.h"
#include "sim_internal.h"

#include "process_mark.h"
#include "signal_defaults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

using sim_internal::fork_lock;

namespace {

// The environment a wrapper starts with: this process's own, with the
// simulator's mark in place of any inherited one.
std::vector<std::string> marked_environment(const std::string& mark) {
    std::vector<std::string> env;
    const std::string prefix = NUBRA_SIM_MARK_VAR "=";
    for (char** e = environ; e && *e; e++) {
        // The prefix ends in "=", so a variable whose name merely begins with the mark's name is
        // kept.
        if (strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
        env.push_back(*e);
    }
    env.push_back(prefix + mark);
    return env;
}

}  // namespace

namespace sim_internal {

// Joins pid, counter and time, as in "4711-0-1700000000.000123". The atomic counter keeps marks of
// one process apart even within a microsecond; the time keeps a later process with a reused pid
// apart.
std::string new_sim_mark() {
    static std::atomic<unsigned> counter{0};
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    char buf[80];
    snprintf(buf, sizeof(buf), "%d-%u-%lld.%06ld", static_cast<int>(getpid()), counter++,
             static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    return buf;
}

}  // namespace sim_internal

std::vector<int> ClientSim::job_processes() const {
    std::vector<int> found;
    processes_with_mark(NUBRA_SIM_MARK_VAR, mark_.c_str(), found);
    char slot_mark[64];
    // A process may carry either mark, so the slot's is searched too, unless there is no slot
    // directory or no value for it.
    if (!slot_dir_.empty() && slot_mark_value(slot_dir_.c_str(), slot_mark, sizeof(slot_mark)) == 0) {
        std::vector<int> of_slot;
        processes_with_mark(NUBRA_SLOT_MARK_VAR, slot_mark, of_slot);
        found.insert(found.end(), of_slot.begin(), of_slot.end());
        // std::unique drops only adjacent duplicates, so the sort must come first; a process
        // carrying both marks is then listed once.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
    }
    return found;
}

// Returns 0 with pid_ set only after the exec went through, else -1 with the reason in error_ and
// pid_ unchanged.
int ClientSim::start_wrapper() {
    std::vector<std::string> args = cfg_.emulator;
    args.push_back(wrapper_);
    std::vector<std::string> rest = wrapper_command_args(cfg_);
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change or go away before the
    // exec.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = marked_environment(mark_);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // Reports an exec failure to the parent through a close-on-exec pipe.
    int fds[2];
    // pipe2 sets the flag as it creates the pipe, so a program started from another thread cannot
    // keep the write end open and stall the read below.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    pid_t pid;
    {
        std::unique_lock<std::shared_mutex> forking(fork_lock);
        pid = fork();
    }
    if (pid < 0) {
        error_ = std::string("can't start the wrapper: fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        // The wrapper starts as a client would start it, not with what
        // this program ignores (SIGPIPE) or blocks.
        reset_signal_defaults();
        // Parent and child both set the group: whichever runs first, it exists before kill_group
        // can need it.
        setpgid(0, 0);
        if (chdir(slot_dir_.c_str()) != 0) {
            int e = errno;
            (void)!write(fds[1], &e, sizeof(e));
            _exit(127);
        }
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) {
            dup2(devnull, 0);
            close(devnull);
        }
        // Without an emulator, wrapper_ is executed as the path it is; an emulator given by bare
        // name is looked up in PATH.
        if (cfg_.emulator.empty()) execve(argv[0], argv.data(), envp.data());
        else execvpe(argv[0], argv.data(), envp.data());
        int e = errno;
        (void)!write(fds[1], &e, sizeof(e));
        _exit(127);
    }
    // With its own write end open, the parent would never see end of file.
    close(fds[1]);
    setpgid(pid, pid);
    int child_errno = 0;
    ssize_t n;
    do {
        // Blocks until the exec closes the pipe (n is 0, success) or the child sends its errno.
        n = read(fds[0], &child_errno, sizeof(child_errno));
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == static_cast<ssize_t>(sizeof(child_errno))) {
        waitpid(pid, nullptr, 0);
        error_ = "can't start the wrapper " + wrapper_ + ": " + strerror(child_errno);
        return -1;
    }
    pid_ = pid;
    result_.runs++;
    SimEvent e;
    e.t = elapsed();
    e.type = SimEventType::start;
    e.text = "wrapper started, pid " + std::to_string(pid);
    result_.timeline.push_back(e);
    state_ = "running";
    return 0;
}

// The guard matters: with pid_ 0, kill would signal the simulator's own group. Clearing pid_ after
// the wait keeps a second call from signalling a reused pid.
void ClientSim::kill_group() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
}

void ClientSim::wrapper_ended() {
    if (cfg_.on_wrapper_end) cfg_.on_wrapper_end(*this, elapsed());
}
