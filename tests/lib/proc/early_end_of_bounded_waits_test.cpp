// Waits that are bounded by a number of checks or a retry period end as
// soon as their condition holds: a kill of a child that obeys SIGTERM does
// not sit out its ten one-second checks, and deleting a file that is not
// there does not enter the five-second retry. The bounds below lie well
// inside those periods, so they tell "ended at the first look" from "ran the
// whole wait" without timing anything finer.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common_test_support.h"
#include "filesys.h"
#include "proc_control.h"

namespace {

using test_support::monotonic_seconds;

// A child that waits for signals; SIGTERM ends it (default action).
pid_t start_waiting_child() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

// Reaps the child if it is still ours; SIGKILL first when it still runs.
void reap_child(pid_t pid) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

// Half of the ten checks: a kill that waited for all of them is caught.
const double WELL_WITHIN_TEN_CHECKS = 5.0;

TEST(EarlyEndOfBoundedWaits, KillOfChildThatObeysTermReturnsAtOnce) {
    struct {
        const char* name;
        void (*kill)(int pid);
    } forms[] = {
        {"kill_descendants", [](int pid) { kill_descendants(pid); }},
        {"kill_process_tree", [](int pid) { EXPECT_EQ(0, kill_process_tree(pid)); }},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        pid_t child = start_waiting_child();
        ASSERT_GT(child, 0);
        double start = monotonic_seconds();
        form.kill(child);
        double took = monotonic_seconds() - start;
        EXPECT_LT(took, WELL_WITHIN_TEN_CHECKS);
        // The child really ended (kill_descendants has reaped it already).
        int status = 0;
        pid_t r = waitpid(child, &status, 0);
        if (r == child) {
            EXPECT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(SIGTERM, WTERMSIG(status));
        } else {
            EXPECT_EQ(ECHILD, errno);
        }
        reap_child(child);
    }
}

TEST(EarlyEndOfBoundedWaits, DeletingAMissingFileIsSuccessWithoutRetrying) {
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string missing = dir / "never_written";
    double start = monotonic_seconds();
    EXPECT_EQ(0, nubra_delete_file(missing.c_str()));
    // The retry lasts five seconds; one look takes no noticeable time.
    EXPECT_LT(monotonic_seconds() - start, 2.5);
}

}  // namespace
