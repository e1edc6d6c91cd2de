#include "procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"

void PROCINFO::clear() {
    pid = 0;
    parent_pid = 0;
    virtual_size = 0;
    resident_size = 0;
    resident_size_smoothed = 0;
    page_faults = 0;
    user_cpu_time = 0;
    kernel_cpu_time = 0;
    is_framework_process = false;
    low_priority = false;
    command_name[0] = 0;
    visited = false;
    fault_rate = 0;
    child_pids.clear();
    start_time = 0;
    state = 0;
}

namespace {

// Reads a small /proc file whole into buf (NUL-terminated); bytes read or -1.
ssize_t read_small_file(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return -1;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    buf[used] = 0;
    return static_cast<ssize_t>(used);
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

long clock_ticks() {
    static const long ticks = [] {
        long t = sysconf(_SC_CLK_TCK);
        return t > 0 ? t : 100;
    }();
    return ticks;
}

long page_bytes() {
    static const long bytes = [] {
        long b = sysconf(_SC_PAGESIZE);
        return b > 0 ? b : 4096;
    }();
    return bytes;
}

void insert_process(PROCESS_TABLE& table, int pid) {
    PROCINFO p;
    if (!procinfo_read(pid, p)) return;  // gone since it was listed
    table.emplace(pid, p);                 // the first entry of an id stays
}

// Whether the kernel keeps per-thread children lists (not every kernel
// is built with them); asked once.
bool kernel_lists_children() {
    static const bool lists = [] {
        char own[96];
        snprintf(own, sizeof(own), "/proc/%d/task/%d/children",
                 static_cast<int>(getpid()), static_cast<int>(getpid()));
        return access("/proc/thread-self/children", R_OK) == 0 || access(own, R_OK) == 0;
    }();
    return lists;
}

// Reads a /proc file of any length into out; false when it cannot be read.
bool read_whole_file(const char* path, std::string& out) {
    out.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// Appends to out the children the kernel lists for every thread of pid
// (a process that has gone has none).
void list_children(int pid, std::vector<int>& out) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task", pid);
    DIR* d = opendir(path);
    if (!d) return;
    std::string text;
    while (struct dirent* e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        char file[320];
        snprintf(file, sizeof(file), "/proc/%d/task/%s/children", pid, e->d_name);
        if (!read_whole_file(file, text)) continue;  // the thread has ended
        const char* p = text.c_str();
        for (;;) {
            char* end;
            long child = strtol(p, &end, 10);
            if (end == p) break;
            out.push_back(static_cast<int>(child));
            p = end;
        }
    }
    closedir(d);
}

// The kernel keeps 15 bytes of a command's name. When the name is cut there,
// the full one is that of the executable or of an argument (a script run
// through its interpreter) whose last component begins with the cut name.
const size_t KERNEL_NAME_LEN = 15;

bool extends(const char* path, const char* cut, char* out, size_t size) {
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    if (strlen(base) <= KERNEL_NAME_LEN || strncmp(base, cut, KERNEL_NAME_LEN) != 0) return false;
    snprintf(out, size, "%s", base);
    return true;
}

void take_full_name(int pid, char* name, size_t size) {
    char cut[KERNEL_NAME_LEN + 1];
    memcpy(cut, name, KERNEL_NAME_LEN);  // name holds exactly that many
    cut[KERNEL_NAME_LEN] = 0;
    char path[64], target[1024];
    snprintf(path, sizeof(path), "/proc/%d/exe", pid);
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n > 0) {
        target[n] = 0;
        if (extends(target, cut, name, size)) return;
    }
    snprintf(path, sizeof(path), "/proc/%d/cmdline", pid);
    char args[4096];
    ssize_t len = read_small_file(path, args, sizeof(args));
    for (ssize_t at = 0; at < len; at += static_cast<ssize_t>(strlen(args + at)) + 1) {
        if (extends(args + at, cut, name, size)) return;
    }
}

void walk_descendants(PROCESS_TABLE& table, int pid, std::vector<int>& pids) {
    auto it = table.find(pid);
    if (it == table.end() || it->second.visited) return;
    it->second.visited = true;
    std::vector<int> children = it->second.child_pids;
    for (int child : children) {
        pids.push_back(child);
        walk_descendants(table, child, pids);
    }
}

}  // namespace

bool procinfo_read(int pid, PROCINFO& p) {
    p.clear();
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    char buf[1024];
    if (read_small_file(path, buf, sizeof(buf)) <= 0) return false;
    // "pid (comm) state ...": comm may hold blanks and parentheses, so it
    // runs from the first "(" to the last ")".
    char* open_paren = strchr(buf, '(');
    char* close_paren = strrchr(buf, ')');
    if (!open_paren || !close_paren || close_paren < open_paren) return false;
    size_t name_len = static_cast<size_t>(close_paren - open_paren - 1);
    if (name_len > sizeof(p.command_name) - 1) name_len = sizeof(p.command_name) - 1;
    memcpy(p.command_name, open_paren + 1, name_len);
    p.command_name[name_len] = 0;
    if (name_len == KERNEL_NAME_LEN) take_full_name(pid, p.command_name, sizeof(p.command_name));

    char state;
    int ppid;
    unsigned long majflt, utime, stime, vsize;
    long nice, rss;
    unsigned long long starttime;
    int n = sscanf(close_paren + 1,
                   " %c %d %*d %*d %*d %*d %*u %*u %*u %lu %*u %lu %lu %*d %*d %*d %ld"
                   " %*d %*d %llu %lu %ld",
                   &state, &ppid, &majflt, &utime, &stime, &nice, &starttime, &vsize, &rss);
    if (n != 9) return false;
    p.pid = pid;
    p.parent_pid = ppid;
    p.state = state;
    p.page_faults = majflt;
    p.user_cpu_time = static_cast<double>(utime + stime) / clock_ticks();
    p.kernel_cpu_time = 0;
    p.virtual_size = static_cast<double>(vsize);
    p.resident_size = static_cast<double>(rss) * page_bytes();
    p.start_time = starttime;
    // The scheduling priority of the usual scale is 31 - nice: below 13
    // means nice 19, the priority that tasks are given.
    p.low_priority = (31 - nice) < 13;
    p.is_framework_process = pid == getpid() || strcasestr(p.command_name, "nubra") != nullptr;
    return true;
}

int procinfo_setup(PROCESS_TABLE& table) {
    DIR* d = opendir("/proc");
    if (!d) return ERR_FOPEN_FAILED;
    while (struct dirent* e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        insert_process(table, atoi(e->d_name));
    }
    closedir(d);
    find_children(table);
    return 0;
}

int procinfo_setup_subtree(PROCESS_TABLE& table, int root_pid) {
    return procinfo_setup_subtrees(table, std::vector<int>{root_pid});
}

int procinfo_setup_subtrees(PROCESS_TABLE& table, const std::vector<int>& roots) {
    if (!kernel_lists_children()) return procinfo_setup(table);
    std::vector<int> pending;
    for (int root_pid : roots) {
        if (root_pid <= 0 || table.count(root_pid)) continue;
        PROCINFO root;
        if (!procinfo_read(root_pid, root)) continue;  // not running: no tree
        table.emplace(root_pid, root);
        pending.push_back(root_pid);
    }
    while (!pending.empty()) {
        int pid = pending.back();
        pending.pop_back();
        std::vector<int> children;
        list_children(pid, children);
        for (int child : children) {
            if (table.count(child)) continue;  // a cycle cannot loop us
            PROCINFO p;
            if (!procinfo_read(child, p)) continue;
            // Listed as pid's child but now another's: the child ended and
            // its id went to an unrelated process between the two reads.
            if (p.parent_pid != pid) continue;
            table.emplace(child, p);
            pending.push_back(child);
        }
    }
    find_children(table);
    return 0;
}

void get_children(int pid, std::vector<int>& pids) {
    pids.clear();
    if (kernel_lists_children()) {
        list_children(pid, pids);
        std::sort(pids.begin(), pids.end());
        return;
    }
    PROCESS_TABLE table;
    if (procinfo_setup(table)) return;
    auto it = table.find(pid);
    if (it != table.end()) pids = it->second.child_pids;
}

void find_children(PROCESS_TABLE& table) {
    for (auto& entry : table) {
        auto parent = table.find(entry.second.parent_pid);
        // A process is never its own child (pid 0 entries would loop).
        if (parent != table.end() && parent->first != entry.first) {
            parent->second.child_pids.push_back(entry.first);
        }
    }
}

void procinfo_app(PROCINFO& totals, std::vector<int>* other_pids, PROCESS_TABLE& table,
                  char* graphics_exec_file) {
    for (auto& entry : table) {
        PROCINFO& p = entry.second;
        bool named = p.pid == totals.pid;
        if (!named && other_pids) {
            for (int other : *other_pids) {
                if (other == p.pid) {
                    named = true;
                    break;
                }
            }
        }
        if (named) {
            totals.kernel_cpu_time += p.kernel_cpu_time;
            totals.user_cpu_time += p.user_cpu_time;
            totals.virtual_size += p.virtual_size;
            totals.resident_size += p.resident_size;
            p.is_framework_process = true;
            p.visited = true;
            add_child_totals(totals, table, p);
        }
        if (graphics_exec_file && !strcmp(graphics_exec_file, p.command_name)) {
            p.is_framework_process = true;
        }
    }
}

void add_child_totals(PROCINFO& totals, PROCESS_TABLE& table, PROCINFO& parent) {
    std::vector<int> children = parent.child_pids;
    for (int child_pid : children) {
        auto it = table.find(child_pid);
        if (it == table.end()) continue;
        PROCINFO& child = it->second;
        if (child.visited) return;  // a cycle: stop the whole call
        totals.kernel_cpu_time += child.kernel_cpu_time;
        totals.user_cpu_time += child.user_cpu_time;
        child.visited = true;
        if (child.virtual_size > totals.virtual_size) totals.virtual_size = child.virtual_size;
        if (child.resident_size > totals.resident_size) totals.resident_size = child.resident_size;
        child.is_framework_process = true;
        add_child_totals(totals, table, child);
    }
}

void procinfo_non_nubra(PROCINFO& totals, PROCESS_TABLE& table) {
    totals.clear();
    for (auto& entry : table) {
        const PROCINFO& p = entry.second;
        if (p.is_framework_process || p.low_priority) continue;
        if (strstr(p.command_name, "VBoxSVC") || strstr(p.command_name, "VBoxXPCOMIPCD")) continue;
        totals.kernel_cpu_time += p.kernel_cpu_time;
        totals.user_cpu_time += p.user_cpu_time;
        totals.virtual_size += p.virtual_size;
        totals.resident_size += p.resident_size;
    }
}

double process_tree_cpu_time(int pid) {
    PROCESS_TABLE table;
    // Only pid's own tree is needed: reading it alone costs what the tree
    // costs, not what the host's process count costs.
    if (procinfo_setup_subtree(table, pid)) return 0;
    PROCINFO totals;
    totals.clear();
    totals.pid = pid;
    procinfo_app(totals, nullptr, table, nullptr);
    return totals.user_cpu_time + totals.kernel_cpu_time;
}

void get_descendants_in(PROCESS_TABLE& table, int pid, std::vector<int>& pids) {
    pids.clear();
    walk_descendants(table, pid, pids);
}

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROCESS_TABLE table;
    if (procinfo_setup_subtree(table, pid)) return;
    walk_descendants(table, pid, pids);
}
