// A task starts with every signal at its default action and nothing
// blocked, whatever the wrapper itself inherited from the program that
// started it.
#include <signal.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;

namespace {

TEST(TaskSignalState, IgnoredAndBlockedSignalsOfTheWrapperDoNotReachTheTask) {
    SLOT slot;
    slot.script("t.sh", "grep -E '^Sig(Ign|Blk)' /proc/self/status > task_signals.txt");
    slot.write("job.xml", job(task("t.sh")));
    // The wrapper inherits these from this process, as from a client that
    // ignores SIGPIPE and blocks SIGUSR2.
    struct sigaction ignore, saved_pipe;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
    sigset_t block, saved_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, &saved_mask), 0);
    WRAPPER_RUN run = start_wrapper(slot);
    sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
    sigaction(SIGPIPE, &saved_pipe, nullptr);
    wait_wrapper(run, 60);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("task_signals.txt"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

}  // namespace
