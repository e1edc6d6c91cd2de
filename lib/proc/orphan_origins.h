// Inside the containment code: the origin marks of the adopted orphans, read
// while they run, and the CPU time of those reaped, by origin. The public
// side is in containment.h.
#ifndef NUBRA_ORPHAN_ORIGINS_H
#define NUBRA_ORPHAN_ORIGINS_H

// Reaps pid, an ended child of the caller that is not an own child, with
// its resource use, which is added to the CPU time of its origin (read
// before it ended; unknown when it never was). pid when reaped, with
// status set; 0 or -1 as waitpid without hanging gives them.
int reap_orphan_counted(int pid, int& status);

// Whether pid, started at start_time, is an own child of the caller (a task
// or daemon), not an adopted orphan.
bool is_own_child_process(int pid, unsigned long long start_time);

// Whether pid is recorded as an own child that has not been reaped: while
// it is listed among the caller's children it is still that process (an id
// is free for reuse only once its parent has reaped it, and own children
// are reaped through the record).
bool is_unreaped_own_child(int pid);

#endif
