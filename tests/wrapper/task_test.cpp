// TASK operations on processes the test starts itself.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "job_file.h"
#include "slot_support.h"

namespace {

// A child that sleeps until killed.
int start_sleeper() {
    int pid = fork();
    if (pid == 0) {
        execl("/bin/sleep", "sleep", "100", (char*)nullptr);
        // Reached when execl fails. _exit skips the exit handlers and the stdio buffers that the
        // child copied from the test program.
        _exit(127);
    }
    // The caller has to kill and reap the child. A failed fork gives -1, which the tests must
    // catch before any kill, since kill with -1 signals every process the user may signal.
    return pid;
}

TEST(TaskTest, EnvironmentVectorHoldsTheFirstEntries) {
    TASK task;
    task.setenv_list = {"A=1", "B=2", "C=3"};
    char** env = nullptr;
    // The limit is below the list's length, so C=3 is left out. The result counts the entries
    // without the closing null that exec needs.
    EXPECT_EQ(task.set_up_env_vars(&env, 2), 2);
    ASSERT_NE(env, nullptr);
    EXPECT_STREQ(env[0], "A=1");
    EXPECT_STREQ(env[1], "B=2");
    EXPECT_EQ(env[2], nullptr);
    // The caller owns the array of pointers and frees just that.
    delete[] env;
}

TEST(TaskTest, CpuTimeNeverDecreases) {
    TASK task;
    task.pid = start_sleeper();
    ASSERT_GT(task.pid, 0);
    task.current_cpu_time = 5;  // an earlier, higher sample
    // A fresh sleeper has used almost no CPU, so the sample is below 5 and the stored value has to
    // win.
    EXPECT_DOUBLE_EQ(task.cpu_time(), 5);
    kill(task.pid, SIGKILL);
    waitpid(task.pid, nullptr, 0);
    EXPECT_DOUBLE_EQ(task.cpu_time(), 5);  // gone: the sample is 0
}

TEST(TaskTest, NegativeTimeLimitEndsTheTaskAtOnce) {
    TASK task;
    task.application = "sleeper";
    task.time_limit = -1;
    task.pid = start_sleeper();
    ASSERT_GT(task.pid, 0);
    // A value that poll could not leave by chance, so the 0 checked below was written by it.
    int status = 12345;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(task.poll(status));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("task sleeper reached time limit -1"), std::string::npos) << log;
    // The killed task's CPU still counts (a sleeper's is close to none).
    EXPECT_GE(task.final_cpu_time, task.current_cpu_time);
    // The process was killed (and reaped by the kill).
    EXPECT_TRUE(slot_support::wait_for([&] { return !slot_support::process_alive(task.pid); }, 12));
    // WNOHANG, because the child may already be reaped and the test must not block here.
    waitpid(task.pid, nullptr, WNOHANG);
}

TEST(TaskTest, PollReportsTheWaitStatus) {
    TASK task;
    task.application = "exiter";
    task.pid = fork();
    if (task.pid == 0) _exit(3);
    ASSERT_GT(task.pid, 0);
    int status = 0;
    testing::internal::CaptureStderr();
    // The poll gives false while the child runs. Once it has ended, exit status 3 shows as 3 *
    // 256, or 0x300.
    ASSERT_TRUE(slot_support::wait_for([&] { return task.poll(status); }, 10));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0x300);
    EXPECT_NE(log.find("exiter exited; CPU time"), std::string::npos) << log;
}

TEST(TaskTest, FailedWaitCountsAsFailure) {
    TASK task;
    task.application = "stranger";
    task.pid = getppid();  // exists, but is not our child
    int status = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(task.poll(status));
    std::string log = testing::internal::GetCapturedStderr();
    // Status began at 0, so poll itself has to make it nonzero; otherwise a failed wait would pass
    // for a good exit.
    EXPECT_NE(status, 0);
    EXPECT_NE(log.find("waitpid() for task stranger failed"), std::string::npos) << log;
}

TEST(TaskTest, StopAndResumeTheTaskProcess) {
    TASK task;
    task.pid = start_sleeper();
    ASSERT_GT(task.pid, 0);
    task.stop();
    EXPECT_TRUE(task.suspended);
    int status;
    // A stopped child is reported by a wait for stops.
    ASSERT_EQ(waitpid(task.pid, &status, WUNTRACED), task.pid);
    EXPECT_TRUE(WIFSTOPPED(status));
    task.resume();
    EXPECT_FALSE(task.suspended);
    // A continued child is reported just when WCONTINUED asks for it; a plain wait would block
    // until the sleeper ends.
    ASSERT_EQ(waitpid(task.pid, &status, WCONTINUED), task.pid);
    EXPECT_TRUE(WIFCONTINUED(status));
    kill(task.pid, SIGKILL);
    waitpid(task.pid, nullptr, 0);
}

}  // namespace
