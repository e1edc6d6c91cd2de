#include "containment.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "error_numbers.h"
#include "procinfo.h"
#include "util.h"

namespace {

// A process as it was seen: a later process with the same id has another
// start time.
struct MEMBER {
    int pid;
    unsigned long long start_time;
};

std::mutex own_mutex;
std::vector<MEMBER> own_children;

bool is_own_child(int pid, unsigned long long start_time) {
    std::lock_guard<std::mutex> lock(own_mutex);
    for (const MEMBER& m : own_children) {
        if (m.pid == pid && (m.start_time == start_time || m.start_time == 0)) return true;
    }
    return false;
}

// The same process is still there and has not ended.
bool still_running(const MEMBER& m) {
    PROCINFO p;
    if (!procinfo_read(m.pid, p)) return false;
    return p.start_time == m.start_time && p.state != 'Z' && p.state != 'X';
}

bool any_running(const std::vector<MEMBER>& members) {
    for (const MEMBER& m : members) {
        if (still_running(m)) return true;
    }
    return false;
}

bool contains(const std::vector<MEMBER>& members, const MEMBER& m) {
    for (const MEMBER& x : members) {
        if (x.pid == m.pid && x.start_time == m.start_time) return true;
    }
    return false;
}

// Adopted orphans of the caller that started at or after since.
void adopted_since(unsigned long long since, int except_pid, std::vector<int>& out) {
    out.clear();
    if (!nubra_is_subreaper()) return;
    std::vector<int> children;
    get_children(getpid(), children);
    for (int child : children) {
        if (child == except_pid) continue;
        PROCINFO p;
        if (!procinfo_read(child, p)) continue;
        if (p.start_time < since || is_own_child(child, p.start_time)) continue;
        out.push_back(child);
    }
}

// The processes of the trees of roots, roots first, from one snapshot.
void snapshot_members(const std::vector<int>& roots, std::vector<MEMBER>& out) {
    out.clear();
    PROCESS_TABLE table;
    procinfo_setup_subtrees(table, roots);
    for (int root : roots) {
        auto it = table.find(root);
        if (it == table.end() || it->second.visited) continue;
        out.push_back({root, it->second.start_time});
        std::vector<int> below;
        get_descendants_in(table, root, below);  // marks what it walks
        for (int pid : below) {
            auto d = table.find(pid);
            if (d != table.end()) out.push_back({pid, d->second.start_time});
        }
    }
}

void descendants_of_self(std::vector<MEMBER>& out) {
    std::vector<MEMBER> all;
    snapshot_members(std::vector<int>{static_cast<int>(getpid())}, all);
    out.assign(all.begin() + (all.empty() ? 0 : 1), all.end());
}

// The tree of root (while it is still the process of root_start) and the
// orphans adopted from it.
void tree_now(int root, unsigned long long root_start, bool with_orphans,
              std::vector<MEMBER>& out) {
    std::vector<int> roots;
    PROCINFO p;
    if (procinfo_read(root, p) && p.start_time == root_start) roots.push_back(root);
    if (with_orphans) {
        std::vector<int> orphans;
        adopted_since(root_start, root, orphans);
        roots.insert(roots.end(), orphans.begin(), orphans.end());
    }
    snapshot_members(roots, out);
}

// Waits up to seconds for every member to end; false when some still run.
bool wait_all_ended(const std::vector<MEMBER>& members, double seconds) {
    double end = dtime() + seconds;
    for (;;) {
        if (!any_running(members)) return true;
        if (dtime() > end) return false;
        nubra_sleep(0.01);
    }
}

void signal_all(const std::vector<MEMBER>& members, int sig) {
    for (const MEMBER& m : members) signal_process(m.pid, m.start_time, sig);
}

// Terminate, and continue what is stopped so that it acts on it.
void terminate_all(const std::vector<MEMBER>& members) {
    signal_all(members, SIGTERM);
    signal_all(members, SIGCONT);
}

// The members that still run.
std::vector<MEMBER> running_of(const std::vector<MEMBER>& members) {
    std::vector<MEMBER> running;
    for (const MEMBER& m : members) {
        if (still_running(m)) running.push_back(m);
    }
    return running;
}

void add_new(std::vector<MEMBER>& members, const std::vector<MEMBER>& found) {
    for (const MEMBER& m : found) {
        if (!contains(members, m)) members.push_back(m);
    }
}

// Rounds of SIGKILL to what still runs of members and of what now() finds:
// a process may start another while it is being ended. Bounded, so that a
// tree that forks without end cannot hold the caller.
template <typename NOW>
void kill_survivors(std::vector<MEMBER> members, NOW now) {
    const int MAX_ROUNDS = 20;
    for (int round = 0; round < MAX_ROUNDS; round++) {
        std::vector<MEMBER> found;
        now(found);
        add_new(members, found);
        std::vector<MEMBER> running = running_of(members);
        if (running.empty()) return;
        signal_all(running, SIGKILL);
        wait_all_ended(running, 1.0);
    }
}

// Whether an ended child of the caller waits to be reaped, looked at
// without reaping it: the tick calls reap_orphans every second, and the
// walk over the children is only worth making when one has ended.
bool has_ended_child() {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    int r;
    do {
        r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r == 0 && info.si_pid != 0;
}

}  // namespace

int nubra_become_subreaper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) return ERR_SYSCALL_NOT_IMPLEMENTED;
    return 0;
}

bool nubra_is_subreaper() {
    int flag = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &flag, 0L, 0L, 0L) != 0) return false;
    return flag != 0;
}

void nubra_own_child(int pid) {
    if (pid <= 0) return;
    PROCINFO p;
    // The child cannot be reaped before we are asked, so it is readable;
    // should the read fail anyway, the id alone marks it.
    unsigned long long start = procinfo_read(pid, p) ? p.start_time : 0;
    std::lock_guard<std::mutex> lock(own_mutex);
    own_children.push_back({pid, start});
}

int reap_orphans() {
    if (!has_ended_child()) return 0;
    std::vector<int> children;
    get_children(getpid(), children);
    int reaped = 0;
    for (int child : children) {
        PROCINFO p;
        if (!procinfo_read(child, p) || p.state != 'Z') continue;
        if (is_own_child(child, p.start_time)) continue;
        int status;
        pid_t r;
        do {
            r = waitpid(child, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == child) reaped++;
    }
    return reaped;
}

void get_adopted_orphans(int pid, std::vector<int>& orphans) {
    orphans.clear();
    PROCINFO p;
    if (pid <= 0 || !procinfo_read(pid, p)) return;
    adopted_since(p.start_time, pid, orphans);
}

int signal_process(int pid, unsigned long long start_time, int sig) {
    if (pid <= 0) return -1;
    // A process descriptor taken before the check stays bound to the
    // process that held the id then: if that one is still the expected
    // process at the check, the signal cannot reach a successor.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ESRCH) return -1;
    PROCINFO p;
    if (!procinfo_read(pid, p) || p.start_time != start_time) {
        if (fd >= 0) close(fd);
        return -1;
    }
    if (fd >= 0) {
        long r = syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
        int err = errno;
        close(fd);
        if (r == 0) return 0;
        if (err != ENOSYS) return -1;
    }
    // Kernels without process descriptors: the check above narrows the
    // window to the time between two system calls.
    return kill(pid, sig) == 0 ? 0 : -1;
}

double task_tree_cpu_time(int pid) {
    std::vector<int> orphans;
    get_adopted_orphans(pid, orphans);
    if (orphans.empty()) return process_tree_cpu_time(pid);
    std::vector<int> roots{pid};
    roots.insert(roots.end(), orphans.begin(), orphans.end());
    PROCESS_TABLE table;
    if (procinfo_setup_subtrees(table, roots) || !table.count(pid)) return 0;
    PROCINFO totals;
    totals.pid = pid;
    procinfo_app(totals, &orphans, table, nullptr);
    return totals.user_cpu_time + totals.kernel_cpu_time;
}

int end_process_tree(int pid, int max_checks, int final_signal, bool with_orphans) {
    if (pid <= 0) return ERR_INVALID_PARAMETER;
    PROCINFO root;
    if (!procinfo_read(pid, root)) return 0;  // already gone
    unsigned long long root_start = root.start_time;
    std::vector<MEMBER> members;
    tree_now(pid, root_start, with_orphans, members);
    if (members.empty()) return 0;

    signal_process(pid, root_start, SIGTERM);
    signal_all(members, SIGCONT);
    // The same bound as max_checks looks a second apart, looked at every
    // 10 ms: a tree that ends at once is not held for a whole second.
    if (wait_all_ended(members, max_checks)) {
        if (with_orphans) reap_orphans();
        return 0;
    }
    auto now = [&](std::vector<MEMBER>& found) {
        tree_now(pid, root_start, with_orphans, found);
    };
    if (final_signal == SIGKILL) {
        kill_survivors(members, now);
    } else {
        std::vector<MEMBER> found;
        now(found);
        add_new(members, found);
        std::vector<MEMBER> running = running_of(members);
        signal_all(running, final_signal);
        signal_all(running, SIGCONT);
    }
    if (with_orphans) reap_orphans();
    return ERR_PROCESS_DIDNT_EXIT;
}

int kill_task_tree(int pid, int max_checks) {
    return end_process_tree(pid, max_checks, SIGKILL, true);
}

int end_all_descendants(double max_wait) {
    std::vector<MEMBER> members;
    descendants_of_self(members);
    terminate_all(members);
    double end = dtime() + max_wait;
    for (;;) {
        // Processes started meanwhile are asked to end as well.
        std::vector<MEMBER> found, fresh;
        descendants_of_self(found);
        for (const MEMBER& m : found) {
            if (!contains(members, m)) fresh.push_back(m);
        }
        terminate_all(fresh);
        add_new(members, fresh);
        if (!any_running(members)) {
            reap_orphans();
            return 0;
        }
        if (dtime() > end) break;
        nubra_sleep(0.1);
    }
    kill_survivors(members, [](std::vector<MEMBER>& found) { descendants_of_self(found); });
    reap_orphans();
    return ERR_PROCESS_DIDNT_EXIT;
}
