// Helpers for tests that must run in a child process (they redirect the
// standard streams, install signal handlers or die): a private temporary
// directory, a bounded wait, and file reading.
#ifndef NUBRA_TESTS_DIAG_TEST_SUPPORT_H
#define NUBRA_TESTS_DIAG_TEST_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_test_support.h"

namespace diag_test {

// A fresh directory under the system's temporary directory, removed with
// its files when the object goes.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir(nullptr, "nubra_diag") {}
    std::string file(const std::string& name) const { return *this / name; }
};

using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

// Result of a child: its exit status, or 1000 + the signal that ended it,
// or -1 when it had to be killed after the time limit.
inline int wait_bounded(pid_t pid, int limit_seconds) {
    int status = test_support::wait_child(pid, limit_seconds);
    if (status == -1) return -1;
    if (status == -2) return -3;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
    return -2;
}

// Runs body() in a forked child inside dir; the child ends with body's
// result. Failure notes written with note_failure land in dir/failures.txt.
template <class Body>
int run_in_child(const std::string& dir, Body body, int limit_seconds = 60) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -4;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(100);
        int rc = body();
        fflush(stdout);
        _exit(rc);
    }
    return wait_bounded(pid, limit_seconds);
}

inline void note_failure(const char* what, int line) {
    FILE* f = fopen("failures.txt", "a");
    if (f == nullptr) return;
    fprintf(f, "line %d: %s\n", line, what);
    fclose(f);
}

}  // namespace diag_test

// Inside a child body: record a failed condition and return 1.
#define CHILD_CHECK(cond)                                   \
    do {                                                    \
        if (!(cond)) {                                      \
            diag_test::note_failure(#cond, __LINE__);       \
            return 1;                                       \
        }                                                   \
    } while (0)

#endif
