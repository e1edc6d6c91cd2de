// The lock on the slot's lock file that keeps a second instance of the job
// out of the same slot directory.
#ifndef NUBRA_SLOT_LOCK_H
#define NUBRA_SLOT_LOCK_H

// Name of the lock file in the slot (current) directory.
#define LOCKFILE "nubra_lockfile"

#include <stddef.h>

// Takes the exclusive lock on LOCKFILE. Returns 0, or the lock's error
// (-154 when another process holds it).
int lock_slot();

// Why lock_slot failed, in one line for the log: the lock file's absolute
// path and the system's reason (err: errno right after lock_slot returned
// retval), or that another process holds the lock. Always NUL-terminated,
// cut to size.
void describe_lock_failure(int retval, int err, char* buf, size_t size);

// Releases the lock if this process holds it. Returns 0 when released or not
// held, else the unlock error.
int unlock_slot();

#endif
