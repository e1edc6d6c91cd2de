// Keeping a job's processes together: the caller as child subreaper, the
// children it started itself, the orphans it adopted, and signals that reach
// only the process they were meant for (process id and start time).
//
// A task may double-fork (its grandchild is then reparented away from the
// task). With the caller a child subreaper such processes are reparented to
// the caller instead of to init, so they stay among its descendants; they
// are "adopted orphans". Adopted orphans are counted and ended with the
// task whose tree they left.
#ifndef NUBRA_CONTAINMENT_H
#define NUBRA_CONTAINMENT_H

#include <vector>

// Makes the calling process a child subreaper (PR_SET_CHILD_SUBREAPER).
// 0; ERR_SYSCALL_NOT_IMPLEMENTED when the system has no such setting.
int nubra_become_subreaper();

// Whether the calling process is a child subreaper.
bool nubra_is_subreaper();

// Records pid, just forked by the caller, as a child of its own: a task
// (waited for by its owner) or a daemon (never waited for). The orphan
// reaper never reaps it and it is never taken for an adopted orphan.
// Call it right after fork, on the thread that forks and reaps.
void nubra_own_child(int pid);

// Reaps the caller's ended children that are not its own (see
// nubra_own_child): adopted orphans that ended. Returns how many.
int reap_orphans();

// orphans becomes the adopted orphans that belong with the tree of pid:
// children of the caller, not its own, that started no earlier than pid.
// (Adopted orphans carry no trace of their old parent; an orphan of a
// daemon that started after pid is counted with pid's tree too.) Empty
// when pid does not run or the caller is not a subreaper.
void get_adopted_orphans(int pid, std::vector<int>& orphans);

// Sends sig to pid only while pid is still the process that started at
// start_time (clock ticks since boot, field 22 of /proc/PID/stat); a
// number reused by another program is never signalled. 0 when sent; -1
// when that process is gone or the signal could not be sent.
int signal_process(int pid, unsigned long long start_time, int sig);

// CPU seconds of pid's tree and of the orphans that left it (see
// get_adopted_orphans) with their own descendants; 0 when pid does not run.
double task_tree_cpu_time(int pid);

// Ends pid's tree, the orphans that left it included: SIGTERM to pid, then
// SIGCONT to every process of the tree (a stopped process acts on SIGTERM
// only once continued); then for up to max_checks seconds (looking every
// 10 ms) waits for every process of the tree to end; whatever is still there
// then gets SIGKILL, as do processes the tree started meanwhile, and the
// call waits (up to a few seconds) until they have ended. Processes are
// identified by id and start time. Adopted orphans that ended are reaped;
// pid itself is not (it stays waitable for its owner).
// 0 when the tree ended within the checks; ERR_PROCESS_DIDNT_EXIT when
// SIGKILL was needed; ERR_INVALID_PARAMETER when pid <= 0.
int kill_task_tree(int pid, int max_checks = 10);

// Ends every descendant of the calling process: SIGTERM and SIGCONT to
// each, up to max_wait seconds for them to end (looked at every 0.1 s),
// then SIGKILL to the rest and to any started meanwhile, until none is
// left. Ended adopted orphans are reaped; own children are not.
// 0 when SIGTERM sufficed; ERR_PROCESS_DIDNT_EXIT when SIGKILL was needed.
int end_all_descendants(double max_wait = 10);

// The kill shared by kill_task_tree and kill_process_tree (proc_control.h):
// with_orphans adds the adopted orphans; a final_signal other than SIGKILL
// is sent once (with SIGCONT) and not waited for.
int end_process_tree(int pid, int max_checks, int final_signal, bool with_orphans);

#endif
