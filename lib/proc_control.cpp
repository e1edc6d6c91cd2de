#include "proc_control.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A member of a tree as it was seen: a later process with the same id has
// another start time.
struct TreeMember {
    int pid;
    unsigned long long start_time;
};

// The same process still runs: present, same start time, not ended.
bool still_running(const TreeMember& m) {
    PROCINFO p;
    if (!procinfo_read(m.pid, p)) return false;
    return p.start_time == m.start_time && p.state != 'Z' && p.state != 'X';
}

void add_members(PROCESS_TABLE& table, const std::vector<int>& pids,
                 std::vector<TreeMember>& members) {
    for (int pid : pids) {
        auto it = table.find(pid);
        if (it != table.end()) members.push_back({pid, it->second.start_time});
    }
}

bool listed(const std::vector<TreeMember>& members, int pid, unsigned long long start_time) {
    for (const TreeMember& m : members) {
        if (m.pid == pid && m.start_time == start_time) return true;
    }
    return false;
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
}

void kill_descendants(int child_pid) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    if (child_pid == 0) {
        kill_all(descendants);
        return;
    }
    send_signal(child_pid, SIGTERM);
    for (int i = 0; i < 10; i++) {
        if (!any_process_exists(descendants)) return;
        nubra_sleep(1);
    }
    kill_all(descendants);
    get_descendants(getpid(), descendants);
    kill_all(descendants);
}

int kill_process_tree(int pid, int max_checks, int final_signal) {
    if (pid <= 0) return ERR_INVALID_PARAMETER;
    PROCESS_TABLE table;
    procinfo_setup_subtree(table, pid);
    if (!table.count(pid)) return 0;  // already gone
    std::vector<int> pids{pid};
    std::vector<int> descendants;
    get_descendants_in(table, pid, descendants);
    pids.insert(pids.end(), descendants.begin(), descendants.end());
    std::vector<TreeMember> members;
    add_members(table, pids, members);

    send_signal(pid, SIGTERM);
    for (int i = 0; i < max_checks; i++) {
        bool any = false;
        for (const TreeMember& m : members) {
            if (still_running(m)) {
                any = true;
                break;
            }
        }
        if (!any) return 0;
        nubra_sleep(1);
    }
    for (const TreeMember& m : members) {
        if (still_running(m)) send_signal(m.pid, final_signal);
    }
    // Processes the tree started meanwhile (found while its root still runs).
    PROCESS_TABLE again;
    procinfo_setup_subtree(again, pid);
    auto root = again.find(pid);
    if (root != again.end() && root->second.start_time == members[0].start_time) {
        get_descendants_in(again, pid, descendants);
        for (int d : descendants) {
            auto it = again.find(d);
            if (it != again.end() && !listed(members, d, it->second.start_time)) {
                send_signal(d, final_signal);
            }
        }
    }
    return ERR_PROCESS_DIDNT_EXIT;
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    get_descendants(getpid(), descendants);
    for (int pid : descendants) send_signal(pid, resume ? SIGCONT : SIGSTOP);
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
    double start = dtime();
    for (;;) {
        int retval = client_lock->lock(path);
        if (retval == 0) return 0;
        if (retval == ERR_FCNTL_FAILED) retval = ERR_ALREADY_RUNNING;
        nubra_sleep(1);
        if (dtime() - start > timeout) return retval;
    }
}

void nubra_crash() { abort(); }
