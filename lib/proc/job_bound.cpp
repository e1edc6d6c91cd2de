#include "job_bound.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "filesys.h"

namespace {

const long CGROUP2_MAGIC = 0x63677270;  // CGROUP2_SUPER_MAGIC

// What the job's groups are; set up before any fork, read by the child.
JOB_BOUND_MEANS means = BOUND_NONE;
std::vector<std::string> made_dirs;  // the groups made, to remove at the end
int procs_fds[2] = {-1, -1};         // their cgroup.procs, open for the child
long process_bound = 0;
long long memory_bound = 0;
std::string memory_events;  // the file counting the memory group's kills
long oom_kills_seen = 0;
long user_threads_at_fork = 0;
// The runtime's exit (on the timer thread, at a quit) may remove the groups
// while the job runner's thread sets them up.
std::mutex groups_lock;

bool write_text_file(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

// A small file of /proc or of a control group, whose size stat does not
// tell: read to its end, at most 64 KiB.
std::string read_small(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while (text.size() < 65536 && ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
        if (n > 0) text.append(buf, (size_t)n);
    }
    close(fd);
    return text;
}

// The value after "key " in a file of "key value" lines; -1 when absent.
long keyed_value(const std::string& text, const char* key) {
    size_t len = strlen(key);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, len, key) == 0 && at + len < end && text[at + len] == ' ') {
            return atol(text.c_str() + at + len + 1);
        }
        at = end + 1;
    }
    return -1;
}

// The path of this process's group in the hierarchy named controller
// ("" for the cgroup2 line), from /proc/self/cgroup; false when none.
bool own_group(const std::string& controller, std::string& path) {
    std::string text = read_small("/proc/self/cgroup");
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string::npos) continue;
        std::string names = line.substr(c1 + 1, c2 - c1 - 1);
        bool match = controller.empty() ? line.compare(0, c1, "0") == 0 && names.empty()
                                        : ("," + names + ",").find("," + controller + ",") !=
                                              std::string::npos;
        if (match) {
            path = line.substr(c2 + 1);
            if (path == "/") path.clear();
            return true;
        }
    }
    return false;
}

// A group of ours below parent: made, or kept when a killed instance of the
// same slot left it (the name is the slot's).
bool make_group(const std::string& dir) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    made_dirs.push_back(dir);
    return true;
}

void forget_groups() {
    for (int& fd : procs_fds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    for (const std::string& d : made_dirs) rmdir(d.c_str());
    made_dirs.clear();
    memory_events.clear();
}

int open_procs(const std::string& dir) {
    return open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
}

// A cgroup2 group where this process's group hands the pids controller
// (and memory, when asked) on to groups below it.
bool setup_v2(const std::string& name) {
    std::string own;
    if (!own_group("", own)) return false;
    std::string mount;
    for (const char* m : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        struct statfs fs;
        if (statfs(m, &fs) == 0 && (long)fs.f_type == CGROUP2_MAGIC) {
            mount = m;
            break;
        }
    }
    if (mount.empty()) return false;
    std::string parent = mount + own;
    std::string given = " " + read_small(parent + "/cgroup.subtree_control");
    for (char& c : given) {
        if (c == '\n') c = ' ';
    }
    given += " ";
    if (given.find(" pids ") == std::string::npos) return false;
    if (memory_bound && given.find(" memory ") == std::string::npos) return false;
    std::string dir = parent + "/" + name;
    if (!make_group(dir)) return false;
    bool ok = write_text_file(dir + "/pids.max", std::to_string(process_bound));
    if (ok && memory_bound) {
        ok = write_text_file(dir + "/memory.max", std::to_string(memory_bound));
        write_text_file(dir + "/memory.swap.max", "0");
        // One process over the bound ends the whole job, not a bystander of it.
        write_text_file(dir + "/memory.oom.group", "1");
        memory_events = dir + "/memory.events";
    }
    if (ok) procs_fds[0] = open_procs(dir);
    if (!ok || procs_fds[0] < 0) {
        forget_groups();
        return false;
    }
    return true;
}

bool setup_v1(const std::string& name) {
    std::string own;
    if (!own_group("pids", own)) return false;
    std::string pids = "/sys/fs/cgroup/pids" + own + "/" + name;
    if (!make_group(pids) || !write_text_file(pids + "/pids.max", std::to_string(process_bound)) ||
        (procs_fds[0] = open_procs(pids)) < 0) {
        forget_groups();
        return false;
    }
    if (!memory_bound) return true;
    std::string mem;
    if (!own_group("memory", own)) {
        forget_groups();
        return false;
    }
    mem = "/sys/fs/cgroup/memory" + own + "/" + name;
    std::string bytes = std::to_string(memory_bound);
    if (!make_group(mem) || !write_text_file(mem + "/memory.limit_in_bytes", bytes) ||
        (procs_fds[1] = open_procs(mem)) < 0) {
        forget_groups();
        return false;
    }
    // Swap counted in too where the host accounts it, so the bound is not
    // met by swapping out.
    write_text_file(mem + "/memory.memsw.limit_in_bytes", bytes);
    memory_events = mem + "/memory.oom_control";
    return true;
}

void child_write(const char* text) { nubra_write_all(2, text, strlen(text)); }

}  // namespace

long count_user_threads(unsigned uid) {
    long count = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string text = read_small(std::string("/proc/") + e->d_name + "/status");
        size_t u = text.find("\nUid:");
        if (u == std::string::npos || strtoul(text.c_str() + u + 5, nullptr, 10) != uid) continue;
        size_t t = text.find("\nThreads:");
        count += t == std::string::npos ? 1 : atol(text.c_str() + t + 9);
    }
    closedir(d);
    return count;
}

JOB_BOUND_MEANS job_bound_setup(long max_processes, long long max_memory_bytes,
                                const std::string& name, std::string& log_text) {
    std::lock_guard<std::mutex> hold(groups_lock);
    forget_groups();
    process_bound = max_processes > 0 ? max_processes : JOB_BOUND_DEFAULT_PROCESSES;
    memory_bound = max_memory_bytes > 0 ? max_memory_bytes : 0;
    char what[128];
    if (memory_bound) {
        snprintf(what, sizeof what, "at most %ld processes and %lld MiB of memory", process_bound,
                 memory_bound >> 20);
    } else {
        snprintf(what, sizeof what, "at most %ld processes", process_bound);
    }
    if (setup_v2(name)) {
        means = BOUND_CGROUP_V2;
        log_text = std::string(what) + ", through a control group of the job's own (" +
                   made_dirs[0] + ")";
    } else if (setup_v1(name)) {
        means = BOUND_CGROUP_V1;
        log_text = std::string(what) + ", through control groups of the job's own (" +
                   made_dirs[0] + (made_dirs.size() > 1 ? ", " + made_dirs[1] : "") + ")";
    } else {
        means = BOUND_RLIMIT;
        memory_bound = 0;
        log_text = "at most " + std::to_string(process_bound) +
                   " processes, through the per-user process limit (RLIMIT_NPROC): the host "
                   "gives no control group";
        if (max_memory_bytes > 0) log_text += "; memory not bounded: it needs a control group";
        // The kernel lets root's own processes pass the limit; only in a user
        // namespace of the job's own does it count them.
        if (geteuid() == 0) log_text += "; it binds a job run as root only in a user namespace of its own";
    }
    oom_kills_seen = memory_events.empty() ? 0 : keyed_value(read_small(memory_events), "oom_kill");
    return means;
}

void job_bound_before_fork() {
    if (means == BOUND_RLIMIT) user_threads_at_fork = count_user_threads((unsigned)getuid());
}

void job_bound_child_apply(bool in_user_namespace) {
    bool joined = false;
    for (int fd : procs_fds) {
        if (fd < 0) continue;
        joined = write(fd, "0", 1) == 1;
        if (!joined) {
            child_write("job bound: can't join the job's control group: ");
            const char* desc = strerrordesc_np(errno);
            child_write(desc ? desc : "?");
            child_write("; the per-user process limit applies instead\n");
            break;
        }
    }
    if (joined || means == BOUND_NONE) return;
    // In a new user namespace the kernel counts this user's processes of
    // the namespace alone, that is the job's; outside it, every process of
    // the user, so the bound is taken on top of what the user already runs.
    rlim_t limit = (rlim_t)process_bound + (in_user_namespace ? 0 : (rlim_t)user_threads_at_fork);
    struct rlimit now;
    if (getrlimit(RLIMIT_NPROC, &now) == 0 && now.rlim_cur != RLIM_INFINITY && now.rlim_cur < limit) {
        return;  // a lower limit already set stays
    }
    struct rlimit r = {limit, limit};
    if (now.rlim_max != RLIM_INFINITY && now.rlim_max < limit) r.rlim_max = now.rlim_max;
    if (setrlimit(RLIMIT_NPROC, &r) != 0) child_write("job bound: setrlimit(RLIMIT_NPROC) failed\n");
}

bool job_bound_memory_exceeded() {
    if (memory_events.empty()) return false;
    long kills = keyed_value(read_small(memory_events), "oom_kill");
    if (kills <= oom_kills_seen) return false;
    oom_kills_seen = kills;
    return true;
}

long long job_bound_memory_bytes() { return memory_bound; }

void job_bound_remove() {
    std::lock_guard<std::mutex> hold(groups_lock);
    if (made_dirs.empty()) return;
    for (int& fd : procs_fds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // The kernel frees a group's last processes a moment after they are
    // reaped; 25 tries 20 ms apart.
    const struct timespec pause = {0, 20 * 1000 * 1000};
    for (int attempt = 0; attempt < 25 && !made_dirs.empty(); attempt++) {
        for (size_t i = made_dirs.size(); i-- > 0;) {
            if (rmdir(made_dirs[i].c_str()) == 0 || errno == ENOENT) {
                made_dirs.erase(made_dirs.begin() + (long)i);
            }
        }
        if (!made_dirs.empty()) nanosleep(&pause, nullptr);
    }
    means = BOUND_NONE;
}
