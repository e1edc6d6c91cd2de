// Files this process makes or keeps in a directory that other programs (the
// job's) also write: never opened through a link that stands at the name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "filesys.h"

namespace {

// Tries at removing and creating when something keeps reappearing at the
// name in between; each means another program is racing us for it.
const int CREATE_ATTEMPTS = 5;

// Removes the entry at path itself (a link, not its target); a directory
// or a missing entry is left to the create to report.
void remove_entry(const char* path) {
    struct stat sb;
    if (lstat(path, &sb) == 0 && !S_ISDIR(sb.st_mode)) unlink(path);
}

int open_flags_of(const char* mode) {
    if (!mode || mode[0] != 'w') return -1;
    return strchr(mode, '+') ? O_RDWR : O_WRONLY;
}

FILE* stream_of(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, mode);
    if (!f) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

}  // namespace

int nubra_create_fresh(const char* path, int flags, mode_t mode) {
    int fd = -1;
    for (int i = 0; i < CREATE_ATTEMPTS && fd < 0; i++) {
        remove_entry(path);
        do {
            fd = open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    return fd;
}

FILE* nubra_fcreate_fresh(const char* path, const char* mode) {
    int flags = open_flags_of(mode);
    if (flags < 0) {
        errno = EINVAL;
        return nullptr;
    }
    return stream_of(nubra_create_fresh(path, flags), mode);
}

int nubra_open_kept(const char* path, int flags, mode_t mode) {
    int fd = nubra_open_regular(path, flags | O_NOFOLLOW, mode);
    // A link at the name is none of ours: it goes, and a file of our own
    // takes its place.
    if (fd < 0 && errno == ELOOP && is_symlink(path) && unlink(path) == 0) {
        fd = nubra_open_regular(path, flags | O_NOFOLLOW, mode);
    }
    return fd;
}
