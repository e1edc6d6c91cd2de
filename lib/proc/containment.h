// Keeping a job's processes together: which task or daemon a process
// belongs to, ending whole trees promptly, and ending everything on every
// way out.
//
// Membership rule: a process belongs to the task or daemon it came from.
// Tasks and daemons are not made child subreapers, so that their own waits
// see only their own children; the wrapper is one. A process belongs to a
// task or daemon while it is in that one's tree by the kernel's parent
// links; whatever double-forks out of the tree (with or without setsid) is
// reparented to the wrapper (an "adopted orphan"), where the origin mark
// in its environment (NUBRA_ORIGIN_MARK, process_mark.h, set by the
// wrapper on every task and daemon and inherited by their descendants)
// names where it came from. It is read from /proc/PID/environ while the
// orphan runs (a zombie's environment is gone). An orphan bearing a
// running task's mark, and its own tree, is counted, suspended and ended
// with that task; an orphan without a readable mark (its environment
// rewritten, or it ended before it was looked at), or with the mark of a
// daemon or of a task that has ended, is never a running task's. Every
// adopted orphan is ended with the job.
//
// Trade-off of the rule: a program that clears its environment escapes
// its task's count and kill (never the end of the job); a short helper
// that ends before the wrapper's next look (0.1 s) has its CPU time left
// out of its task's.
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
// (parent-death signal; it survives exec). It is not made a subreaper: its
// orphans go to the wrapper (membership rule above). parent_pid is the
// forking process's id as read before the fork. -1 when that process has
// already gone (the signal would never come): the caller must then end at
// once. 0 otherwise.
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
// own. Empty when the caller is not a subreaper.
void get_adopted_orphans(std::vector<int>& orphans);

// Reads the origin mark of each running adopted orphan not seen before and
// keeps it until the orphan is reaped. Called at each of the wrapper's
// looks, so that a helper is known by its origin before it ends.
void note_adopted_orphans();

// The look between those scans, for the wrapper's 0.1 s clock: one read of
// the main thread's children file (where adopted orphans arrive); only an
// id that list did not hold at the last look is read and noted as above.
// Without that file, the whole of note_adopted_orphans.
void note_new_adopted_orphans();

// pids becomes the running adopted orphans whose origin mark is origin
// (noted first). Empty for a null or empty origin.
void adopted_orphans_of(const char* origin, std::vector<int>& pids);

// CPU seconds (user; with_system, user and system) of the adopted orphans
// reaped so far whose origin was origin; null origin: of every one reaped.
double reaped_orphans_cpu(const char* origin, bool with_system);

// The CPU time (user and system) of a running task: its own tree's, that
// of the adopted orphans bearing origin and their trees, and that of those
// of them already reaped.
double task_processes_cpu_time(int pid, const char* origin);

// end_process_tree for pid's tree and, in the same kill, every adopted
// orphan bearing origin with its tree (listed afresh while the kill waits,
// so that one that double-forks meanwhile is ended too). Results as for
// end_process_tree; a null or empty origin adds nothing.
int end_task_processes(int pid, const char* origin, int max_checks, int final_signal);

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
// stop_waiting, when not null, is asked every 0.1 s of the wait while some
// still run: true sends SIGKILL to the rest at once.
int end_all_descendants(double max_wait = 10, bool (*stop_waiting)() = nullptr);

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

// Ends the processes pids (not necessarily children of the caller) and
// their trees as end_all_descendants ends the caller's: SIGTERM and
// SIGCONT, up to max_wait seconds, then SIGKILL until none is left; each
// by id and start time, as read when it is called. 0 when SIGTERM
// sufficed; ERR_PROCESS_DIDNT_EXIT when SIGKILL was needed.
int end_processes(const std::vector<int>& pids, double max_wait);

// For the fatal-signal path, safe in a signal handler: SIGKILL to the own
// children still recorded (tasks and daemons) and, in a subreaper, to
// every descendant, reaping them, until none is left (bounded to about a
// second). Processes of a task or daemon are reached as their parents end
// and they are reparented to the caller.
void end_job_processes_now();

#endif
