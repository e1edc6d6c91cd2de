// What the wrapper reads of a running task's progress: the tail of its
// progress file and the modification time of its checkpoint file.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "job_file.h"
#include "slot_support.h"

using slot_support::SLOT;

namespace {

class TaskProgressTest : public ::testing::Test {
protected:
    SLOT slot;
    TASK task;
};

TEST_F(TaskProgressTest, FractionDoneTable) {
    std::string long_file;
    for (int i = 0; i < 200; i++) long_file += "0.9\n";
    long_file += "0.125\n0.25\n";
    std::string long_line(100, 'x');
    struct {
        const char* name;
        std::string content;
        double expected;
    } cases[] = {
        {"two lines", "0.25\n0.5\n", 0.5},
        {"above one", "1.7\n", 1},
        {"negative", "-3\n", 0},
        {"letters", "abc\n", 0},
        {"empty", "", 0},
        {"leading blanks", "  0.75\n", 0.75},
        {"letters after value", "0.2\nnope\n", 0.2},
        {"not a number", "nan\n", 0},
        {"only the tail", long_file, 0.25},
        {"long line before", long_line + "\n" + "0.3", 0.3},
        // The tail starts inside the number 0.1234...: what is left of it
        // reads as a huge value, clamped to 1.
        {"cut number", "0.123456789012345678901234567890123456789\n", 1},
    };
    task.fraction_done_filename = slot.path("progress.txt");
    for (const auto& c : cases) {
        slot.write("progress.txt", c.content);
        EXPECT_DOUBLE_EQ(task.fraction_done(), c.expected) << c.name;
    }
}

TEST_F(TaskProgressTest, FractionDoneWithoutFile) {
    EXPECT_EQ(task.fraction_done(), 0);  // no name
    task.fraction_done_filename = slot.path("absent.txt");
    EXPECT_EQ(task.fraction_done(), 0);
}

TEST_F(TaskProgressTest, TailIsTheLast32Bytes) {
    // 0.5 lies wholly before the last 32 bytes; the tail holds only text.
    task.fraction_done_filename = slot.path("progress.txt");
    slot.write("progress.txt", "0.5\n" + std::string(40, 'z') + "\n");
    EXPECT_EQ(task.fraction_done(), 0);
}

// Progress from a line of the program's own output: the last matching line
// of the tail; one group a fraction or a percentage, two groups N of M.
TEST_F(TaskProgressTest, FractionFromAPatternOfTheProgramsOutput) {
    // A match before the last 4 KB is not seen.
    std::string long_log = "Step 9 of 10\n";
    for (int i = 0; i < 300; i++) long_log += "noise " + std::string(20, '.') + "\n";
    struct {
        const char* name;
        const char* pattern;
        std::string log;
        double expected;
    } cases[] = {
        {"N of M, last line wins", "^Step (\\d+) of (\\d+)", "Step 2 of 8\nnoise\nStep 4 of 8\nnoise\n", 0.5},
        {"a fraction", "progress=([0-9.]+)", "progress=0.25\nprogress=0.3\n", 0.3},
        {"a percentage after its number", "([0-9.]+)% done", "12.5% done\n", 0.125},
        {"a percentage above 1 without %", "done: ([0-9.]+)", "done: 40\n", 0.4},
        {"one percent is not done", "([0-9.]+)% complete", "1% complete\n", 0.01},
        {"no line matches", "^Step (\\d+) of (\\d+)", "starting\n", 0},
        {"M of 0 is no value", "(\\d+) of (\\d+)", "3 of 4\n5 of 0\n", 0.75},
        {"above M is done", "(\\d+) of (\\d+)", "12 of 10\n", 1},
        {"only the tail is read", "^Step (\\d+) of (\\d+)", long_log, 0},
        {"a line still being written counts", "^Step (\\d+) of (\\d+)", "Step 3 of 4", 0.75},
    };
    for (const auto& c : cases) {
        slot.write("run.log", c.log);
        task.fraction_done_pattern_file = slot.path("run.log");
        task.fraction_done_pattern = c.pattern;
        EXPECT_DOUBLE_EQ(task.fraction_done(), c.expected) << c.name;
    }
    // A progress file, when there is one, is what counts.
    task.fraction_done_filename = slot.path("progress.txt");
    slot.write("progress.txt", "0.9\n");
    EXPECT_DOUBLE_EQ(task.fraction_done(), 0.9);
}

// Sets the file's modification time to t seconds.
void set_mtime(const std::string& path, time_t t) {
    struct timeval times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

TEST_F(TaskProgressTest, CheckpointFileChangesCountOnce) {
    EXPECT_FALSE(task.has_checkpointed());  // no name
    task.checkpoint_filename = slot.path("ckpt");
    slot.write("ckpt", "");
    set_mtime(slot.path("ckpt"), 1000);
    EXPECT_FALSE(task.has_checkpointed());  // there at the first look: only recorded
    EXPECT_FALSE(task.first_checkpoint_look);
    EXPECT_FALSE(task.has_checkpointed());  // untouched

    set_mtime(slot.path("ckpt"), 1005);
    EXPECT_TRUE(task.has_checkpointed());
    EXPECT_FALSE(task.has_checkpointed());  // counted once

    unlink(slot.path("ckpt").c_str());
    EXPECT_FALSE(task.has_checkpointed());  // vanished: nothing changes
    slot.write("ckpt", "");
    set_mtime(slot.path("ckpt"), 1005);
    EXPECT_FALSE(task.has_checkpointed());  // same second as the kept one
}

// A task that starts without a checkpoint file and writes its first one
// has checkpointed: the file's appearance counts at the look that sees it.
TEST_F(TaskProgressTest, CheckpointFileThatAppearsCountsAtOnce) {
    task.checkpoint_filename = slot.path("ckpt");
    EXPECT_FALSE(task.has_checkpointed());  // no file at the task's start
    EXPECT_FALSE(task.has_checkpointed());  // still none
    slot.write("ckpt", "");
    set_mtime(slot.path("ckpt"), 1000);
    EXPECT_TRUE(task.has_checkpointed());   // the first checkpoint
    EXPECT_FALSE(task.has_checkpointed());  // counted once
    set_mtime(slot.path("ckpt"), 1003);
    EXPECT_TRUE(task.has_checkpointed());
}

// Whatever stands under the checkpoint file's name counts by the time stat
// reads: a task may checkpoint by moving files into a directory. A FIFO's
// time counts the same way (stat does not open it, so nothing blocks).
TEST_F(TaskProgressTest, CheckpointNameThatIsADirectoryOrFifoCountsByItsTime) {
    task.checkpoint_filename = slot.path("ckpt");
    slot.write("ckpt", "");
    set_mtime(slot.path("ckpt"), 1000);
    EXPECT_FALSE(task.has_checkpointed());  // first look only records
    unlink(slot.path("ckpt").c_str());
    ASSERT_EQ(mkdir(slot.path("ckpt").c_str(), 0755), 0);
    set_mtime(slot.path("ckpt"), 2000);
    EXPECT_TRUE(task.has_checkpointed());
    EXPECT_FALSE(task.has_checkpointed());  // counted once
    slot.write("ckpt/state.1", "");  // a file moved in changes the directory's time
    set_mtime(slot.path("ckpt"), 2005);
    EXPECT_TRUE(task.has_checkpointed());
    unlink(slot.path("ckpt/state.1").c_str());
    rmdir(slot.path("ckpt").c_str());
    ASSERT_EQ(mkfifo(slot.path("ckpt").c_str(), 0644), 0);
    set_mtime(slot.path("ckpt"), 3000);
    alarm(20);  // a blocked look ends the test here
    EXPECT_TRUE(task.has_checkpointed());
    alarm(0);
}

// A FIFO under the progress file's name is not read (reading it would wait
// for a writer): the task's fraction is 0.
TEST_F(TaskProgressTest, ProgressNameThatIsNoFileGivesZero) {
    task.fraction_done_filename = slot.path("progress");
    ASSERT_EQ(mkfifo(slot.path("progress").c_str(), 0644), 0);
    alarm(20);  // a blocked open ends the test here
    EXPECT_EQ(task.fraction_done(), 0);
    alarm(0);
    unlink(slot.path("progress").c_str());
    ASSERT_EQ(mkdir(slot.path("progress").c_str(), 0755), 0);
    EXPECT_EQ(task.fraction_done(), 0);
}

}  // namespace
