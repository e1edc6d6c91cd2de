// The wrapper's driver: command line, start-up, and the once-a-second loop
// that runs the job's tasks one after another.
#ifndef NUBRA_WRAPPER_DRIVER_H
#define NUBRA_WRAPPER_DRIVER_H

#include <string>
#include <vector>

struct TASK;

extern double trickle_period;  // seconds; 0 = no trickle-up messages
extern double runtime;         // seconds the job has run unsuspended

// The whole wrapper; returns only in theory (every path ends the process),
// and with 0 after printing its usage for a lone --help or -h in a
// directory without job.xml.
int wrapper_main(int argc, char** argv);

// Reads --nthreads, --device and --trickle (value as atoi/atof read it);
// other arguments are skipped. An option without a value (last argument)
// is ignored with a log line.
// --isolate (argv[i] of that text, not the value of an option before it)
// turns confinement on.
void parse_wrapper_options(int argc, char** argv);

// Whether argv[index] is the wrapper's own --isolate: that word, and not
// the value of a --nthreads, --device or --trickle before it. Such a word
// is the wrapper's alone: never passed on to a task.
bool is_own_isolate_word(int argc, char** argv, int index);

// What append_cmdline_args adds to a command line: one space and the
// argument for each of the wrapper's arguments after the program name,
// in order, options and their values included, the own --isolate left out.
std::string appended_arguments(int argc, char** argv);

// Fills aid from init_data.xml in the working directory so that the job
// file's macros see the project directory and GPU device; without a
// readable file aid is the cleared record (no directory, device -1).
void read_early_init_data();

// Starts the daemons in list order; the first non-zero start result is
// returned at once (later daemons are not started), else 0.
int start_daemons(int argc, char** argv);

// Ends the daemons with the rest of the job and reaps them: SIGTERM (then
// SIGCONT) to every started daemon, then every descendant of the wrapper
// still running, daemons that ignore SIGTERM and what the tasks left, is
// ended (end_all_descendants: up to 10 s after SIGTERM, then SIGKILL).
// Each daemon is waited for and its pid cleared, so that no reused id is
// signalled again. stop_waiting, when not null, is asked every 0.1 s of
// that wait: true kills the rest at once.
void end_daemons_with_job(bool (*stop_waiting)() = nullptr);

// When an ending signal (ending_signals.h) has been caught: one log line
// naming it, the task (when not null) and the daemons ended, and the
// process ends with the signal's exit status, the slot's lock released.
// Otherwise nothing.
void end_job_on_signal(TASK* task);

// Acts on an ending signal as end_job_on_signal does, then on the client's
// requests for the current task: a lost client, quit or abort end the task
// and the daemons and END THE PROCESS with 0 (wrapper_exit_unfinished);
// suspend stops and resume continues the task (only on a change).
void follow_client_or_exit(TASK& task);

// Sends the "cpu_time" trickle-up message once runtime has advanced by
// trickle_period since the last one.
void check_trickle_period();

// A task's wait status in words: "exit code 3", "killed by signal 11
// (SIGSEGV)", "stopped by signal 19 (SIGSTOP)".
std::string describe_wait_status(int status);

// A task's weight as the job's fraction counts it: a weight that is not a
// number, infinite or negative counts as 0, so that no status message
// carries a fraction that is not a number.
double usable_weight(double weight);

// The sum of the usable weights of the tasks; 0 when it is not finite
// (then, as for an all-zero sum, the fraction stays 0).
double total_weight_of(const std::vector<TASK>& tasks);

// usable_weight(weight) / total_weight, the share of the job's fraction done
// that weight stands for; 0 when total_weight is 0 or not finite.
double weight_share(double weight, double total_weight);

#endif
