// New namespaces for a job: the raw clone that makes them, their set-up in
// the new process, and the probe of what the host allows.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "isolation.h"

namespace {

enum STEP {
    STEP_USER_MAP = 2,
    STEP_MOUNT_PRIVATE = 3,
    STEP_MOUNT_PROC = 4,
    STEP_LOOPBACK = 5,
    STEP_NEW_ROOT = 6
};

int clone_flags(int ns) {
    int f = 0;
    if (ns & NS_USER) f |= CLONE_NEWUSER;
    if (ns & NS_PID) f |= CLONE_NEWPID;
    if (ns & NS_MOUNT) f |= CLONE_NEWNS;
    if (ns & NS_NET) f |= CLONE_NEWNET;
    if (ns & NS_IPC) f |= CLONE_NEWIPC;
    return f;
}

// Decimal text of v into buf (at least 12 bytes); returns its length.
size_t put_number(char* buf, unsigned v) {
    char rev[12];
    size_t n = 0;
    do {
        rev[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < sizeof rev);
    for (size_t i = 0; i < n; i++) buf[i] = rev[n - 1 - i];
    return n;
}

bool write_file(const char* path, const char* text, size_t len) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = write(fd, text, len);
    int err = errno;
    close(fd);
    errno = err;
    return n == static_cast<ssize_t>(len);
}

// "ID ID 1": our own id, the same inside.
bool write_map(const char* path, unsigned id) {
    char line[40];
    size_t n = put_number(line, id);
    line[n++] = ' ';
    n += put_number(line + n, id);
    memcpy(line + n, " 1\n", 3);
    return write_file(path, line, n + 3);
}

// The parent's id as the wrapper's PID namespace sees it, from the /proc
// still mounted from there (getppid is 0 in a new PID namespace). -1 when
// it cannot be read.
long outer_parent_pid() {
    char buf[512];
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    char* p = strrchr(buf, ')');
    // ") S PPID ..."
    if (!p || p[1] != ' ' || !p[2] || p[3] != ' ') return -1;
    long v = 0;
    for (p += 4; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
    return v;
}

bool loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, "lo", 3);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    int err = errno;
    close(s);
    errno = err;
    return ok;
}

}  // namespace

pid_t namespace_fork(int ns) {
    long r = syscall(SYS_clone, static_cast<unsigned long>(clone_flags(ns) | SIGCHLD), nullptr,
                     nullptr, nullptr, nullptr);
    return static_cast<pid_t>(r);
}

int namespace_child_setup(int ns, pid_t parent_pid, uid_t uid, gid_t gid, const ROOT_PLAN* root) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L) != 0) return -1;
    // The parent may have died before the setting took effect; it then
    // never sends the signal.
    long parent = (ns & NS_PID) ? outer_parent_pid() : static_cast<long>(getppid());
    if (parent != parent_pid) return -1;
    if (ns & NS_USER) {
        // An unprivileged process may map only its own ids, and the gid
        // map only once setgroups is denied.
        if (!write_file("/proc/self/setgroups", "deny", 4) && errno != ENOENT) return STEP_USER_MAP;
        if (!write_map("/proc/self/uid_map", uid)) return STEP_USER_MAP;
        if (!write_map("/proc/self/gid_map", gid)) return STEP_USER_MAP;
    }
    if (ns & NS_MOUNT) {
        // Nothing mounted here reaches the host's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return STEP_MOUNT_PRIVATE;
        if ((ns & NS_PID) &&
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            return STEP_MOUNT_PROC;
        }
    }
    if ((ns & NS_NET) && !loopback_up()) return STEP_LOOPBACK;
    if ((ns & NS_ROOT) && (!(ns & NS_MOUNT) || !root || root_build(*root, (ns & NS_PID) != 0) != 0)) {
        return STEP_NEW_ROOT;
    }
    return 0;
}

const char* namespace_step_name(int step) {
    switch (step) {
        case -1:
            return "the wrapper had ended";
        case STEP_USER_MAP:
            return "user id map";
        case STEP_MOUNT_PRIVATE:
            return "private mounts";
        case STEP_MOUNT_PROC:
            return "mount of /proc";
        case STEP_LOOPBACK:
            return "loopback device";
        case STEP_NEW_ROOT:
            return "the task's own root";
        default:
            return "set-up";
    }
}

int namespace_candidates(int wanted, int out[NS_CANDIDATES_MAX]) {
    // From the fullest down; a PID namespace only with its own /proc (so
    // the ids a program reads are its own), a user namespace only with
    // something it makes possible. Each with the IPC namespace and the
    // task's own root first, so a host refusing those keeps the others.
    const int order[] = {NS_USER | NS_PID | NS_MOUNT | NS_NET,
                         NS_USER | NS_PID | NS_MOUNT,
                         NS_PID | NS_MOUNT | NS_NET,
                         NS_USER | NS_NET,
                         NS_PID | NS_MOUNT,
                         NS_NET};
    const int extras[] = {NS_IPC | NS_ROOT, NS_IPC, 0};
    int n = 0;
    for (int base : order) {
        if ((base & wanted) != base) continue;
        for (int extra : extras) {
            if ((extra & wanted) != extra) continue;
            if ((extra & NS_ROOT) && !(base & NS_MOUNT)) continue;
            if (n < NS_CANDIDATES_MAX) out[n++] = base | extra;
        }
    }
    return n;
}

int namespace_setup_code(int step, int err) { return step == 0 ? 0 : 40 * (step < 0 ? 1 : step) + err % 40; }

std::string namespace_failure_text(int code) {
    return std::string(namespace_step_name(code / 40)) + " refused: " + strerror(code % 40);
}

int namespace_probe(int wanted, std::string& why) {
    why.clear();
    int order[NS_CANDIDATES_MAX];
    int count = namespace_candidates(wanted, order);
    // The probe's own root: the system's part of a task's.
    ROOT_PLAN root;
    if (wanted & NS_ROOT) root_plan_system(root);
    pid_t self = getpid();
    uid_t uid = geteuid();
    gid_t gid = getegid();
    for (int i = 0; i < count; i++) {
        int ns = order[i];
        pid_t pid = namespace_fork(ns);
        if (pid == 0) {
            int step = namespace_child_setup(ns, self, uid, gid, &root);
            _exit(namespace_setup_code(step, errno));
        }
        if (pid < 0) {
            if (why.empty()) why = std::string("new namespaces refused: ") + strerror(errno);
            continue;
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ns;
        if (why.empty()) why = namespace_failure_text(WIFEXITED(status) ? WEXITSTATUS(status) : 0);
    }
    if (why.empty()) why = "no namespace could be made";
    return 0;
}
