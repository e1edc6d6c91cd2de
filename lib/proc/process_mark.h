// Finding a job's processes by a mark in their environment, never by name.
//
// A mark is one "NAME=VALUE" entry that a starter puts into the environment
// of every process it starts; children inherit it unless they rewrite their
// environment. It is read back from /proc/PID/environ, which the kernel
// lets only the process's own user (or root) read, so a mark found there is
// the environment the process was started with.
//
// Three marks are used:
//   NUBRA_SLOT_MARK  set by the wrapper on everything it starts; the value
//                    names the slot directory by device and inode, so a
//                    process of another slot never matches.
//   NUBRA_SIM_MARK   set by the client simulator on each wrapper it starts
//                    (one value per simulator run).
//   NUBRA_ORIGIN_MARK set by the wrapper on everything it starts: which task
//                    or daemon of this wrapper the process came from ("task
//                    2", "daemon 1"), so that an orphan that reaches the
//                    wrapper can be given back to its task (containment.h).
#ifndef NUBRA_PROCESS_MARK_H
#define NUBRA_PROCESS_MARK_H

#include <cstddef>
#include <string>
#include <vector>

#define NUBRA_SLOT_MARK_VAR "NUBRA_SLOT_MARK"
#define NUBRA_SIM_MARK_VAR "NUBRA_SIM_MARK"
#define NUBRA_ORIGIN_MARK_VAR "NUBRA_ORIGIN_MARK"

// Writes the slot mark's value for directory dir ("DEV:INODE", decimal)
// into out (len bytes, terminated). 0; ERR_FILE_MISSING when dir cannot be read
// by stat; ERR_BUFFER_OVERFLOW when len is too small (out is then "").
int slot_mark_value(const char* dir, char* out, size_t len);

// Whether the first entry for name in process pid's environment is exactly
// "name=value".
// False when the process has gone, its environment cannot be read (another
// user's, a zombie's) or holds no such entry.
bool process_has_mark(int pid, const char* name, const char* value);

// Copies the value of process pid's environment entry "name=..." into out
// (len bytes, terminated). true when found; false when the process has
// gone, its environment cannot be read, holds no such entry, or the value
// does not fit (out is then "").
bool process_mark_value(int pid, const char* name, char* out, size_t len);

// pids becomes the ids of every process other than the caller whose
// environment holds "name=value", in increasing order. Processes that
// vanish while the table is read are skipped. 0; ERR_OPENDIR_FAILED when /proc
// cannot be read (pids is then empty).
int processes_with_mark(const char* name, const char* value, std::vector<int>& pids);

#endif
