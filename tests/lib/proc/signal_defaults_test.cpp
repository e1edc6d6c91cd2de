// A new process takes the signals sent to it before it has dropped its
// parent's handlers with their default action, never with the parent's
// handler: a terminate request at a task's start ends the task.
#include "signal_defaults.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

volatile sig_atomic_t handled = 0;
void note_signal(int) { handled = 1; }

pid_t plain_fork(void*) { return fork(); }

pid_t failing_fork(void*) {
    errno = EAGAIN;
    return -1;
}

// The parent's SIGTERM handler installed for the test, the old one back at
// its end.
class SignalHeld : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGTERM, &action, &old_), 0);
    }
    void TearDown() override { sigaction(SIGTERM, &old_, nullptr); }

    // Exit codes of the child: 3 the signal was not held, 4 it outlived the
    // reset, 5 the parent's handler ran.
    static void child_body() {
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        if (!sigismember(&now, SIGTERM) || !sigismember(&now, SIGINT)) _exit(3);
        // The signal of a quit that comes at once.
        kill(getpid(), SIGTERM);
        if (handled) _exit(5);
        reset_signal_defaults();
        _exit(handled ? 5 : 4);
    }

    struct sigaction old_;
};

TEST_F(SignalHeld, SignalInTheWindowTakesItsDefaultActionAfterTheReset) {
    pid_t pid = fork_with_signals_held(plain_fork, nullptr);
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) child_body();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit code " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// Without the hold the same child runs the parent's handler and lives on:
// what the hold prevents.
TEST_F(SignalHeld, PlainForkLetsTheParentsHandlerTakeIt) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        kill(getpid(), SIGTERM);
        _exit(handled ? 5 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST_F(SignalHeld, CallersMaskIsRestoredAfterAForkAndAFailure) {
    sigset_t before, after;
    sigemptyset(&before);
    sigaddset(&before, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    pid_t pid = fork_with_signals_held(plain_fork, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_TRUE(sigismember(&after, SIGUSR2));
    EXPECT_FALSE(sigismember(&after, SIGTERM));

    errno = 0;
    EXPECT_EQ(fork_with_signals_held(failing_fork, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_TRUE(sigismember(&after, SIGUSR2));
    EXPECT_FALSE(sigismember(&after, SIGTERM));

    sigemptyset(&before);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // A signal sent while the mask was restored was not held back.
    EXPECT_EQ(handled, 0);
    raise(SIGTERM);
    EXPECT_EQ(handled, 1);
    handled = 0;
}

}  // namespace
