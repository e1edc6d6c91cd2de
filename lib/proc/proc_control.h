// Starting, signalling, waiting for and killing processes and process trees.
#ifndef NUBRA_PROC_CONTROL_H
#define NUBRA_PROC_CONTROL_H

#include <signal.h>

#include <vector>

// true as soon as a no-hang waitpid succeeds for one of pids: a child of
// the caller that still runs or has just ended (the wait reaps it).
// Processes that are not the caller's children never count.
bool any_process_exists(std::vector<int>& pids);

// Sends SIGTERM to each of pids, then SIGCONT (a stopped process acts on
// SIGTERM only once continued); failures are ignored.
void kill_all(std::vector<int>& pids);

// child_pid 0: SIGTERM (then SIGCONT) to every descendant of the calling
// process, no wait. Otherwise ends the whole tree of child_pid: SIGTERM and
// SIGCONT to each of its processes (and to those it starts meanwhile), up
// to 10 seconds for all of them to end, then SIGTERM once more to those
// still there. Processes are signalled only while they are the ones that
// were seen (id and start time). Ended children of the caller in the tree
// are reaped.
void kill_descendants(int child_pid = 0);

// Ends one process tree only: pid and its descendants (daemons and other
// children of the caller are left alone); see end_process_tree
// (containment.h), which this calls without reaping other children than
// the caller's own (nubra_own_child) and, in a subreaper, its adopted
// orphans: an unrecorded child stays waitable for its owner.
// 0 when the tree ended within the checks; ERR_PROCESS_DIDNT_EXIT when
// final_signal had to be sent; ERR_INVALID_PARAMETER when pid <= 0.
int kill_process_tree(int pid, int max_checks = 10, int final_signal = SIGKILL);

// SIGCONT (resume) or SIGSTOP to every descendant of the calling process
// (identified by id and start time).
void suspend_or_resume_descendants(bool resume);

// The same signal to pid alone; the result of kill (0 or -1).
int suspend_or_resume_process(int pid, bool resume);

// Starts file (path as given) with argument vector argv (null-terminated;
// argc is its length) in dir when dir is not null, without a shell. When
// check is not 0, waits 3 s and fails when the child has already ended
// (reaping it). 0 and the child's id in pid; -1 when fork fails or the
// check saw the child end. The child exits with the error number when the
// change of directory or exec fails (exec failure printed with "execv").
int run_program(const char* dir, const char* file, int argc, char* const argv[],
                double check, int& pid);

// SIGKILL to pid; the result of kill (0 or -1).
int kill_program(int pid);
// SIGKILL to pid; 0, or errno when sending failed. exit_code is unused.
int kill_program(int pid, int exit_code);

// Waits (blocking, resumed after EINTR) for the child pid and returns the
// raw wait status; -1 when there is no such child.
int get_exit_status(int pid);

// false only when a null signal to pid fails with ESRCH.
bool process_exists(int pid);

// Takes the lock on "<dir>/lockfile", retrying once a second until timeout
// seconds have passed. The lock lives until the process ends. 0;
// ERR_ALREADY_RUNNING when another process holds it; ERR_OPEN_FAILED;
// ERR_BUFFER_OVERFLOW when the path does not fit 1024 bytes.
// Call from one thread only.
int wait_client_mutex(const char* dir, double timeout);

// Aborts the process.
[[noreturn]] void nubra_crash();

#endif
