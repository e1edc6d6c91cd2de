// Which task or daemon an adopted orphan came from, by the origin mark in
// its environment (membership rule: containment.h).
#include "orphan_origins.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "containment.h"
#include "process_mark.h"
#include "procinfo.h"

namespace {

// Longest origin kept; a longer value counts as no mark.
const size_t ORIGIN_LEN = 64;

// An orphan as it was seen running, with the origin its environment named
// ("" for none).
struct ORPHAN : PROCESS_ID {
    std::string origin;
};

// CPU seconds of the reaped orphans of one origin.
struct ORIGIN_CPU {
    std::string origin;
    double user;
    double total;  // user and system
};

std::mutex origins_mutex;
std::vector<ORPHAN> orphans;
std::vector<ORIGIN_CPU> reaped_cpu;

double seconds(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// The origin noted for pid, "" when none; the entry is removed (pid has
// been reaped, its id may be reused).
std::string take_origin(int pid) {
    std::lock_guard<std::mutex> lock(origins_mutex);
    for (size_t i = 0; i < orphans.size(); i++) {
        if (orphans[i].pid != pid) continue;
        std::string origin = orphans[i].origin;
        orphans.erase(orphans.begin() + static_cast<long>(i));
        return origin;
    }
    return "";
}

void add_cpu(const std::string& origin, double user, double total) {
    std::lock_guard<std::mutex> lock(origins_mutex);
    for (ORIGIN_CPU& c : reaped_cpu) {
        if (c.origin != origin) continue;
        c.user += user;
        c.total += total;
        return;
    }
    reaped_cpu.push_back({origin, user, total});
}

bool known(int pid, unsigned long long start_time) {
    std::lock_guard<std::mutex> lock(origins_mutex);
    for (const ORPHAN& o : orphans) {
        if (o.pid == pid && o.start_time == start_time) return true;
    }
    return false;
}

}  // namespace

int reap_orphan_counted(int pid, int& status) {
    struct rusage ru;
    memset(&ru, 0, sizeof ru);
    pid_t r;
    do {
        r = wait4(pid, &status, WNOHANG, &ru);
    } while (r < 0 && errno == EINTR);
    if (r != pid) return r;
    double user = seconds(ru.ru_utime);
    add_cpu(take_origin(pid), user, user + seconds(ru.ru_stime));
    return r;
}

namespace {

// Notes the origin of each of children (the caller's children) that is a
// running adopted orphan not seen before: one read of its stat, and of its
// environment only when it is new; nothing is read of an own child. Only a
// process that is neither an own child nor known asks whether the caller
// is a subreaper (a process that is none adopts nothing).
void note_children(const std::vector<int>& children) {
    int subreaper = -1;  // not asked yet
    for (int pid : children) {
        // A task or daemon: no file of it need be read.
        if (is_unreaped_own_child(pid)) continue;
        PROCINFO p;
        if (!procinfo_read(pid, p) || p.state == 'Z' || p.state == 'X') continue;
        if (is_own_child_process(pid, p.start_time) || known(pid, p.start_time)) continue;
        if (subreaper < 0) subreaper = nubra_is_subreaper() ? 1 : 0;
        if (!subreaper) return;
        char origin[ORIGIN_LEN];
        if (!process_mark_value(pid, NUBRA_ORIGIN_MARK_VAR, origin, sizeof origin)) origin[0] = 0;
        std::lock_guard<std::mutex> lock(origins_mutex);
        // An earlier process with the same id was reaped by someone else
        // (a kill reaping any child): its entry goes.
        for (size_t i = 0; i < orphans.size(); i++) {
            if (orphans[i].pid == pid) {
                orphans.erase(orphans.begin() + static_cast<long>(i));
                break;
            }
        }
        orphans.push_back({{pid, p.start_time}, origin});
    }
}

// The looks' state: the main thread's children file, kept open, and the
// ids it listed last time, under looks_mutex; a forked child starts afresh
// (the file would be its parent's).
std::mutex looks_mutex;
int leader_children_fd = -2;  // -2: not opened yet; -1: cannot be
std::vector<int> last_listed;
// The file's text at the last look or scan, so that a look that finds it
// the same (nearly every look) parses and allocates nothing.
char last_text[4096];
ssize_t last_text_len = -1;

void forget_leader_children() {
    if (leader_children_fd >= 0) close(leader_children_fd);
    leader_children_fd = -2;
    last_listed.clear();
    last_text_len = -1;
}

// The ids in the main thread's children file, read with one system call
// (a read at offset 0 lists afresh). Adopted orphans are reparented to the
// subreaper's main thread (the first live thread of its group), so they
// are all there. false when it cannot be read or does not fit the buffer.
// With same_as_last, a text equal to the last one read sets it and leaves
// pids as they were; otherwise pids is always the list read.
bool read_leader_children(std::vector<int>& pids, bool* same_as_last = nullptr) {
    if (leader_children_fd == -2) {
        static bool registered = pthread_atfork(nullptr, nullptr, forget_leader_children) == 0;
        if (!registered) return false;
        char path[64];
        snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
        leader_children_fd = open(path, O_RDONLY | O_CLOEXEC);
        if (leader_children_fd < 0) leader_children_fd = -1;
    }
    if (leader_children_fd < 0) return false;
    char buf[4096];
    ssize_t n;
    do {
        n = pread(leader_children_fd, buf, sizeof buf - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf - 1) return false;
    bool same = n == last_text_len && memcmp(buf, last_text, static_cast<size_t>(n)) == 0;
    if (same_as_last) {
        *same_as_last = same;
        if (same) return true;
    }
    if (!same) {
        memcpy(last_text, buf, static_cast<size_t>(n));
        last_text_len = n;
    }
    buf[n] = 0;
    pids.clear();
    for (const char* c = buf;;) {
        char* end;
        long id = strtol(c, &end, 10);
        if (end == c) break;
        if (id > 0 && id <= 0x7fffffff) pids.push_back(static_cast<int>(id));
        c = end;
    }
    std::sort(pids.begin(), pids.end());
    return true;
}

}  // namespace

void note_adopted_orphans() {
    std::vector<int> children;
    bool listed;
    {
        std::lock_guard<std::mutex> lock(looks_mutex);
        listed = read_leader_children(children);
        if (listed) last_listed = children;
    }
    if (!listed) get_children(getpid(), children);
    note_children(children);
}

void note_new_adopted_orphans() {
    std::vector<int> fresh;
    bool listed;
    {
        std::lock_guard<std::mutex> lock(looks_mutex);
        std::vector<int> now;
        bool same = false;
        listed = read_leader_children(now, &same);
        if (listed) {
            if (same || now == last_listed) return;
            // Only the ids that were not listed before: one listed both
            // times is the same process (its id can only be reused once it
            // has been reaped, and the once-a-second scan looks at every
            // child afresh).
            std::set_difference(now.begin(), now.end(), last_listed.begin(), last_listed.end(),
                                std::back_inserter(fresh));
            last_listed.swap(now);
        }
    }
    if (listed) {
        note_children(fresh);
    } else {
        note_adopted_orphans();
    }
}

void adopted_orphans_of(const char* origin, std::vector<int>& pids) {
    pids.clear();
    if (!origin || !*origin) return;
    note_adopted_orphans();
    std::vector<ORPHAN> seen;
    {
        std::lock_guard<std::mutex> lock(origins_mutex);
        seen = orphans;
    }
    for (const ORPHAN& o : seen) {
        if (o.origin != origin) continue;
        PROCINFO p;
        if (!procinfo_read(o.pid, p) || p.start_time != o.start_time) continue;
        if (p.state == 'Z' || p.state == 'X') continue;
        pids.push_back(o.pid);
    }
}

double reaped_orphans_cpu(const char* origin, bool with_system) {
    std::lock_guard<std::mutex> lock(origins_mutex);
    double sum = 0;
    for (const ORIGIN_CPU& c : reaped_cpu) {
        if (origin && c.origin != origin) continue;
        sum += with_system ? c.total : c.user;
    }
    return sum;
}

double task_processes_cpu_time(int pid, const char* origin) {
    double cpu = process_tree_cpu_time(pid);
    std::vector<int> marked;
    adopted_orphans_of(origin, marked);
    for (int orphan : marked) cpu += process_tree_cpu_time(orphan);
    if (origin && *origin) cpu += reaped_orphans_cpu(origin, true);
    return cpu;
}
