// The signal state a freshly started program expects.
#ifndef NUBRA_SIGNAL_DEFAULTS_H
#define NUBRA_SIGNAL_DEFAULTS_H

#include <sys/types.h>

// Sets every signal that can be changed back to its default action and
// empties the signal mask of the calling thread. Only async-signal-safe
// calls: meant for a new process between fork and exec, since ignored
// signals and the mask survive exec and would reach the program started.
void reset_signal_defaults();

// Calls fork_call (fork(), or a clone that returns as fork does) with every
// signal blocked in the calling thread, so that no signal is handled in the
// new process by a handler of the caller before it has called
// reset_signal_defaults(): one sent in that window stays pending and then
// takes its default action. The caller's mask is restored in the caller;
// the new process starts with every signal blocked. Returns what fork_call
// returns, with its errno on failure (-1).
pid_t fork_with_signals_held(pid_t (*fork_call)(void*), void* arg);

#endif
