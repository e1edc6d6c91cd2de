// Log-line prefix, the wrapper's log file and the plain exit of the job
// runner.
#ifndef NUBRA_WRAPPER_LOG_H
#define NUBRA_WRAPPER_LOG_H

// Returns the current log prefix ("%H:%M:%S (pid):") in a static buffer that
// the next call overwrites. Main thread only; never fails (the runtime's
// formatter puts its own failure text in the buffer).
const char* wrapper_msg_prefix();

// From now until open_wrapper_log, what the process writes to standard
// error (its own lines, the XML reader's, the archive layer's) goes
// straight into the log, stderr.txt, so that it is kept even when the
// wrapper ends or crashes before the runtime would open the log. Called
// first thing by the wrapper, before the job file is read. When the log
// cannot be opened, standard error is left as it is.
void hold_early_messages();

// "stderr.txt" when hold_early_messages created the log (it was not in the
// slot before), else "". The first listing of the slot leaves it out: it
// holds what the wrapper made before its log would have opened, not
// anything the job brought.
const char* log_made_by_hold();

// Copies the lines written since hold_early_messages to the standard error
// the wrapper was started with (unless that is the log itself), then opens
// the log as the runtime would (diagnostics with its default flags:
// standard error appended to stderr.txt). The runtime, started later, finds
// diagnostics set up and keeps them. Later calls do nothing.
void open_wrapper_log();

// Ends the process with status without the runtime's finishing steps (no
// finish marker, no final message). Lines held since hold_early_messages
// are first copied out as open_wrapper_log does; then the job's processes
// are ended (end_all_descendants) and the process leaves through the
// runtime's exit (nubra_exit), so that the slot's lock file is released
// once the runtime holds it. Streams are flushed; exit handlers and static
// destructors do not run, since the runtime's timer thread may still be
// using the objects they would destroy.
[[noreturn]] void wrapper_plain_exit(int status);

#endif
