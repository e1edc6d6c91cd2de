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

// Whether this process holds the lock.
bool slot_lock_held();

// Takes the lock unless this process holds it already. When another process
// holds it: "Can't acquire lockfile (%d) - waiting 35s", one retry after 35
// s, then "Can't acquire lockfile (%d) - exiting" and a temporary exit (600
// s, "Waiting to acquire lock"). Returns only with the lock held. The job's
// main program calls it before anything reads or writes the job's state in
// the slot; the runtime's start-up calls it for a job main that has not.
void take_slot_lock_or_exit();

// Releases the lock if this process holds it. Returns 0 when released or not
// held, else the unlock error.
int unlock_slot();

#endif
