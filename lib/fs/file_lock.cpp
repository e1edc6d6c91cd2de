#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"
#include "filesys.h"

namespace {

// Attempts at locking when the file we locked keeps being replaced at the
// path; each replacement means another instance released and deleted it.
const int LOCK_ATTEMPTS = 10;

// The open descriptor and the file now at path are the same file.
bool same_file(int fd, const char* path) {
    struct stat by_fd, by_path;
    if (fstat(fd, &by_fd) != 0 || stat(path, &by_path) != 0) return false;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

FILE_LOCK::~FILE_LOCK() {
    if (lock_fd != -1) close(lock_fd);
}

int FILE_LOCK::lock(const char* filename) {
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; attempt++) {
        // A descriptor kept from an earlier try may name a file that its
        // holder has deleted since, or another path altogether; locking that
        // excludes nobody, because the next instance creates and locks a new
        // file. Only the file that is at the path counts.
        if (lock_fd != -1 && !same_file(lock_fd, filename)) {
            close(lock_fd);
            lock_fd = -1;
        }
        if (lock_fd == -1) {
            // Close-on-exec (a started program must not hold our lock),
            // never blocking on a FIFO left under the name, and never
            // through a link planted there.
            lock_fd = nubra_open_kept(filename, O_WRONLY | O_CREAT, 0664);
            if (lock_fd == -1) return ERR_OPEN_FAILED;
        }
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        // An open-file-description lock: held until this descriptor closes,
        // whatever other descriptor of the file the process opens and
        // closes meanwhile (a classic record lock would go with the first
        // close). It conflicts with classic locks of other processes too.
        if (fcntl(lock_fd, F_OFD_SETLK, &fl) == -1) return ERR_FCNTL_FAILED;
        // The holder may have deleted the file between the check above and
        // the lock: look again now that no cooperating instance can.
        if (same_file(lock_fd, filename)) {
            is_locked = true;
            return 0;
        }
        close(lock_fd);
        lock_fd = -1;
    }
    return ERR_FCNTL_FAILED;
}

int FILE_LOCK::unlock(const char* filename) {
    if (lock_fd != -1) {
        // Deleted while still locked, so that no other instance can lock the
        // file in between and then lose it; and only when the file at the
        // path is the one locked here, so that another instance's file stays.
        if (is_locked && same_file(lock_fd, filename)) nubra_delete_file(filename);
        close(lock_fd);
    }
    lock_fd = -1;
    is_locked = false;
    return 0;
}
