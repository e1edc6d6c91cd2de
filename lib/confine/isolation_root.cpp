// The task's own root: a tmpfs with the system directories, a minimal /dev,
// a fresh /proc, the slot, the project directory and the job's paths bound
// into it, made in the new process (a new user and mount namespace) and
// entered by pivot_root. Nothing else of the host is visible inside: no
// home directory, no other slot, no host socket.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "isolation.h"

namespace {

// Where the new root is built in the new mount namespace: a directory every
// host has. What was there stays reachable for the set-up through the
// descriptors opened before the tmpfs covers it.
const char BASE[] = "/tmp";
// What a masked file of the host is bound to, at the top of the new root.
const char MASKED_FILE[] = "/.masked";

// Copies a + b into buf (PATH_MAX bytes); false when it does not fit.
bool join(char* buf, const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    if (la + lb + 1 > PATH_MAX) return false;
    memcpy(buf, a, la);
    memcpy(buf + la, b, lb + 1);
    return true;
}

// "/proc/self/fd/N" for fd, into buf (at least 32 bytes).
void fd_path(char* buf, int fd) {
    const char prefix[] = "/proc/self/fd/";
    memcpy(buf, prefix, sizeof prefix);
    char digits[12];
    int n = 0;
    unsigned v = static_cast<unsigned>(fd);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v && n < 11);
    size_t at = sizeof prefix - 1;
    while (n > 0) buf[at++] = digits[--n];
    buf[at] = 0;
}

// mkdir -p of path (a copy is cut at each slash); up_to_parent: only the
// directories above the last component.
bool make_dirs(const char* path, bool up_to_parent) {
    char buf[PATH_MAX];
    size_t len = strlen(path);
    if (len >= sizeof buf) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(buf, path, len + 1);
    if (up_to_parent) {
        char* slash = strrchr(buf, '/');
        if (!slash || slash == buf) return true;
        *slash = 0;
        len = static_cast<size_t>(slash - buf);
    }
    for (size_t i = 1; i <= len; i++) {
        if (buf[i] != '/' && buf[i] != 0) continue;
        char saved = buf[i];
        buf[i] = 0;
        if (mkdir(buf, 0755) != 0 && errno != EEXIST) return false;
        buf[i] = saved;
    }
    return true;
}

// An empty regular file at path (the mount point of a file bind).
bool make_file(const char* path) {
    if (!make_dirs(path, true)) return false;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno == EEXIST || errno == EROFS || errno == EACCES ? access(path, F_OK) == 0 : false;
    close(fd);
    return true;
}

// Read-only remount of a bind at path, keeping the flags a user namespace
// may not clear (nosuid, nodev, noexec, the atime ones).
bool remount_read_only(const char* path) {
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) return false;
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    if (fs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
    if (fs.f_flag & ST_NODEV) flags |= MS_NODEV;
    if (fs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
    if (fs.f_flag & ST_NOATIME) flags |= MS_NOATIME;
    if (fs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
    if (fs.f_flag & ST_RELATIME) flags |= MS_RELATIME;
    return mount(nullptr, path, nullptr, flags, nullptr) == 0;
}

bool bind_from_fd(int fd, const char* target, bool recursive) {
    char source[32];
    fd_path(source, fd);
    return mount(source, target, nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) == 0;
}

void close_all(const int* fds, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (fds[i] >= 0) close(fds[i]);
    }
}

}  // namespace

bool root_plan_add(ROOT_PLAN& plan, ROOT_ENTRY_KIND kind, const std::string& source,
                   const std::string& target) {
    if (plan.entries.size() >= ROOT_ENTRIES_MAX || target.empty() || target[0] != '/' ||
        target.size() + sizeof BASE >= PATH_MAX) {
        return false;
    }
    plan.entries.push_back({kind, source, target});
    return true;
}

void root_plan_system(ROOT_PLAN& plan) {
    // The system's directories, read only; a link at the top (/bin ->
    // usr/bin on merged hosts) made the same inside.
    std::vector<std::string> names{"usr", "etc", "bin", "sbin", "opt", "sys"};
    if (DIR* root = opendir("/")) {
        while (struct dirent* e = readdir(root)) {
            if (strncmp(e->d_name, "lib", 3) == 0) names.push_back(e->d_name);
        }
        closedir(root);
    }
    for (const std::string& name : names) {
        std::string path = "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            root_plan_add(plan, ROOT_LINK, target, path);
        } else if (S_ISDIR(st.st_mode)) {
            root_plan_add(plan, ROOT_DIR_RO, path, path);
        }
    }
    for (const char* dev : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom"}) {
        struct stat st;
        if (stat(dev, &st) == 0 && S_ISCHR(st.st_mode)) root_plan_add(plan, ROOT_DEVICE, dev, dev);
    }
    std::vector<std::string> secrets{"/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-",
                                     "/etc/sudoers", "/etc/sudoers.d", "/etc/ssl/private"};
    if (DIR* ssh = opendir("/etc/ssh")) {
        while (struct dirent* e = readdir(ssh)) {
            std::string name = e->d_name;
            if (name.compare(0, 9, "ssh_host_") == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, "_key") == 0) {
                secrets.push_back("/etc/ssh/" + name);
            }
        }
        closedir(ssh);
    }
    for (const std::string& path : secrets) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        root_plan_add(plan, ROOT_MASK, S_ISDIR(st.st_mode) ? "dir" : "file", path);
    }
}

void root_plan_sort(ROOT_PLAN& plan) {
    // Links first, then directories parent before child (a path sorts
    // before its extensions), then single files, which sit in them.
    std::stable_sort(plan.entries.begin(), plan.entries.end(), [](const ROOT_ENTRY& a, const ROOT_ENTRY& b) {
        auto rank = [](ROOT_ENTRY_KIND k) {
            return k == ROOT_LINK ? 0 : (k == ROOT_DIR_RO || k == ROOT_DIR_RW) ? 1 : k == ROOT_MASK ? 3 : 2;
        };
        if (rank(a.kind) != rank(b.kind)) return rank(a.kind) < rank(b.kind);
        return rank(a.kind) == 1 && a.target < b.target;
    });
}

int root_build(const ROOT_PLAN& plan, bool fresh_proc) {
    size_t n = plan.entries.size();
    int fds[ROOT_ENTRIES_MAX];
    for (size_t i = 0; i < n; i++) fds[i] = -1;
    // 1. Every source, while the host's tree is still in view.
    for (size_t i = 0; i < n; i++) {
        const ROOT_ENTRY& e = plan.entries[i];
        if (e.kind == ROOT_LINK || e.kind == ROOT_MASK) continue;
        fds[i] = open(e.source.c_str(), O_PATH | O_CLOEXEC);
        if (fds[i] < 0) {
            int err = errno;
            close_all(fds, n);
            errno = err;
            return -1;
        }
    }
    int proc_fd = fresh_proc ? -1 : open("/proc", O_PATH | O_CLOEXEC);
    bool ok = fresh_proc || proc_fd >= 0;
    // 2. The new root, and each entry in it.
    ok = ok && mount("tmpfs", BASE, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
    char path[PATH_MAX];
    for (size_t i = 0; ok && i < n; i++) {
        const ROOT_ENTRY& e = plan.entries[i];
        ok = join(path, BASE, e.target.c_str());
        if (!ok) break;
        switch (e.kind) {
            case ROOT_LINK:
                ok = make_dirs(path, true) && symlink(e.source.c_str(), path) == 0;
                break;
            case ROOT_DIR_RO:
            case ROOT_DIR_RW:
                ok = make_dirs(path, false) && bind_from_fd(fds[i], path, true) &&
                     (e.kind == ROOT_DIR_RW || remount_read_only(path));
                break;
            case ROOT_FILE_RO:
                // A read-only file bind: the name can be neither written,
                // renamed nor removed inside.
                ok = make_file(path) && bind_from_fd(fds[i], path, false) && remount_read_only(path);
                break;
            case ROOT_DEVICE:
                ok = make_file(path) && bind_from_fd(fds[i], path, false);
                break;
            case ROOT_MASK:
                // Under the read-only /etc: the name exists, it is only covered.
                if (e.source[0] == 'd') {
                    ok = mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY,
                               "mode=0755") == 0;
                } else {
                    // An empty file nobody may read, uid 0 without
                    // capabilities included.
                    char masked[PATH_MAX];
                    ok = join(masked, BASE, MASKED_FILE);
                    if (ok && access(masked, F_OK) != 0) {
                        int fd = open(masked, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
                        ok = fd >= 0 && fchmod(fd, 0) == 0;
                        if (fd >= 0) close(fd);
                    }
                    ok = ok && mount(masked, path, nullptr, MS_BIND, nullptr) == 0 && remount_read_only(path);
                }
                break;
        }
    }
    // 3. /dev's shared memory of the job's own, its usual links; /proc.
    ok = ok && join(path, BASE, "/dev/shm") && make_dirs(path, false) &&
         mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
    const char* const dev_links[][2] = {{"/proc/self/fd", "/dev/fd"},
                                        {"/proc/self/fd/0", "/dev/stdin"},
                                        {"/proc/self/fd/1", "/dev/stdout"},
                                        {"/proc/self/fd/2", "/dev/stderr"}};
    for (const auto& l : dev_links) {
        ok = ok && join(path, BASE, l[1]) && symlink(l[0], path) == 0;
    }
    ok = ok && join(path, BASE, "/proc") && make_dirs(path, false);
    if (ok) {
        ok = fresh_proc ? mount("proc", path, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0
                        : bind_from_fd(proc_fd, path, true);
    }
    int err = errno;
    close_all(fds, n);
    if (proc_fd >= 0) close(proc_fd);
    errno = err;
    if (!ok) return -1;
    // 4. In: the old root detached, the new one's top made read only.
    if (chdir(BASE) != 0 || mkdir("old", 0700) != 0) return -1;
    if (syscall(SYS_pivot_root, ".", "old") != 0) return -1;
    if (chdir("/") != 0 || umount2("/old", MNT_DETACH) != 0 || rmdir("/old") != 0) return -1;
    if (mount(nullptr, "/", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) return -1;
    if (!plan.work_dir.empty() && chdir(plan.work_dir.c_str()) != 0) return -1;
    return 0;
}
