// The slot's lock file, held by the job's main process for its whole life.
#include "slot_lock.h"

#include "filesys.h"

namespace {
FILE_LOCK file_lock;
}

int lock_slot() { return file_lock.lock(LOCKFILE); }

bool slot_lock_held() { return file_lock.is_locked; }

int unlock_slot() {
    if (!file_lock.is_locked) return 0;
    return file_lock.unlock(LOCKFILE);
}
