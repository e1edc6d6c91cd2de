// The wrapper checkpoint file: reading, atomic writing, and the runtime's
// critical section around the write.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

#include <gtest/gtest.h>

#include "checkpoint.h"
#include "error_numbers.h"
#include "runtime_state.h"
#include "slot_support.h"

using slot_support::CWD_SLOT;

namespace {

class CheckpointTest : public ::testing::Test {
protected:
    CWD_SLOT slot;

    void SetUp() override { ASSERT_TRUE(slot.entered()); }
};

TEST_F(CheckpointTest, ReadTable) {
    struct {
        const char* content;  // null: no file
        int result;
        int ntasks;
        double cpu;
        double rt;
        bool logged;  // a value was replaced, with a log line
    } cases[] = {
        {"2 35.500000 120.000000\n", 0, 2, 35.5, 120, false},
        {"  3\n\t1.25   7\n", 0, 3, 1.25, 7, false},  // any white space between fields
        {"2 35.5\n", 0, 0, 0, -1, false},         // two numbers: nothing restored
        {"", 0, 0, 0, -1, false},
        {"garbage\n", 0, 0, 0, -1, false},
        {nullptr, ERR_FOPEN_FAILED, 0, 0, -1, false},
        // Counts that cannot name a task and times that cannot be carried
        // on read as 0; the rest of the line still counts.
        {"-1 10.5 20\n", 0, 0, 10.5, 20, true},
        {"-2 0 0\n", 0, 0, 0, 0, true},
        {"2147483648 1 2\n", 0, 0, 1, 2, true},
        {"99999999999999999999999 1 2\n", 0, 0, 1, 2, true},
        {"1 nan nan\n", 0, 1, 0, 0, true},
        {"1 inf -inf\n", 0, 1, 0, 0, true},
        {"1 -3.5 -7\n", 0, 1, 0, 0, true},
    };
    for (const auto& c : cases) {
        unlink(CHECKPOINT_FILENAME);
        if (c.content) slot.write(CHECKPOINT_FILENAME, c.content);
        int ntasks = 99;
        double cpu = 99, rt = -1;  // rt keeps its value unless restored
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_checkpoint(ntasks, cpu, rt), c.result) << (c.content ? c.content : "none");
        EXPECT_EQ(ntasks, c.ntasks);
        EXPECT_DOUBLE_EQ(cpu, c.cpu);
        EXPECT_DOUBLE_EQ(rt, c.rt);
        std::string log = testing::internal::GetCapturedStderr();
        // A value taken as 0 says so in the log.
        EXPECT_EQ(log.find("taken as 0") != std::string::npos, c.logged)
            << (c.content ? c.content : "none") << log;
    }
}

TEST_F(CheckpointTest, WriteReplacesTheLineAndLeavesNoTemporary) {
    write_checkpoint(1, 2.5, 10);
    EXPECT_EQ(slot.read(CHECKPOINT_FILENAME), "1 2.500000 10.000000\n");
    write_checkpoint(2, 35.5, 120);
    EXPECT_EQ(slot.read(CHECKPOINT_FILENAME), "2 35.500000 120.000000\n");
    EXPECT_FALSE(slot.exists("wrapper_checkpoint_temp.txt"));
    EXPECT_EQ(nubra_runtime::in_critical_section.load(), 0);

    int ntasks;
    double cpu, rt = 0;
    ASSERT_EQ(read_checkpoint(ntasks, cpu, rt), 0);
    EXPECT_EQ(ntasks, 2);
    EXPECT_DOUBLE_EQ(cpu, 35.5);
    EXPECT_DOUBLE_EQ(rt, 120);
}

TEST_F(CheckpointTest, FailedWriteKeepsOldLineAndLeavesTheSection) {
    write_checkpoint(1, 1, 1);
    // A directory in the temporary file's place makes the write fail.
    ASSERT_EQ(mkdir("wrapper_checkpoint_temp.txt", 0755), 0);
    testing::internal::CaptureStderr();
    write_checkpoint(2, 2, 2);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("can't write checkpoint file"), std::string::npos) << log;
    EXPECT_EQ(slot.read(CHECKPOINT_FILENAME), "1 1.000000 1.000000\n");
    EXPECT_EQ(nubra_runtime::in_critical_section.load(), 0);
    rmdir("wrapper_checkpoint_temp.txt");
}

TEST_F(CheckpointTest, PendingRequestEndsTheProcessWhenTheSectionEnds) {
    struct {
        bool quit;
        int exit_status;
    } cases[] = {{true, 0}, {false, 194}};
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                if (c.quit) {
                    nubra_runtime::nubra_status.quit_requested = 1;
                } else {
                    nubra_runtime::nubra_status.abort_requested = 1;
                }
                write_checkpoint(1, 1, 1);
                // Not reached: the end of the section exits.
                fprintf(stderr, "returned\n");
                _exit(77);
            },
            ::testing::ExitedWithCode(c.exit_status), "");
    }
    // The line was written before the section ended.
    EXPECT_EQ(slot.read(CHECKPOINT_FILENAME), "1 1.000000 1.000000\n");
}

// The wrapper starts the runtime with multi_process on, so that a quit or
// abort carried out when the checkpoint's section ends also ends the task
// and the daemons (every descendant) instead of leaving them running.
TEST_F(CheckpointTest, ExitAtSectionEndTakesTheDescendantsAlong) {
    std::string pid_file = slot.path("descendant.pid");
    EXPECT_EXIT(
        {
            nubra_runtime::options.multi_process = 1;
            int child = fork();
            if (child == 0) {
                execl("/bin/sleep", "sleep", "100", (char*)nullptr);
                _exit(127);
            }
            slot_support::write_file(pid_file, std::to_string(child));
            nubra_runtime::nubra_status.abort_requested = 1;
            write_checkpoint(1, 1, 1);
            _exit(77);
        },
        ::testing::ExitedWithCode(194), "");
    int pid = atoi(slot.read("descendant.pid").c_str());
    ASSERT_GT(pid, 0);
    bool gone = slot_support::wait_for([&] { return !slot_support::process_alive(pid); }, 10);
    if (!gone) kill(pid, SIGKILL);
    EXPECT_TRUE(gone);
}

}  // namespace
