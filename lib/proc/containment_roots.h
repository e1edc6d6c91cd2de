// The own children (tasks and daemons) as the fatal-signal path needs them:
// a fixed table of process ids that can be read in a signal handler.
#ifndef NUBRA_CONTAINMENT_ROOTS_H
#define NUBRA_CONTAINMENT_ROOTS_H

// Adds pid to the table; when the table is full it is left out (the
// subreaper's walk over its children still reaches it).
void record_root(int pid);

// Removes pid once it has been reaped (its id may then be reused).
void forget_root(int pid);

#endif
