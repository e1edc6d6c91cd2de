// Checkpoint timing and critical sections; a quit or abort that is pending
// when the outermost section ends ends the process (tested in children).
#include <gtest/gtest.h>

#include <string>

#include "api/client_fixture.h"

using namespace nubra_test;
using namespace nubra_runtime;

namespace {

// The cases move time forward by calling the timer's work themselves, ten ticks to a second, so no
// case has to wait for a countdown.
class CheckpointTest : public AttachedRuntimeTest {
protected:
    void start(const std::string& init_extra = "") { start_runtime(init_extra); }
    // Runs body in a child and gives its exit status (-1 if it did not exit).
    template <typename Body>
    int child_exit_status(Body body) {
        pid_t pid = run_in_child(body);
        int status = wait_child(pid, 30);
        // On a timeout wait_child gives -1, whose low bits do not read as a normal exit, so a hung
        // child and one killed by a signal both end up as -1 here.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// With a period of 2 seconds, 10 ticks leave one second to go and 20 make the checkpoint due. The
// call that then returns 1 also enters a critical section, which nubra_checkpoint_completed has to
// leave again; that call restarts the countdown at 2.
TEST_P(CheckpointTest, TimeToCheckpointAfterTheCountdown) {
    start("<checkpoint_period>2</checkpoint_period>\n");
    EXPECT_EQ(time_until_checkpoint, 2);
    EXPECT_EQ(nubra_time_to_checkpoint(), 0);
    run_ticks(10);
    EXPECT_EQ(nubra_time_to_checkpoint(), 0);
    run_ticks(10);
    ASSERT_EQ(nubra_time_to_checkpoint(), 1);
    // Exactly 1 after three calls: those that returned 0 did not enter a section.
    EXPECT_EQ(in_critical_section, 1);
    run_ticks(30);  // the countdown waits while a checkpoint is due
    EXPECT_EQ(in_critical_section, 1);
    EXPECT_EQ(nubra_checkpoint_completed(), 0);
    EXPECT_EQ(in_critical_section, 0);
    EXPECT_FALSE(ready_to_checkpoint);
    EXPECT_EQ(time_until_checkpoint, 2);
    EXPECT_EQ(nubra_time_to_checkpoint(), 0);
    EXPECT_GT(last_checkpoint_cpu_time, 0);
    EXPECT_EQ(last_checkpoint_cpu_time, last_wu_cpu_time);
}

TEST_P(CheckpointTest, MinimumPeriodOnlyRaisesTheCountdown) {
    start();
    struct Case {
        int remaining;
        // A minimum of 600 lifts 120 to 600 but leaves 900 alone, so a longer wait already running
        // is not cut short.
        int expected;
    } cases[] = {{120, 600}, {900, 900}};
    for (const Case& c : cases) {
        time_until_checkpoint = c.remaining;
        EXPECT_EQ(nubra_set_min_checkpoint_period(600), 0);
        EXPECT_EQ(time_until_checkpoint, c.expected) << c.remaining;
    }
}

TEST_P(CheckpointTest, SectionCountNestsAndNeverGoesNegative) {
    start();
    nubra_begin_critical_section();
    nubra_begin_critical_section();
    EXPECT_EQ(in_critical_section, 2);
    nubra_end_critical_section();
    EXPECT_EQ(in_critical_section, 1);
    nubra_end_critical_section();
    // One end more than there were begins: the count stays at 0 and does not drop to -1, which
    // would upset the next begin.
    nubra_end_critical_section();
    EXPECT_EQ(in_critical_section, 0);
}

TEST_P(CheckpointTest, PendingRequestEndsProcessAtSectionEnd) {
    start();
    struct Case {
        const char* msg;
        int exit_status;
        const char* line;  // what the log says of it
    } cases[] = {
        {"<quit/>", 0, " quit request carried out as a checkpoint's critical section ended\n"},
        {"<abort/>", 194, " abort request carried out as a checkpoint's critical section ended\n"},
    };
    for (const Case& c : cases) {
        // Standard error is redirected before the fork so that the child inherits it and its log
        // line lands in the file.
        StderrCapture capture(slot_.path("section_end.log"));
        // The child's own exit codes tell where it went astray: 90 the message was not accepted,
        // 91 the tick did not record the request, 92 the process outlived the outermost end.
        int status = child_exit_status([&] {
            nubra_begin_critical_section();
            nubra_begin_critical_section();
            // The block is shared with the parent, so the tick below also empties the channel for
            // the next case. The status flags are the child's own copy, so the quit of the first
            // case does not leak into the abort case.
            if (!client_->control_request.send_msg(c.msg)) _exit(90);
            timer_tick();
            NUBRA_STATUS s;
            nubra_get_status(&s);
            if (!s.quit_requested && !s.abort_requested) _exit(91);
            nubra_end_critical_section();  // still nested: goes on
            nubra_end_critical_section();
            _exit(92);
        });
        EXPECT_EQ(status, c.exit_status) << c.msg;
        std::string log = capture.text();
        EXPECT_NE(log.find(c.line), std::string::npos) << c.msg << log;
    }
    // Ending the process through a request must not leave the file that marks a regular finish.
    EXPECT_FALSE(file_exists(slot_.path("nubra_finish_called")));
}

TEST_P(CheckpointTest, PendingQuitEndsProcessAtCheckpointCompleted) {
    start("<checkpoint_period>1</checkpoint_period>\n");
    pid_t pid = run_in_child([&] {
        run_ticks(10);
        if (nubra_time_to_checkpoint() != 1) _exit(90);
        if (!client_->control_request.send_msg("<quit/>")) _exit(91);
        timer_tick();
        // Leaves the only section open, the one entered when nubra_time_to_checkpoint returned 1,
        // so the pending quit takes effect inside this call and 92 is not reached.
        nubra_checkpoint_completed();
        _exit(92);
    });
    int status = wait_child(pid, 30);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, CheckpointTest, testing::Values(BlockKind::MAPPED_FILE, BlockKind::SYSV_SEGMENT),
                         block_kind_name);

}  // namespace
