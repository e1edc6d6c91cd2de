// The slot's lock file, held by the job's main process for its whole life.
#include "slot_lock.h"

#include "error_numbers.h"
#include "filesys.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {
// At file scope, so lock_slot, slot_lock_held and unlock_slot act on the same lock state.
FILE_LOCK file_lock;
}

int lock_slot() { return file_lock.lock(LOCKFILE); }

bool slot_lock_held() { return file_lock.is_locked; }

int unlock_slot() {
    // Without a held lock this returns 0 and never reaches file_lock.unlock.
    if (!file_lock.is_locked) return 0;
    return file_lock.unlock(LOCKFILE);
}

void describe_lock_failure(int retval, int err, char* buf, size_t size) {
    if (!buf || size == 0) return;
    char cwd[PATH_MAX];
    // When the directory can't be read, "." still gives a usable relative path.
    if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, "%s", ".");
    // POSIX lets fcntl report a conflicting lock as either EAGAIN or EACCES, so both mean another
    // holder.
    if (retval == ERR_FCNTL_FAILED && (err == EAGAIN || err == EACCES)) {
        snprintf(buf, size, "%s/%s is locked by another process (a second instance in this slot?)", cwd,
                 LOCKFILE);
    } else if (retval == ERR_OPEN_FAILED) {
        snprintf(buf, size, "can't open %s/%s: %s", cwd, LOCKFILE, strerror(err));
    } else {
        snprintf(buf, size, "can't lock %s/%s: %s", cwd, LOCKFILE, strerror(err));
    }
}
