// The signal state a freshly started program expects.
#ifndef NUBRA_SIGNAL_DEFAULTS_H
#define NUBRA_SIGNAL_DEFAULTS_H

// Sets every signal that can be changed back to its default action and
// empties the signal mask of the calling thread. Only async-signal-safe
// calls: meant for a new process between fork and exec, since ignored
// signals and the mask survive exec and would reach the program started.
void reset_signal_defaults();

#endif
