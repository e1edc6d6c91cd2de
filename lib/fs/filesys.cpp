#include "filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "error_numbers.h"
#include "util.h"

namespace {

// A pause of up to max_seconds, uniform over [0, max_seconds].
void random_pause(double max_seconds) {
    nubra_sleep(max_seconds * (rand() / 2147483647.0));
}

// "%s/%s" into a NUBRA_MAXPATHLEN buffer; false when it does not fit.
bool join_path(char* out, const char* dir, const char* name) {
    int n = snprintf(out, NUBRA_MAXPATHLEN, "%s/%s", dir, name);
    return n >= 0 && n < NUBRA_MAXPATHLEN;
}

void set_close_on_exec(FILE* f) {
    int fd = fileno(f);
    int flags = fcntl(fd, F_GETFD);
    if (flags != -1) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// fopen with close-on-exec asked for at open time as well ("e"), so that a
// fork in another thread between open and fcntl cannot inherit the stream.
FILE* fopen_cloexec(const char* path, const char* mode) {
    char m[16];
    FILE* f;
    if (strlen(mode) + 2 <= sizeof(m)) {
        snprintf(m, sizeof(m), "%se", mode);
        f = fopen(path, m);
    } else {
        f = fopen(path, mode);
    }
    if (f) set_close_on_exec(f);
    return f;
}

// Runs the system's move command on the two paths, without a shell.
// "--" keeps a path that begins with "-" from being taken for an option.
int move_with_command(const char* old_path, const char* new_path) {
    pid_t pid = fork();
    if (pid < 0) return ERR_RENAME_FAILED;
    if (pid == 0) {
        // -T: rename or fail, never move into an existing directory. Its
        // complaints would reach the log at every retry: they go nowhere.
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0 && null_fd != 2) {
            dup2(null_fd, 2);
            close(null_fd);
        }
        const char* argv[] = {"mv", "-T", "--", old_path, new_path, nullptr};
        execv("/bin/mv", const_cast<char* const*>(argv));
        execv("/usr/bin/mv", const_cast<char* const*>(argv));
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return ERR_RENAME_FAILED;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    return ERR_RENAME_FAILED;
}

int rename_once(const char* old_path, const char* new_path) {
    if (rename(old_path, new_path) == 0) return 0;
    return move_with_command(old_path, new_path);
}

// True when path exists and is of the given S_IF* type; a link itself is
// looked at unless follow.
bool has_file_type(const char* path, bool follow, mode_t type) {
    struct stat sb;
    int rc = follow ? stat(path, &sb) : lstat(path, &sb);
    return rc == 0 && (sb.st_mode & S_IFMT) == type;
}

// Runs attempt until it returns 0; after a first failure it is tried again
// at random pauses of up to 2 s for about 5 s, since another process may
// hold the file for a moment. Returns the last attempt's code.
template <typename ATTEMPT>
int retry_for_a_while(ATTEMPT attempt) {
    int retval = attempt();
    if (retval == 0) return 0;
    double first_failure = dtime_monotonic();
    for (;;) {
        random_pause(2);
        retval = attempt();
        if (retval == 0) return 0;
        if (dtime_monotonic() - first_failure > 5) return retval;
    }
}

}  // namespace

// ---- Tests ----

bool is_file(const char* path) { return has_file_type(path, false, S_IFREG); }

bool is_dir(const char* path) { return has_file_type(path, false, S_IFDIR); }

bool is_symlink(const char* path) { return has_file_type(path, false, S_IFLNK); }

bool is_file_follow_symlinks(const char* path) { return has_file_type(path, true, S_IFREG); }

bool is_dir_follow_symlinks(const char* path) { return has_file_type(path, true, S_IFDIR); }

bool nubra_file_exists(const char* path) {
    struct stat sb;
    return stat(path, &sb) == 0;
}

bool nubra_file_or_symlink_exists(const char* path) {
    struct stat sb;
    return lstat(path, &sb) == 0;
}

bool is_dir_empty(const char* path) {
    DIR* d = opendir(path);
    if (!d) return true;
    bool empty = true;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) {
            empty = false;
            break;
        }
    }
    closedir(d);
    return empty;
}

// ---- Directory listing ----

DIRREF dir_open(const char* path) { return opendir(path); }

int dir_scan(char* name, DIRREF handle, int size) {
    if (!handle) return ERR_READDIR_FAILED;
    while (struct dirent* e = readdir(handle)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (name && size > 0) snprintf(name, static_cast<size_t>(size), "%s", e->d_name);
        return 0;
    }
    return ERR_READDIR_FAILED;
}

void dir_close(DIRREF handle) {
    if (handle) closedir(handle);
}

DirScanner::DirScanner(const std::string& path) : dir_handle(opendir(path.c_str())) {}

DirScanner::~DirScanner() {
    if (dir_handle) closedir(dir_handle);
}

bool DirScanner::scan(std::string& name) {
    if (!dir_handle) return false;
    while (struct dirent* e = readdir(dir_handle)) {
        if (e->d_name[0] == '.') continue;
        name = e->d_name;
        return true;
    }
    return false;
}

// ---- Files ----

FILE* nubra_fopen(const char* path, const char* mode) {
    if (strchr(mode, 'r')) {
        struct stat sb;
        if (stat(path, &sb) != 0) return nullptr;
    }
    FILE* f = fopen_cloexec(path, mode);
    if (f) return f;
    for (int i = 0; i < 5; i++) {
        // Only an interrupted open is worth a pause and a retry; any other
        // failure is final and returned without waiting.
        if (errno != EINTR) return nullptr;
        random_pause(1);
        f = fopen_cloexec(path, mode);
        if (f) return f;
    }
    return nullptr;
}

int nubra_open_regular(const char* path, int flags, mode_t create_mode) {
    int fd;
    do {
        fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, create_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat sb;
    int error = 0;
    if (fstat(fd, &sb) != 0) {
        error = errno;
    } else if (!S_ISREG(sb.st_mode)) {
        error = S_ISDIR(sb.st_mode) ? EISDIR : EINVAL;
    } else {
        int status = fcntl(fd, F_GETFL);
        if (status == -1 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1) error = errno;
    }
    if (error) {
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

FILE* nubra_fopen_regular(const char* path, const char* mode) {
    int flags;
    switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    if (strchr(mode, '+')) {
        flags |= O_RDWR;
    } else {
        flags |= mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    }
    int fd = nubra_open_regular(path, flags);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

int nubra_delete_file(const char* path) {
    struct stat sb;
    // Not following links: a dangling link is deleted, not taken for absent.
    if (lstat(path, &sb) != 0) return 0;
    // A file gone between the look and the unlink is deleted all the same.
    return retry_for_a_while(
        [path] { return unlink(path) == 0 || errno == ENOENT ? 0 : ERR_UNLINK_FAILED; });
}

int nubra_rename(const char* old_path, const char* new_path) {
    return retry_for_a_while([old_path, new_path] { return rename_once(old_path, new_path); });
}

bool nubra_write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= static_cast<size_t>(done);
    }
    return true;
}

namespace {

// Copies the rest of in to out in 64 KiB blocks: 0, ERR_FREAD_FAILED or
// ERR_FWRITE_FAILED.
int copy_blocks(int in, int out) {
    std::vector<char> block(65536);
    for (;;) {
        ssize_t n = read(in, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        // A read error would leave a short copy that looks complete.
        if (n < 0) return ERR_FREAD_FAILED;
        if (n == 0) return 0;
        if (!nubra_write_all(out, block.data(), static_cast<size_t>(n))) return ERR_FWRITE_FAILED;
    }
}

}  // namespace

int nubra_copy(const char* src, const char* dst) {
    int in = nubra_open_regular(src, O_RDONLY);
    if (in < 0) return ERR_FOPEN_FAILED;
    struct stat source;
    // Not truncated at the open: a destination that is the source itself
    // must be found before anything of it is lost.
    int out = nubra_open_regular(dst, O_WRONLY | O_CREAT);
    struct stat target;
    int retval = 0;
    if (out < 0) {
        retval = ERR_FOPEN_FAILED;
    } else if (fstat(in, &source) != 0 || fstat(out, &target) != 0) {
        retval = ERR_FOPEN_FAILED;
    } else if (source.st_dev == target.st_dev && source.st_ino == target.st_ino) {
        retval = ERR_INVALID_PARAMETER;
    } else if (ftruncate(out, 0) != 0) {
        retval = ERR_FWRITE_FAILED;
    } else {
        retval = copy_blocks(in, out);
    }
    if (retval == 0) {
        // The opened source's owner, group and mode (a link's own 0777 never
        // reaches the copy); failures ignored, the bytes are copied either way.
        int ignored = fchown(out, source.st_uid, source.st_gid);
        ignored = fchmod(out, source.st_mode & 07777);
        (void)ignored;
    }
    close(in);
    if (out >= 0 && close(out) != 0 && retval == 0) retval = ERR_FWRITE_FAILED;
    return retval;
}

int file_size(const char* path, double& size) {
    struct stat sb;
    if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(sb.st_size);
    return 0;
}

int nubra_truncate(const char* path, double size) {
    if (truncate(path, static_cast<off_t>(size)) != 0) return ERR_TRUNCATE_FAILED;
    return 0;
}

int nubra_touch_file(const char* path) {
    if (nubra_file_exists(path)) return 0;
    FILE* f = nubra_fopen(path, "w");
    if (!f) return -1;
    fclose(f);
    return 0;
}

// ---- Directories ----

namespace {

// Calls visit(full path) for each entry of the directory d opened on path
// until visit returns nonzero, then closes d. visit's code, 0, or
// ERR_BUFFER_OVERFLOW when an entry's path does not fit.
template <typename VISIT>
int visit_entries(DIRREF d, const char* path, VISIT visit) {
    int retval = 0;
    char name[NUBRA_MAXPATHLEN];
    while (dir_scan(name, d, sizeof(name)) == 0) {
        char full[NUBRA_MAXPATHLEN];
        if (!join_path(full, path, name)) {
            retval = ERR_BUFFER_OVERFLOW;
            break;
        }
        retval = visit(static_cast<const char*>(full));
        if (retval) break;
    }
    dir_close(d);
    return retval;
}

}  // namespace

int nubra_mkdir(const char* path) {
    if (is_dir_follow_symlinks(path)) return 0;
    mode_t old_mask = umask(0);
    int rc = mkdir(path, 0771);
    umask(old_mask);
    return rc == 0 ? 0 : ERR_MKDIR_FAILED;
}

int nubra_rmdir(const char* path) {
    return rmdir(path) == 0 ? 0 : ERR_RMDIR_FAILED;
}

int nubra_make_dirs(const char* dir, const char* filepath) {
    if (strlen(dir) + strlen(filepath) >= NUBRA_MAXPATHLEN) return ERR_BUFFER_OVERFLOW;
    char built[NUBRA_MAXPATHLEN];
    snprintf(built, sizeof(built), "%s", dir);
    const char* component = filepath;
    while (const char* slash = strchr(component, '/')) {
        char name[NUBRA_MAXPATHLEN];
        size_t len = static_cast<size_t>(slash - component);
        memcpy(name, component, len);
        name[len] = 0;
        char next[NUBRA_MAXPATHLEN];
        if (!join_path(next, built, name)) return ERR_BUFFER_OVERFLOW;
        int retval = nubra_mkdir(next);
        if (retval) return retval;
        memcpy(built, next, sizeof(built));
        component = slash + 1;
    }
    return 0;
}

int clean_out_dir(const char* path) {
    DIRREF d = dir_open(path);
    if (!d) return 0;
    return visit_entries(d, path, [](const char* full) {
        // Only real subdirectories are emptied: following a link to a
        // directory would delete files outside this tree.
        if (is_dir(full)) {
            clean_out_dir(full);
            rmdir(full);
        }
        return nubra_delete_file(full);
    });
}

int dir_size(const char* path, double& size, bool recurse) {
    size = 0;
    DIRREF d = dir_open(path);
    if (!d) return ERR_OPENDIR_FAILED;
    return visit_entries(d, path, [&size, recurse](const char* full) {
        struct stat sb;
        if (lstat(full, &sb) != 0) return 0;
        if (S_ISDIR(sb.st_mode)) {
            double sub;
            if (recurse && dir_size(full, sub, true) == 0) size += sub;
        } else if (S_ISREG(sb.st_mode)) {
            size += static_cast<double>(sb.st_size);
        }
        return 0;
    });
}

int nubra_chown(const char* path, gid_t gid) {
    if (gid == 0) return 0;
    if (chown(path, static_cast<uid_t>(-1), gid) != 0) return ERR_CHOWN_FAILED;
    return 0;
}

// ---- Other ----

char* nubra_getcwd(char* buf) { return getcwd(buf, NUBRA_MAXPATHLEN); }

int relative_to_absolute(const char* relname, char* path) {
    if (!getcwd(path, NUBRA_MAXPATHLEN)) {
        path[0] = 0;
        return ERR_NOT_FOUND;
    }
    if (relname[0]) {
        size_t len = strlen(path);
        // Over-long results are refused whole rather than cut to a wrong path.
        if (len + 1 + strlen(relname) >= NUBRA_MAXPATHLEN) {
            path[0] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        path[len] = '/';
        strcpy(path + len + 1, relname);
    }
    return 0;
}

int get_filesystem_info(double& total, double& free, const char* path) {
    struct statvfs fs;
    if (statvfs(path, &fs) != 0) {
        perror("statvfs");
        return ERR_STATVFS_FAILED;
    }
    total = static_cast<double>(fs.f_blocks) * static_cast<double>(fs.f_frsize);
    free = static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize);
    return 0;
}
