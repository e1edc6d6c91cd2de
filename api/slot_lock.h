// The lock on the slot's lock file that keeps a second instance of the job
// out of the same slot directory.
#ifndef NUBRA_SLOT_LOCK_H
#define NUBRA_SLOT_LOCK_H

// Name of the lock file in the slot (current) directory.
#define LOCKFILE "nubra_lockfile"

// Takes the exclusive lock on LOCKFILE. Returns 0, or the lock's error
// (-154 when another process holds it).
int lock_slot();

// Releases the lock if this process holds it. Returns 0 when released or not
// held, else the unlock error.
int unlock_slot();

#endif
