// Log-line prefix, the wrapper's log file and the plain exit of the job
// runner.
#ifndef NUBRA_WRAPPER_LOG_H
#define NUBRA_WRAPPER_LOG_H

// Returns the current log prefix ("%H:%M:%S (pid):") in a static buffer that
// the next call overwrites. Main thread only; never fails (the runtime's
// formatter puts its own failure text in the buffer).
const char* wrapper_msg_prefix();

// From now until open_wrapper_log, whatever the process writes to standard
// error (its own lines, the XML reader's, the archive layer's) is held back
// in memory, at most EARLY_MESSAGE_LIMIT bytes, instead of going out at
// once. Called first thing by the wrapper, before the job file is read.
// When memory for it cannot be had, standard error is left as it is.
void hold_early_messages();

// Bytes of early messages kept; later ones are dropped with a note. Memory
// is taken only as lines are written; this leaves room for the lines about
// a job file with some 100,000 stray elements.
constexpr long EARLY_MESSAGE_LIMIT = 16L << 20;

// Opens the wrapper's log as the runtime would (diagnostics with its
// default flags: standard error appended to stderr.txt), then writes the
// held messages to the standard error the wrapper was started with and
// appends them to the log. The runtime, started later, finds diagnostics
// set up and keeps them. Later calls do nothing.
void open_wrapper_log();

// Ends the process with status without any of the runtime's finishing
// steps (no finish marker). Held messages are first put into the log
// (open_wrapper_log). Streams are flushed; exit handlers and static
// destructors do not run, since the runtime's timer thread may still be
// using the objects they would destroy.
[[noreturn]] void wrapper_plain_exit(int status);

#endif
