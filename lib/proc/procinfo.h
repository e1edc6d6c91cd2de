// Snapshots of the process table and what is derived from them: the CPU
// time of a process tree and the list of a process's descendants.
//
// On Linux a snapshot is read from /proc (one stat file per process) rather
// than from the process-status command; the figures are those the command
// would give: CPU time = user + system seconds, sizes in bytes.
#ifndef NUBRA_PROCINFO_H
#define NUBRA_PROCINFO_H

#include <map>
#include <vector>

// A process as it was seen: its id with its start time (clock ticks since
// boot, field 22 of /proc/PID/stat) tells it from a later process that
// reused the id.
struct PROCESS_ID {
    int pid;
    unsigned long long start_time;
};

// One process of a snapshot.
struct PROCINFO {
    int pid;
    int parent_pid;
    double virtual_size;            // bytes
    double resident_size;           // bytes
    double resident_size_smoothed;  // not computed; 0
    unsigned long page_faults;      // major faults
    double user_cpu_time;           // user + system seconds, all of it here
    double kernel_cpu_time;         // 0 in a snapshot; summed like user time
    bool is_framework_process;      // ours: self, "nubra" in the name, or counted
    bool low_priority;              // scheduling priority below 13 (nice 19)
    char command_name[256];         // executable name, at most 255 bytes; whole
                                    // even where the kernel keeps only 15
    bool visited;                   // set once a traversal counted it
    double fault_rate;              // not computed; 0
    std::vector<int> child_pids;    // ascending ids
    // Start time in clock ticks since boot (field 22 of /proc/PID/stat):
    // with pid, it tells a process from a later one that reused its id.
    unsigned long long start_time;
    // State letter of /proc/PID/stat: R, S, D, T (stopped), Z (ended, not
    // yet reaped), ...
    char state;

    PROCINFO() { clear(); }
    // Zeroes every figure and flag, empties command_name and child_pids.
    void clear();
};

// Process id -> PROCINFO, ascending ids.
typedef std::map<int, PROCINFO> PROCESS_TABLE;

// Fills table (expected empty) with a snapshot of every process of the host
// and links children to parents. Processes that vanish while the table is
// read are left out. 0; ERR_FOPEN_FAILED when the process list cannot be
// opened.
int procinfo_setup(PROCESS_TABLE& table);

// Fills table with root_pid and its descendants only, as far as the kernel
// can list a process's children; falls back to procinfo_setup when it
// cannot. Same results and codes as procinfo_setup for everything the tree
// queries use (the tree of root_pid is the same in both tables).
int procinfo_setup_subtree(PROCESS_TABLE& table, int root_pid);

// The same for several roots at once (roots that do not run are skipped).
// A process is taken into the table only while its parent is still the one
// that listed it, so that an id reused meanwhile never joins a tree.
int procinfo_setup_subtrees(PROCESS_TABLE& table, const std::vector<int>& roots);

// pids becomes the ids of pid's children (ended ones not yet reaped
// included), ascending. Empty when pid does not run.
void get_children(int pid, std::vector<int>& pids);

// Reads one process into p (cleared first; child_pids stays empty).
// false when the process does not exist (any more) or its status cannot be
// read. is_framework_process is set for the calling process and for names
// holding "nubra" in any case.
bool procinfo_read(int pid, PROCINFO& p);

// Appends each entry's id to its parent's child_pids, in ascending id order.
void find_children(PROCESS_TABLE& table);

// Accumulates into totals (whose pid names the main process) the figures of
// that process, of other_pids (may be null) and of all their descendants,
// marking them visited and the framework's. Named processes add their sizes;
// descendants raise the sizes to their own when larger. Processes whose
// command name equals graphics_exec_file (may be null) are marked the
// framework's without being counted.
void procinfo_app(PROCINFO& totals, std::vector<int>* other_pids,
                  PROCESS_TABLE& table, char* graphics_exec_file);

// The recursive part of procinfo_app: adds the CPU times of parent's
// unvisited descendants and raises the sizes; stops at a visited child.
void add_child_totals(PROCINFO& totals, PROCESS_TABLE& table, PROCINFO& parent);

// Clears totals and sums the figures of every process that is neither the
// framework's nor of low priority (nor a VBoxSVC/VBoxXPCOMIPCD).
void procinfo_non_nubra(PROCINFO& totals, PROCESS_TABLE& table);

// CPU seconds used so far by pid and all its descendants; 0 when no
// snapshot can be taken or pid is not running.
double process_tree_cpu_time(int pid);

// pids becomes every descendant of pid, depth first: each child followed
// by its own descendants, children in ascending id order. Empty when no
// snapshot can be taken.
void get_descendants(int pid, std::vector<int>& pids);

// The same walk over a table already taken.
void get_descendants_in(PROCESS_TABLE& table, int pid, std::vector<int>& pids);

#endif
