#include <fcntl.h>
#include <unistd.h>

#include "error_numbers.h"
#include "filesys.h"

FILE_LOCK::~FILE_LOCK() {
    if (lock_fd != -1) close(lock_fd);
}

int FILE_LOCK::lock(const char* filename) {
    if (lock_fd == -1) {
        // Close-on-exec (a started program must not hold our lock), and
        // never blocking on a FIFO left under the name.
        lock_fd = nubra_open_regular(filename, O_WRONLY | O_CREAT, 0664);
        if (lock_fd == -1) return ERR_OPEN_FAILED;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(lock_fd, F_SETLK, &fl) == -1) return ERR_FCNTL_FAILED;
    is_locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* filename) {
    if (lock_fd != -1) close(lock_fd);
    lock_fd = -1;
    nubra_delete_file(filename);
    is_locked = false;
    return 0;
}
