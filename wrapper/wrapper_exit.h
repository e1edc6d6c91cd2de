// The ways the wrapper ends its own process. Every end of the wrapper goes
// through one of these (or through the runtime's own exits, which they call:
// nubra_finish, nubra_exit, and nubra_temporary_exit inside
// take_slot_lock_or_exit's wait for the lock). None returns; none relies on
// exit handlers, which do not run: the runtime's timer thread may still use
// the objects they would destroy. Streams are flushed first.
#ifndef NUBRA_WRAPPER_EXIT_H
#define NUBRA_WRAPPER_EXIT_H

// The job is done: the runtime's finish (nubra_finish) writes the finish
// marker when status is 0 and the final message, ends what the job left,
// releases the slot's lock and leaves with status.
[[noreturn]] void wrapper_exit_finished(int status);

// The job ends without being finished (no finish marker, no final message):
// the lines held since hold_early_messages are first copied out, then the
// job's processes are ended (end_all_descendants; the daemons may already
// run), and the runtime's exit (nubra_exit) releases the slot's lock once
// the runtime holds it. Works before the runtime is started and after.
[[noreturn]] void wrapper_exit_unfinished(int status);

// A fault that makes going on wrong (an input the wrapper cannot read, an
// output it cannot write, a task it cannot start): wrapper_exit_unfinished(1).
[[noreturn]] void wrapper_exit_failed();

#endif
