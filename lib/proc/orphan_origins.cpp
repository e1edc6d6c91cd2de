// Which task or daemon an adopted orphan came from, by the origin mark in
// its environment (membership rule: containment.h).
#include "orphan_origins.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
struct ORPHAN {
    int pid;
    unsigned long long start_time;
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

void note_adopted_orphans() {
    std::vector<int> adopted;
    get_adopted_orphans(adopted);
    for (int pid : adopted) {
        PROCINFO p;
        if (!procinfo_read(pid, p) || p.state == 'Z' || p.state == 'X') continue;
        if (known(pid, p.start_time)) continue;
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
        orphans.push_back({pid, p.start_time, origin});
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
