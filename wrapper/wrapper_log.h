// Log-line prefix and the plain exit of the job runner.
#ifndef NUBRA_WRAPPER_LOG_H
#define NUBRA_WRAPPER_LOG_H

// Returns the current log prefix ("%H:%M:%S (pid):") in a static buffer that
// the next call overwrites. Main thread only; never fails (the runtime's
// formatter puts its own failure text in the buffer).
const char* wrapper_msg_prefix();

// Ends the process with status without any of the runtime's finishing
// steps (no finish marker), once the job's processes have ended
// (end_all_descendants). Streams are flushed; exit handlers and static
// destructors do not run, since the runtime's timer thread may still be
// using the objects they would destroy.
[[noreturn]] void wrapper_plain_exit(int status);

#endif
