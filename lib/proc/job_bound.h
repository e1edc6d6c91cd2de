// A bound on what one job takes of the host: its processes (threads count
// as the kernel counts them) and, when asked, its memory. Applied through
// control groups of the job's own where the host gives the wrapper some (a
// delegated cgroup2 subtree with the controllers, or cgroup v1 hierarchies
// as root), otherwise through the per-user process limit of the task.
//
// The wrapper makes, limits and removes only the groups it made for its
// own job; it never moves or limits any other process. Functions marked
// "child" make system calls only (they run between fork and exec).
#ifndef NUBRA_JOB_BOUND_H
#define NUBRA_JOB_BOUND_H

#include <string>

// Processes a job may have when nothing else is said: more than any
// science program starts, far fewer than a host's process table holds.
const long JOB_BOUND_DEFAULT_PROCESSES = 4096;

enum JOB_BOUND_MEANS {
    BOUND_NONE,       // nothing applied (not set up, or the host allows no means)
    BOUND_CGROUP_V2,  // a cgroup2 group of the job's own
    BOUND_CGROUP_V1,  // cgroup v1 groups (pids, memory) of the job's own
    BOUND_RLIMIT,     // RLIMIT_NPROC of the task; memory not bounded
};

// Sets the bound up once for the job: max_processes (>= 1) and
// max_memory_bytes (0: none). name: the job's groups' name, the same for
// every instance of one slot, so that a restart reuses (or removes) what
// a killed instance left. The means applied, and in log_text one line on
// the bound and the means.
JOB_BOUND_MEANS job_bound_setup(long max_processes, long long max_memory_bytes,
                                const std::string& name, std::string& log_text);

// Before each fork of a task: the per-user limit's base, the threads the
// wrapper's user runs now (read from /proc).
void job_bound_before_fork();

// Child, first thing: joins the job's groups, or sets RLIMIT_NPROC
// (in_user_namespace: the child is in a new user namespace, where the
// kernel counts only the job's own processes against it). Never fails the
// start: a refusal is written to descriptor 2 and the limit set instead.
void job_bound_child_apply(bool in_user_namespace);

// Whether the kernel ended a process of the job for its memory since the
// last call (the memory group's count of such kills rose).
bool job_bound_memory_exceeded();

// The memory bound in bytes; 0 when none is applied.
long long job_bound_memory_bytes();

// Removes the job's groups once their processes have gone (waits up to
// half a second for the last ones to be freed). Safe to call when none.
void job_bound_remove();

// The number of tasks (threads) whose real user is uid, read from /proc.
long count_user_threads(unsigned uid);

#endif
