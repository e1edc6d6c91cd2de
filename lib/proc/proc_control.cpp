#include "proc_control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "containment.h"
#include "error_numbers.h"
#include "filesys.h"
#include "procinfo.h"
#include "util.h"

namespace {

// Signals below pid 1 reach whole process groups or every process of the
// user; none of the callers means that, so they are refused.
int send_signal(int pid, int sig) {
    if (pid <= 0) {
        errno = EINVAL;
        return -1;
    }
    return kill(pid, sig);
}

// The descendants of the calling process, depth first, from one snapshot.
void seen_descendants(std::vector<PROCESS_ID>& out) {
    out.clear();
    PROCESS_TABLE table;
    int self = static_cast<int>(getpid());
    if (procinfo_setup_subtree(table, self)) return;
    std::vector<int> pids;
    get_descendants_in(table, self, pids);
    for (int pid : pids) out.push_back({pid, table[pid].start_time});
}

// SIGTERM, then SIGCONT: a stopped process acts on SIGTERM only once it
// runs again, and would otherwise stay stopped after we have gone.
void terminate_seen(const std::vector<PROCESS_ID>& seen) {
    for (const PROCESS_ID& s : seen) signal_process(s.pid, s.start_time, SIGTERM);
    for (const PROCESS_ID& s : seen) signal_process(s.pid, s.start_time, SIGCONT);
}

// Async-signal-safe report of a failed exec in a forked child: stdio may be
// locked by another thread of the parent at the moment of the fork.
void report_exec_failure(int err) {
    const char* text = strerrordesc_np(err);
    if (!text) text = "Unknown error";
    const char prefix[] = "execv: ";
    ssize_t ignored = write(STDERR_FILENO, prefix, sizeof(prefix) - 1);
    ignored = write(STDERR_FILENO, text, strlen(text));
    ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
}

}  // namespace

bool any_process_exists(std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;  // waitpid would take it for a group
        int status;
        if (waitpid(pid, &status, WNOHANG) >= 0) return true;
    }
    return false;
}

void kill_all(std::vector<int>& pids) {
    for (int pid : pids) send_signal(pid, SIGTERM);
    for (int pid : pids) send_signal(pid, SIGCONT);
}

void kill_descendants(int child_pid) {
    if (child_pid == 0) {
        std::vector<PROCESS_ID> descendants;
        seen_descendants(descendants);
        terminate_seen(descendants);
        return;
    }
    // The whole tree of child_pid, each process by id and start time; the
    // ended children of the caller among it are reaped while it waits.
    end_process_tree(child_pid, 10, SIGTERM, true);
}

int kill_process_tree(int pid, int max_checks, int final_signal) {
    return end_process_tree(pid, max_checks, final_signal, false);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<PROCESS_ID> descendants;
    seen_descendants(descendants);
    for (const PROCESS_ID& s : descendants) {
        signal_process(s.pid, s.start_time, resume ? SIGCONT : SIGSTOP);
    }
}

int suspend_or_resume_process(int pid, bool resume) {
    return send_signal(pid, resume ? SIGCONT : SIGSTOP);
}

int run_program(const char* dir, const char* file, int /*argc*/, char* const argv[],
                double check, int& pid) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (dir && chdir(dir) != 0) _exit(errno);
        execv(file, argv);
        int err = errno;
        report_exec_failure(err);
        _exit(err);
    }
    if (check) {
        nubra_sleep(3);
        int status;
        if (waitpid(child, &status, WNOHANG) == child) return -1;
    }
    pid = child;
    return 0;
}

int kill_program(int pid) { return send_signal(pid, SIGKILL); }

int kill_program(int pid, int /*exit_code*/) {
    if (send_signal(pid, SIGKILL) != 0) return errno;
    return 0;
}

int get_exit_status(int pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

bool process_exists(int pid) {
    return !(kill(pid, 0) == -1 && errno == ESRCH);
}

int wait_client_mutex(const char* dir, double timeout) {
    // Held until the process ends, so never freed.
    static FILE_LOCK* client_lock = nullptr;
    if (!client_lock) client_lock = new FILE_LOCK;
    char path[NUBRA_MAXPATHLEN];
    int n = snprintf(path, sizeof(path), "%s/%s", dir, "lockfile");
    if (n < 0 || n >= static_cast<int>(sizeof(path))) return ERR_BUFFER_OVERFLOW;
    double start = dtime_monotonic();
    for (;;) {
        int retval = client_lock->lock(path);
        if (retval == 0) return 0;
        if (retval == ERR_FCNTL_FAILED) retval = ERR_ALREADY_RUNNING;
        nubra_sleep(1);
        if (dtime_monotonic() - start > timeout) return retval;
    }
}

void nubra_crash() { abort(); }
