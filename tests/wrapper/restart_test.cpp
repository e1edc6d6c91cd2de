// End to end: the wrapper checkpoint across runs of the wrapper in one slot.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;

namespace {

struct CHECKPOINT_LINE {
    int ntasks = -1;
    double cpu = -1;
    double runtime = -1;
};

CHECKPOINT_LINE read_line(const SLOT& slot) {
    CHECKPOINT_LINE line;
    std::string text = slot.read("wrapper_checkpoint.txt");
    sscanf(text.c_str(), "%d %lf %lf", &line.ntasks, &line.cpu, &line.runtime);
    return line;
}

// Burns a little CPU time in the shell, then marks that it ran. Little: tasks
// run at nice 19, and a busy host leaves them a small share of a core.
const char* BUSY_BODY =
    "i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done; echo ran > $(basename $0).ran";

TEST(WrapperRestartTest, CheckpointSkipsCompletedTasks) {
    SLOT slot;
    for (const char* name : {"a.sh", "b.sh", "c.sh"}) slot.script(name, "echo ran > $0.ran");
    slot.write("wrapper_checkpoint.txt", "2 35.500000 120.000000\n");
    slot.write("job.xml", job(task("a.sh") + task("b.sh") + task("c.sh")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_FALSE(slot.exists("a.sh.ran"));
    EXPECT_FALSE(slot.exists("b.sh.ran"));
    EXPECT_TRUE(slot.exists("c.sh.ran"));
    CHECKPOINT_LINE line = read_line(slot);
    EXPECT_EQ(line.ntasks, 3);
    EXPECT_GE(line.cpu, 35.5);  // the third task started from the checkpoint's CPU time
    EXPECT_LT(line.cpu, 60);
    EXPECT_GE(line.runtime, 120);
}

TEST(WrapperRestartTest, CheckpointNamingTooManyTasks) {
    SLOT slot;
    for (const char* name : {"a.sh", "b.sh", "c.sh"}) slot.script(name, "echo ran > $0.ran");
    slot.write("wrapper_checkpoint.txt", "4 0 0\n");
    slot.write("job.xml", job(task("a.sh") + task("b.sh") + task("c.sh")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_NE(wrapper_log(slot).find("Checkpoint file: ntasks_completed too large: 4 > 3"),
              std::string::npos)
        << wrapper_log(slot);
    EXPECT_FALSE(slot.exists("a.sh.ran"));
}

// A damaged line must neither crash the wrapper nor be carried on: a count
// that names no task runs every task, unusable times start from 0.
TEST(WrapperRestartTest, DamagedCheckpointLineIsReadAsZero) {
    struct {
        const char* line;
        bool first_runs;  // the count read as 0
    } cases[] = {
        {"-1 10.5 20\n", true},
        {"-2 0 0\n", true},
        {"2147483648 0 0\n", true},
        {"1 nan nan\n", false},
        {"1 -4 -9\n", false},
    };
    for (const auto& c : cases) {
        SLOT slot;
        for (const char* name : {"a.sh", "b.sh"}) slot.script(name, "echo ran > $0.ran");
        slot.write("wrapper_checkpoint.txt", c.line);
        slot.write("job.xml", job(task("a.sh") + task("b.sh")));
        WRAPPER_RUN run = run_wrapper(slot, {}, 30);
        EXPECT_EQ(run.exit_code(), 0) << c.line << wrapper_log(slot);
        EXPECT_EQ(slot.exists("a.sh.ran"), c.first_runs) << c.line;
        EXPECT_TRUE(slot.exists("b.sh.ran")) << c.line;
        EXPECT_NE(wrapper_log(slot).find("taken as 0"), std::string::npos) << wrapper_log(slot);
        CHECKPOINT_LINE line = read_line(slot);
        EXPECT_EQ(line.ntasks, 2) << c.line;
        EXPECT_TRUE(line.cpu >= 0 && line.cpu < 60) << c.line << slot.read("wrapper_checkpoint.txt");
        EXPECT_TRUE(line.runtime >= 0 && line.runtime < 60)
            << c.line << slot.read("wrapper_checkpoint.txt");
    }
}

TEST(WrapperRestartTest, TaskCheckpointKeepsTheTaskIndex) {
    SLOT slot;
    slot.script("first.sh", "true");
    // Touches its checkpoint file after the wrapper's first look, then
    // waits for the test to let it end.
    slot.script("second.sh",
                "touch ck; sleep 2; touch ck; "
                "n=0; while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done");
    slot.write("job.xml",
               job(task("first.sh") +
                   task("second.sh", "<checkpoint_filename>ck</checkpoint_filename>")));
    WRAPPER_RUN run = start_wrapper(slot);
    // After the first task the line names task 1; the task's checkpoint
    // rewrites it with the same index and a later run time.
    ASSERT_TRUE(wait_for([&] { return read_line(slot).ntasks == 1; }, 20)) << wrapper_log(slot);
    double runtime_after_first = read_line(slot).runtime;
    EXPECT_TRUE(wait_for(
        [&] {
            CHECKPOINT_LINE l = read_line(slot);
            return l.ntasks == 1 && l.runtime > runtime_after_first;
        },
        20))
        << wrapper_log(slot);
    slot.write("go", "");
    wait_wrapper(run, 30);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(read_line(slot).ntasks, 2);
}

// A task that checkpoints by moving its state into a directory named as
// its checkpoint file: each move is a checkpoint of the job.
TEST(WrapperRestartTest, CheckpointDirectoryCountsByItsTime) {
    SLOT slot;
    slot.script("first.sh", "true");
    slot.script("second.sh",
                "mkdir -p ck; sleep 2; echo s > s1; mv s1 ck/; "
                "n=0; while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done");
    slot.write("job.xml",
               job(task("first.sh") + task("second.sh", "<checkpoint_filename>ck</checkpoint_filename>")));
    WRAPPER_RUN run = start_wrapper(slot);
    ASSERT_TRUE(wait_for([&] { return read_line(slot).ntasks == 1; }, 20)) << wrapper_log(slot);
    double runtime_after_first = read_line(slot).runtime;
    EXPECT_TRUE(wait_for(
        [&] {
            CHECKPOINT_LINE l = read_line(slot);
            return l.ntasks == 1 && l.runtime > runtime_after_first;
        },
        20))
        << wrapper_log(slot);
    slot.write("go", "");
    wait_wrapper(run, 30);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
}

TEST(WrapperRestartTest, KilledJobGoesOnWithTheUnfinishedTask) {
    SLOT slot;
    slot.script("a.sh", BUSY_BODY);
    slot.script("b.sh", BUSY_BODY);
    // The third task counts its start, then records its id (the test kills
    // it once it sees the id) and waits until the test lets it end.
    slot.script("c.sh",
                "echo x >> c.starts; echo $$ > c.pid.tmp; mv c.pid.tmp c.pid; "
                "n=0; while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done");
    slot.write("job.xml", job(task("a.sh") + task("b.sh") + task("c.sh")));

    WRAPPER_RUN first = start_wrapper(slot);
    ASSERT_TRUE(wait_for([&] { return slot.exists("c.pid"); }, 30)) << wrapper_log(slot);
    CHECKPOINT_LINE after_two = read_line(slot);
    EXPECT_EQ(after_two.ntasks, 2);
    EXPECT_GT(after_two.cpu, 0);
    kill(first.pid, SIGKILL);
    wait_wrapper(first, 10);
    int orphan = atoi(slot.read("c.pid").c_str());
    if (orphan > 0) kill(orphan, SIGKILL);  // the task the killed wrapper left behind
    unlink(slot.path("c.pid").c_str());

    slot.write("go", "");
    WRAPPER_RUN second = run_wrapper(slot);
    EXPECT_EQ(second.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("c.starts"), "x\nx\n");  // started again, the others not
    CHECKPOINT_LINE final_line = read_line(slot);
    EXPECT_EQ(final_line.ntasks, 3);
    EXPECT_GE(final_line.cpu, after_two.cpu);
}

}  // namespace
