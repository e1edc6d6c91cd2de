// While one thread writes a fatal-signal report, no other thread of the
// process may act: the others are parked for good (the report ends the
// process). Everything here is async-signal-safe.
#ifndef NUBRA_THREAD_PARKING_H
#define NUBRA_THREAD_PARKING_H

// Makes the calling thread the one that reports. Returns at once for the
// first caller (and for that thread again); any other thread that calls
// afterwards is parked and never returns.
void claim_fatal_report();

// Parks every other thread of the process: each is sent a signal of its
// own whose handler blocks all signals and waits until the process ends.
// Returns once the signalled threads have parked, or after one second when
// some cannot be reached (a thread that blocks the signal).
void park_other_threads();

#endif
