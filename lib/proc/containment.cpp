#include "containment.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "containment_roots.h"
#include "orphan_origins.h"
#include "error_numbers.h"
#include "procinfo.h"
#include "util.h"

namespace {

// An own child, and its wait status once a kill has reaped it.
struct OWN_CHILD : PROCESS_ID {
    bool reaped;
    int status;
};

std::mutex own_mutex;
std::vector<OWN_CHILD> own_children;

bool is_own_child(int pid, unsigned long long start_time) {
    std::lock_guard<std::mutex> lock(own_mutex);
    for (const OWN_CHILD& c : own_children) {
        if (c.pid == pid && !c.reaped && (c.start_time == start_time || c.start_time == 0)) {
            return true;
        }
    }
    return false;
}

void forget_own_child(int pid) {
    std::lock_guard<std::mutex> lock(own_mutex);
    for (size_t i = 0; i < own_children.size(); i++) {
        if (own_children[i].pid == pid) {
            own_children.erase(own_children.begin() + static_cast<long>(i));
            break;
        }
    }
    forget_root(pid);
}

pid_t waitpid_nohang(int pid, int& status) {
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r;
}

// The same process is still there and has not ended.
bool still_running(const PROCESS_ID& m) {
    PROCINFO p;
    if (!procinfo_read(m.pid, p)) return false;
    return p.start_time == m.start_time && p.state != 'Z' && p.state != 'X';
}

bool any_running(const std::vector<PROCESS_ID>& members) {
    for (const PROCESS_ID& m : members) {
        if (still_running(m)) return true;
    }
    return false;
}

bool contains(const std::vector<PROCESS_ID>& members, const PROCESS_ID& m) {
    for (const PROCESS_ID& x : members) {
        if (x.pid == m.pid && x.start_time == m.start_time) return true;
    }
    return false;
}

// Reaps the members that ended as children of the caller, so that none
// stays a zombie while a kill waits for the rest: own children (their
// status is kept for wait_own_child), adopted orphans of a subreaper, and,
// with any_child, every other child.
void reap_ended(const std::vector<PROCESS_ID>& members, bool any_child) {
    int self = static_cast<int>(getpid());
    bool subreaper = nubra_is_subreaper();
    for (const PROCESS_ID& m : members) {
        PROCINFO p;
        if (!procinfo_read(m.pid, p) || p.start_time != m.start_time) continue;
        if (p.state != 'Z' || p.parent_pid != self) continue;
        bool own = is_own_child(m.pid, m.start_time);
        if (!own && !subreaper && !any_child) continue;
        int status = 0;
        if (!own) {
            reap_orphan_counted(m.pid, status);
            continue;
        }
        if (waitpid_nohang(m.pid, status) != m.pid) continue;
        std::lock_guard<std::mutex> lock(own_mutex);
        for (OWN_CHILD& c : own_children) {
            if (c.pid == m.pid && !c.reaped) {
                c.reaped = true;
                c.status = status;
                break;
            }
        }
    }
}

// The processes of the trees of roots, roots first, from one snapshot.
// A root whose id now belongs to another process is left out.
void snapshot_members(const std::vector<PROCESS_ID>& roots, std::vector<PROCESS_ID>& out) {
    out.clear();
    std::vector<int> ids;
    for (const PROCESS_ID& r : roots) ids.push_back(r.pid);
    PROCESS_TABLE table;
    procinfo_setup_subtrees(table, ids);
    for (const PROCESS_ID& r : roots) {
        auto it = table.find(r.pid);
        if (it == table.end() || it->second.visited) continue;
        if (it->second.start_time != r.start_time) continue;
        out.push_back(r);
        std::vector<int> below;
        get_descendants_in(table, r.pid, below);  // marks what it walks
        for (int pid : below) {
            auto d = table.find(pid);
            if (d != table.end()) out.push_back({pid, d->second.start_time});
        }
    }
}

void descendants_of_self(std::vector<PROCESS_ID>& out) {
    PROCINFO self;
    if (!procinfo_read(static_cast<int>(getpid()), self)) {
        out.clear();
        return;
    }
    std::vector<PROCESS_ID> all;
    snapshot_members({{static_cast<int>(getpid()), self.start_time}}, all);
    out.assign(all.begin() + (all.empty() ? 0 : 1), all.end());
}

void signal_all(const std::vector<PROCESS_ID>& members, int sig) {
    for (const PROCESS_ID& m : members) signal_process(m.pid, m.start_time, sig);
}

// Terminate, and continue what is stopped so that it acts on it.
void terminate_all(const std::vector<PROCESS_ID>& members) {
    signal_all(members, SIGTERM);
    signal_all(members, SIGCONT);
}

// The members that still run.
std::vector<PROCESS_ID> running_of(const std::vector<PROCESS_ID>& members) {
    std::vector<PROCESS_ID> running;
    for (const PROCESS_ID& m : members) {
        if (still_running(m)) running.push_back(m);
    }
    return running;
}

// Adds to members what found holds that they do not; returns the additions.
std::vector<PROCESS_ID> add_new(std::vector<PROCESS_ID>& members, const std::vector<PROCESS_ID>& found) {
    std::vector<PROCESS_ID> fresh;
    for (const PROCESS_ID& m : found) {
        if (!contains(members, m)) fresh.push_back(m);
    }
    members.insert(members.end(), fresh.begin(), fresh.end());
    return fresh;
}

// The processes to end, listed afresh, and how their ended ones are reaped.
// find lists the processes the kill is about (it sees members as ended so
// far, to follow the processes that started meanwhile).
struct KILL {
    std::function<void(const std::vector<PROCESS_ID>& members, std::vector<PROCESS_ID>& found)> find;
    bool reap_any_child;
    // Asked at every listing of the wait for SIGTERM; true ends the wait
    // there (what still runs gets the final signal). Null: never.
    bool (*stop_waiting)() = nullptr;
};

// Waits up to seconds for every member to end, looking every 10 ms and
// reaping what ended; every 0.1 s processes started meanwhile are listed,
// added and, with sig, signalled. false when some still run.
bool wait_all_ended(const KILL& k, std::vector<PROCESS_ID>& members, double seconds, int sig) {
    double end = dtime_monotonic() + seconds;
    double next_listing = dtime_monotonic() + 0.1;
    for (;;) {
        reap_ended(members, k.reap_any_child);
        if (dtime_monotonic() >= next_listing) {
            std::vector<PROCESS_ID> found;
            k.find(members, found);
            std::vector<PROCESS_ID> fresh = add_new(members, found);
            if (sig) {
                signal_all(fresh, sig);
                signal_all(fresh, SIGCONT);
            }
            next_listing = dtime_monotonic() + 0.1;
            if (k.stop_waiting && any_running(members) && k.stop_waiting()) return false;
        }
        if (!any_running(members)) {
            // What ended since the reap above is no zombie left behind.
            reap_ended(members, k.reap_any_child);
            return true;
        }
        if (dtime_monotonic() > end) return false;
        nubra_sleep(0.01);
    }
}

// Rounds of SIGKILL to what still runs of members and of what the listing
// finds: a process may start another while it is being ended. Bounded, so
// that a tree that forks without end cannot hold the caller.
void kill_survivors(const KILL& killing, std::vector<PROCESS_ID>& members) {
    // Each round waits for its SIGKILL whatever stop_waiting says.
    KILL k = killing;
    k.stop_waiting = nullptr;
    const int MAX_ROUNDS = 20;
    for (int round = 0; round < MAX_ROUNDS; round++) {
        std::vector<PROCESS_ID> found;
        k.find(members, found);
        add_new(members, found);
        std::vector<PROCESS_ID> running = running_of(members);
        if (running.empty()) break;
        signal_all(running, SIGKILL);
        wait_all_ended(k, running, 1.0, SIGKILL);
        add_new(members, running);
    }
    reap_ended(members, k.reap_any_child);
}

// The kill shared by end_process_tree and end_all_descendants.
int end_members(const KILL& k, double max_wait, int final_signal) {
    std::vector<PROCESS_ID> members;
    k.find(std::vector<PROCESS_ID>(), members);
    if (members.empty()) return 0;
    terminate_all(members);
    if (wait_all_ended(k, members, max_wait, SIGTERM)) return 0;
    if (final_signal == SIGKILL) {
        kill_survivors(k, members);
    } else {
        std::vector<PROCESS_ID> found;
        k.find(members, found);
        add_new(members, found);
        std::vector<PROCESS_ID> running = running_of(members);
        signal_all(running, final_signal);
        signal_all(running, SIGCONT);
    }
    return ERR_PROCESS_DIDNT_EXIT;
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

bool is_own_child_process(int pid, unsigned long long start_time) {
    return is_own_child(pid, start_time);
}

bool is_unreaped_own_child(int pid) {
    std::lock_guard<std::mutex> lock(own_mutex);
    for (const OWN_CHILD& c : own_children) {
        if (c.pid == pid && !c.reaped) return true;
    }
    return false;
}

int nubra_become_subreaper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) return ERR_SYSCALL_NOT_IMPLEMENTED;
    return 0;
}

bool nubra_is_subreaper() {
    int flag = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &flag, 0L, 0L, 0L) != 0) return false;
    return flag != 0;
}

int nubra_contain_new_process(int parent_pid) {
    // The parent-death signal comes when the thread that forked ends; the
    // wrapper forks on its main thread, which lives as long as it does.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L);
    // The parent may have died before the setting took effect.
    if (getppid() != parent_pid) return -1;
    return 0;
}

void nubra_own_child(int pid) {
    if (pid <= 0) return;
    PROCINFO p;
    // The child cannot be reaped before we are asked, so it is readable;
    // should the read fail anyway, the id alone marks it.
    unsigned long long start = procinfo_read(pid, p) ? p.start_time : 0;
    {
        std::lock_guard<std::mutex> lock(own_mutex);
        own_children.push_back({{pid, start}, false, 0});
    }
    record_root(pid);
}

int wait_own_child(int pid, int& status) {
    bool reaped_before = false;
    {
        std::lock_guard<std::mutex> lock(own_mutex);
        for (const OWN_CHILD& c : own_children) {
            if (c.pid == pid && c.reaped) {
                status = c.status;
                reaped_before = true;
                break;
            }
        }
    }
    if (reaped_before) {
        forget_own_child(pid);
        return pid;
    }
    pid_t r = waitpid_nohang(pid, status);
    if (r == pid) forget_own_child(pid);
    return r;
}

int reap_orphans() {
    note_adopted_orphans();
    if (!has_ended_child()) return 0;
    std::vector<int> children;
    get_children(getpid(), children);
    int reaped = 0;
    for (int child : children) {
        PROCINFO p;
        if (!procinfo_read(child, p) || p.state != 'Z') continue;
        if (is_own_child(child, p.start_time)) continue;
        int status;
        if (reap_orphan_counted(child, status) == child) reaped++;
    }
    return reaped;
}

void get_adopted_orphans(std::vector<int>& orphans) {
    orphans.clear();
    if (!nubra_is_subreaper()) return;
    std::vector<int> children;
    get_children(getpid(), children);
    for (int child : children) {
        PROCINFO p;
        if (!procinfo_read(child, p) || is_own_child(child, p.start_time)) continue;
        orphans.push_back(child);
    }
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

namespace {

// The kill of pid's tree, with the adopted orphans bearing origin (none
// for a null or empty one) as further roots.
int end_tree_and_marked(int pid, const char* origin, int max_checks, int final_signal,
                        bool reap_any_child) {
    if (pid <= 0) return ERR_INVALID_PARAMETER;
    std::string mark = origin ? origin : "";
    PROCINFO root;
    bool root_runs = procinfo_read(pid, root);
    std::vector<int> marked;
    adopted_orphans_of(mark.c_str(), marked);
    if (!root_runs && marked.empty()) return 0;  // already gone
    PROCESS_ID top = {pid, root_runs ? root.start_time : 0};
    KILL k;
    k.reap_any_child = reap_any_child;
    // The tree as it is now, below the root, below every marked orphan and
    // below every member still running (the root may have ended before its
    // children).
    k.find = [top, root_runs, mark](const std::vector<PROCESS_ID>& members, std::vector<PROCESS_ID>& found) {
        std::vector<PROCESS_ID> roots;
        if (root_runs) roots.push_back(top);
        std::vector<int> orphans;
        adopted_orphans_of(mark.c_str(), orphans);
        for (int orphan : orphans) {
            PROCINFO p;
            if (procinfo_read(orphan, p)) roots.push_back({orphan, p.start_time});
        }
        for (const PROCESS_ID& m : running_of(members)) {
            if (!contains(roots, m)) roots.push_back(m);
        }
        snapshot_members(roots, found);
    };
    // The same bound as max_checks looks a second apart, looked at every
    // 10 ms: a tree that ends at once is not held for a whole second.
    return end_members(k, max_checks, final_signal);
}

}  // namespace

int end_process_tree(int pid, int max_checks, int final_signal, bool reap_any_child) {
    return end_tree_and_marked(pid, nullptr, max_checks, final_signal, reap_any_child);
}

int end_task_processes(int pid, const char* origin, int max_checks, int final_signal) {
    return end_tree_and_marked(pid, origin, max_checks, final_signal, false);
}

int end_all_descendants(double max_wait, bool (*stop_waiting)()) {
    KILL k;
    k.reap_any_child = false;
    k.stop_waiting = stop_waiting;
    k.find = [](const std::vector<PROCESS_ID>&, std::vector<PROCESS_ID>& found) {
        descendants_of_self(found);
    };
    return end_members(k, max_wait, SIGKILL);
}

int end_processes(const std::vector<int>& pids, double max_wait) {
    std::vector<PROCESS_ID> roots;
    for (int pid : pids) {
        PROCINFO p;
        if (pid > 0 && procinfo_read(pid, p)) roots.push_back({pid, p.start_time});
    }
    KILL k;
    k.reap_any_child = false;
    k.find = [roots](const std::vector<PROCESS_ID>& members, std::vector<PROCESS_ID>& found) {
        std::vector<PROCESS_ID> all = roots;
        for (const PROCESS_ID& m : running_of(members)) {
            if (!contains(all, m)) all.push_back(m);
        }
        snapshot_members(all, found);
    };
    return end_members(k, max_wait, SIGKILL);
}
