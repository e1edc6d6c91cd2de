// Log-line prefix and the wrapper's log file (its early lines held until
// the log opens).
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

// Ends the hold: the lines written since hold_early_messages are copied to
// the standard error the wrapper was started with (unless that is the log
// itself), which becomes standard error again. The wrapper's exits call it
// before they leave. Later calls, and calls without a hold, do nothing.
void release_held_messages();

#endif
