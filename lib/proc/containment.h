// Keeping a job's processes together: which tree a process belongs to,
// ending whole trees promptly, and ending everything on every way out.
//
// Membership rule: a process belongs to the tree of the task or daemon it
// came from, as the kernel's parent links record it. Each task and daemon
// process is made a child subreaper before its program starts
// (nubra_contain_new_process), so whatever double-forks out of its tree
// (with or without setsid) is reparented to that task or daemon, not to
// the wrapper: it stays in that tree, is counted and ended with it. A
// process reaches the wrapper (an "adopted orphan", the wrapper being a
// subreaper too) only once the task or daemon above it has ended; its
// origin can then no longer be told apart, so it is never counted with or
// ended with a running task. Adopted orphans are ended with the job.
//
// Trade-off of the rule: a task program that never waits for children it
// did not start leaves the ended ones of its tree as zombies under itself
// until it ends (they hold a process id each, nothing else).
#ifndef NUBRA_CONTAINMENT_H
#define NUBRA_CONTAINMENT_H

#include <vector>

// Makes the calling process a child subreaper (PR_SET_CHILD_SUBREAPER).
// 0; ERR_SYSCALL_NOT_IMPLEMENTED when the system has no such setting.
int nubra_become_subreaper();

// Whether the calling process is a child subreaper.
bool nubra_is_subreaper();

// Run in a new task or daemon process between fork and exec (system calls
// only): the process gets SIGKILL when the process that forked it ends
// (parent-death signal; it survives exec), and becomes a child subreaper
// so that its own orphans stay in its tree (the setting survives exec).
// parent_pid is the forking process's id as read before the fork. -1 when
// that process has already gone (the signal would never come): the caller
// must then end at once. 0 otherwise, the subreaper setting being best
// effort on kernels without it.
int nubra_contain_new_process(int parent_pid);

// Records pid, just forked by the caller, as a child of its own: a task
// (waited for by its owner) or a daemon (never waited for). It is never
// taken for an adopted orphan, and is ended by end_job_processes_now.
// Call it right after fork, on the thread that forks and reaps.
void nubra_own_child(int pid);

// waitpid(pid, WNOHANG) for a child of the caller, that also knows the
// statuses of own children reaped by the kills below while they waited.
// pid with status set when it has ended; 0 while it runs; -1 when it is
// not (or no longer) a child of the caller.
int wait_own_child(int pid, int& status);

// Reaps the caller's ended children that are not its own (see
// nubra_own_child): adopted orphans that ended. Returns how many.
int reap_orphans();

// orphans becomes the caller's adopted orphans: children that are not its
// own. Empty when the caller is not a subreaper. By the membership rule
// none of them belongs to a running task.
void get_adopted_orphans(std::vector<int>& orphans);

// Sends sig to pid only while pid is still the process that started at
// start_time (clock ticks since boot, field 22 of /proc/PID/stat); a
// number reused by another program is never signalled. 0 when sent; -1
// when that process is gone or the signal could not be sent.
int signal_process(int pid, unsigned long long start_time, int sig);

// Ends every descendant of the calling process: SIGTERM and SIGCONT to
// each, up to max_wait seconds for them to end (looked at every 10 ms;
// processes started meanwhile get SIGTERM too), then SIGKILL to the rest
// and to any started meanwhile, until none is left. Ended children are
// reaped while it waits (statuses of own ones kept for wait_own_child).
// 0 when SIGTERM sufficed; ERR_PROCESS_DIDNT_EXIT when SIGKILL was needed.
int end_all_descendants(double max_wait = 10);

// Ends pid's tree: SIGTERM, then SIGCONT (a stopped process acts on
// SIGTERM only once continued), to every process of the tree; processes
// the tree starts meanwhile get them too. Waits up to max_checks seconds
// (looking every 10 ms) for all of them to end, reaping those that are the
// caller's children: own children (statuses kept for wait_own_child),
// adopted orphans of a subreaper, and, with reap_any_child, any other.
// Still running after that: final_signal to each; with SIGKILL repeated
// until none is left (bounded), otherwise sent once with SIGCONT.
// Processes are identified by id and start time. 0 when the tree ended
// within the checks; ERR_PROCESS_DIDNT_EXIT when final_signal had to be
// sent; ERR_INVALID_PARAMETER when pid <= 0.
int end_process_tree(int pid, int max_checks, int final_signal, bool reap_any_child);

// For the fatal-signal path, safe in a signal handler: SIGKILL to the own
// children still recorded (tasks and daemons) and, in a subreaper, to
// every descendant, reaping them, until none is left (bounded to about a
// second). Processes of a task or daemon are reached as their parents end
// and they are reparented to the caller.
void end_job_processes_now();

#endif
