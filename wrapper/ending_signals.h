// Signals that end the wrapper the way a quit does: SIGTERM, SIGHUP, SIGINT
// and SIGQUIT. Their handler only notes the signal; the driver carries it
// out at its next look (every 0.1 s while a task runs), ending the job's
// processes and releasing the slot's lock before the process ends.
#ifndef NUBRA_WRAPPER_ENDING_SIGNALS_H
#define NUBRA_WRAPPER_ENDING_SIGNALS_H

// The wrapper's exit status after an ending signal: 128 + the signal's
// number, as a shell reports a program a signal ended (SIGHUP 129, SIGINT
// 130, SIGQUIT 131, SIGTERM 143).
int ending_signal_exit_status(int sig);

// Catches each of the four signals that was not ignored when the wrapper
// started (one ignored then stays ignored, as its starter asked). 0; -1
// when a handler could not be installed (the others still are).
int catch_ending_signals();

// The first ending signal caught so far; 0 when none.
int ending_signal();

// While on, an ending signal ends the process at once in its handler,
// with one line on standard error (after the log's time and pid, as every
// line of the log) and the exit status above: for waits in
// which the wrapper holds nothing (no lock, no process started), such as
// the wait for the slot's lock. When turned on with a signal already
// caught, the process ends there too.
void end_at_once_on_signal(bool on);

#endif
