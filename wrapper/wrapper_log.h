// Log-line prefix and the plain exit of the job runner.
#ifndef NUBRA_WRAPPER_LOG_H
#define NUBRA_WRAPPER_LOG_H

// Returns the current log prefix ("%H:%M:%S (pid):") in a static buffer that
// the next call overwrites. Main thread only; never fails (the runtime's
// formatter puts its own failure text in the buffer).
const char* wrapper_msg_prefix();

// Ends the process with status without the runtime's finishing steps (no
// finish marker, no final message), once the job's processes have ended
// (end_all_descendants), through the runtime's exit (nubra_exit), so that
// the slot's lock file is released once the runtime holds it. Streams are
// flushed; exit handlers and static destructors do not run, since the
// runtime's timer thread may still be using the objects they would destroy.
[[noreturn]] void wrapper_plain_exit(int status);

#endif
