// A job's bound from inside one process: a group of its own made, limited
// and removed, or the per-user limit taken; a fork loop stops at the bound.
#include "job_bound.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// In a child: forks until refused (at most limit+20 times), each fork a
// process that sleeps until killed; exits with the number made (capped at
// 250) after killing them.
int fork_until_refused(int cap) {
    std::vector<pid_t> made;
    for (int i = 0; i < cap; i++) {
        pid_t p = fork();
        if (p == 0) {
            pause();
            _exit(0);
        }
        if (p < 0) break;
        made.push_back(p);
    }
    for (pid_t p : made) kill(p, SIGKILL);
    for (pid_t p : made) waitpid(p, nullptr, 0);
    return (int)made.size();
}

TEST(JobBound, AForkLoopStopsAtTheBound) {
    std::string text;
    std::string name = "nubra_job_bound_test_" + std::to_string(getpid());
    JOB_BOUND_MEANS means = job_bound_setup(20, 0, name, text);
    printf("means: %s\n", text.c_str());
    ASSERT_NE(means, BOUND_NONE);
    job_bound_before_fork();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        job_bound_child_apply(false);
        _exit(fork_until_refused(60));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    int made = WEXITSTATUS(status);
    printf("forks made under a bound of 20: %d\n", made);
    if (means == BOUND_RLIMIT && geteuid() == 0) {
        // Root passes the per-user limit outside a user namespace.
        EXPECT_EQ(made, 60);
    } else if (means == BOUND_RLIMIT) {
        // On top of what the user ran at the fork; other processes of the
        // user (tests beside this one) come and go meanwhile.
        EXPECT_GE(made, 1);
        EXPECT_LT(made, 60);
    } else {
        // The loop's own process is one of the 20.
        EXPECT_EQ(made, 19);
    }
    // The test's own process is not bound: it still forks.
    pid_t free_child = fork();
    if (free_child == 0) _exit(0);
    ASSERT_GT(free_child, 0);
    waitpid(free_child, nullptr, 0);
    job_bound_remove();
    if (means == BOUND_CGROUP_V1) {
        struct stat st;
        EXPECT_NE(stat(("/sys/fs/cgroup/pids/" + name).c_str(), &st), 0) << "group left behind";
    }
}

// As a user the host gives no control group (a uid of the test's own): the per-user limit, taken on
// top of what the user already runs.
TEST(JobBound, WithoutAGroupThePerUserLimitStopsTheLoop) {
    if (geteuid() != 0) GTEST_SKIP() << "not root: cannot become a user without control groups";
    pid_t user = fork();
    ASSERT_GE(user, 0);
    if (user == 0) {
        // A user of its own, which nothing else on the host runs as, so
        // that the count the bound is taken on stays still.
        uid_t uid = 50000 + (uid_t)(getpid() % 10000);
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(200);
        std::string text;
        if (job_bound_setup(20, 64LL << 20, "nubra_job_bound_test_nobody", text) != BOUND_RLIMIT) _exit(201);
        if (text.find("memory not bounded") == std::string::npos) _exit(202);
        job_bound_before_fork();
        pid_t loop = fork();
        if (loop == 0) {
            job_bound_child_apply(false);
            _exit(fork_until_refused(60));
        }
        int status = 0;
        if (loop < 0 || waitpid(loop, &status, 0) != loop || !WIFEXITED(status)) _exit(203);
        _exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(waitpid(user, &status, 0), user);
    ASSERT_TRUE(WIFEXITED(status));
    int made = WEXITSTATUS(status);
    printf("forks made by a user without control groups under a bound of 20: %d\n", made);
    ASSERT_LT(made, 200) << "set-up failed: " << made;
    EXPECT_EQ(made, 19);
}

TEST(JobBound, CountsTheUsersThreads) {
    EXPECT_GE(count_user_threads((unsigned)getuid()), 1);
    EXPECT_EQ(count_user_threads(4000000000u), 0);
}

}  // namespace
