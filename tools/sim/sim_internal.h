// What the files of the client simulator share among themselves and show
// no one else: the lock between laying out files and forking, the clock,
// and the path helpers.
#ifndef NUBRA_SIM_INTERNAL_H
#define NUBRA_SIM_INTERNAL_H

#include <shared_mutex>
#include <string>
#include <vector>

namespace sim_internal {

// Several simulators may run in one process (the load test runs 64). A
// process forked while another thread has a job file open for writing
// holds that descriptor until its own exec, and the system refuses to run
// a file open for writing: laying out files (shared) and forking a wrapper
// (exclusive) therefore never overlap.
extern std::shared_mutex fork_lock;

// Sleeps s seconds, going on after a signal.
void sleep_seconds(double s);

// A value no other simulator run on this host shares: process id, a
// counter for the runs within this process, and the start time.
std::string new_sim_mark();

// The names in dir but "." and "..", sorted; none when it can't be read.
std::vector<std::string> list_dir(const std::string& dir);
// p with its links resolved; p itself when that fails.
std::string absolute(const std::string& p);
// path made absolute against the working directory, without resolving
// links: the wrapper is started from inside the slot, where a relative
// path names something else.
std::string from_cwd(const std::string& path);
// The program execvp would start for word: word itself when it holds a
// '/', else the first executable of that name in PATH; "" when none.
std::string find_program(const std::string& word);
// Makes dir and the directories above it that are missing (mode 0755).
// Returns 0, or -1 with error set when a part can't be made or dir is no
// directory.
int make_dir_with_parents(const std::string& dir, std::string& error);
// The nubra_wrapper that sits beside this program.
std::string wrapper_beside_self();

// Whether name is one of the files the client and the wrapper keep in the
// slot (never a job's output).
bool is_framework_file(const std::string& name);

}  // namespace sim_internal

#endif
