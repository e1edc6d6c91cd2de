// The marks the wrapper puts into the environment of everything it starts
// (process_mark.h): the slot's, which finds what a previous instance of
// this slot left running, and each task's or daemon's origin, which gives
// an orphan back to its task (containment.h).
#ifndef NUBRA_WRAPPER_JOB_MARKS_H
#define NUBRA_WRAPPER_JOB_MARKS_H

#include <string>
#include <vector>

// The slot mark's value for the working directory (the slot), read once;
// "" when the directory cannot be read by stat.
const char* slot_mark();

// The origin mark's value for task or daemon number n (counted from 1):
// "task 3", "daemon 1".
std::string origin_mark_of(bool daemon, int n);

// env becomes base without its entries of the two marks' names, then
// "NUBRA_SLOT_MARK=<slot_mark()>" (left out when that is "") and, for a
// non-empty origin, "NUBRA_ORIGIN_MARK=<origin>".
void add_job_marks(const std::vector<std::string>& base, const std::string& origin,
                   std::vector<std::string>& env);

// Ends every process other than this one and its parent that carries this
// slot's mark: what a previous instance of the slot left running (after a
// SIGKILL of it, its double-forked helpers run on). SIGTERM and SIGCONT,
// up to max_wait seconds for them to end, then SIGKILL; each process by id
// and start time. Returns how many were found; 0 when the slot has no
// mark.
int end_processes_of_previous_instance(double max_wait);

#endif
