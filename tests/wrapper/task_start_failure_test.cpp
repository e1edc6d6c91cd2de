// End to end: a task process that cannot become its program. The new
// process reports why and ends at once; the wrapper sees a failed task, and
// nothing of the wrapper's own shutdown runs in the new process.
#include <string>

#include <gtest/gtest.h>

#include "job_text.h"
#include "param_name.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;
using test_support::contains;

namespace {

// Each standard stream whose file cannot be opened: the line names the
// stream, the new process ends with the low eight bits of -108 (0x94).
TEST(TaskStartFailureTest, UnopenableStreamEndsOnlyTheNewProcess) {
    struct {
        const char* element;
        const char* name;
        const char* line;
    } cases[] = {
        {"stdout_filename", "no_dir/out.txt", "Can't open no_dir/out.txt for stdout; exiting\n"},
        {"stdin_filename", "absent.txt", "Can't open absent.txt for stdin; exiting\n"},
        {"stderr_filename", "no_dir/err.txt", "Can't open no_dir/err.txt for stderr; exiting\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        SLOT slot;
        slot.script("t.sh", "echo ran > ran.txt");
        slot.write("job.xml", job(task("t.sh", std::string("<") + c.element + ">" + c.name +
                                                   "</" + c.element + ">")));
        WRAPPER_RUN run = run_wrapper(slot);
        std::string log = wrapper_log(slot);
        EXPECT_EQ(run.exit_code(), 195) << log;
        EXPECT_TRUE(contains(log, c.line)) << log;
        EXPECT_TRUE(contains(log, "app exit status: 0x9400\n")) << log;
        // The driver's finish with -108 did not run in the new process.
        EXPECT_FALSE(contains(log, "can't parse")) << log;
        EXPECT_FALSE(slot.exists("ran.txt"));
    }
}

// A daemon whose input file is missing must not, in its own new process,
// take the wrapper's start-failure path: that would end the job's other
// daemons and release the slot's lock file while the wrapper still runs.
TEST(TaskStartFailureTest, FailedDaemonStartLeavesTheJobAlone) {
    SLOT slot;
    slot.script("first.sh", "echo $$ > first.pid; exec sleep 1000");
    slot.script("second.sh", "echo ran > second_ran.txt");
    // Waits (bounded) until the failed daemon has said so, then looks.
    slot.script("check.sh",
                "i=0\n"
                "while [ $i -lt 200 ]; do\n"
                "  grep -q 'for stdin; exiting' stderr.txt 2>/dev/null && [ -s first.pid ] && break\n"
                "  sleep 0.05; i=$((i+1))\n"
                "done\n"
                "sleep 0.5\n"
                "kill -0 $(cat first.pid) && echo alive > first_alive.txt\n"
                "[ -f nubra_lockfile ] && echo held > lock_held.txt\n"
                "exit 0");
    slot.write("job.xml",
               job(task("first.sh", "<daemon/>") +
                   task("second.sh", "<daemon/><stdin_filename>absent.txt</stdin_filename>") +
                   task("check.sh")));
    WRAPPER_RUN run = run_wrapper(slot);
    std::string log = wrapper_log(slot);
    EXPECT_EQ(run.exit_code(), 0) << log;
    EXPECT_TRUE(contains(log, "Can't open absent.txt for stdin; exiting\n")) << log;
    EXPECT_FALSE(contains(log, "start_daemons()")) << log;
    EXPECT_EQ(slot.read("first_alive.txt"), "alive\n") << log;
    EXPECT_EQ(slot.read("lock_held.txt"), "held\n") << log;
    EXPECT_FALSE(slot.exists("second_ran.txt"));
    EXPECT_TRUE(slot.exists("nubra_finish_called"));
    int pid = atoi(slot.read("first.pid").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_for([&] { return !process_alive(pid); }, 10));
}

// A program file that exists but cannot be run: the perror-form line, and
// the new process ends with the low eight bits of -148 (108 = 0x6c).
TEST(TaskStartFailureTest, ProgramThatCannotBeStarted) {
    SLOT slot;
    slot.write("not_a_program", "plain data\n", 0644);
    slot.script("next.sh", "echo ran > next.txt");
    slot.write("job.xml", job(task("not_a_program") + task("next.sh")));
    WRAPPER_RUN run = run_wrapper(slot);
    std::string log = wrapper_log(slot);
    EXPECT_EQ(run.exit_code(), 195) << log;
    EXPECT_TRUE(contains(log, "execv() failed: : ")) << log;
    EXPECT_TRUE(contains(log, "app exit status: 0x6c00\n")) << log;
    EXPECT_FALSE(slot.exists("next.txt"));
}

// A start that fails in the new process is told to the wrapper through the
// error pipe: the wrapper's log says which step failed and why, even when
// the task's standard error is a file of the job's, and the exit status is
// the new process's as before.
struct FAILED_START {
    const char* name;
    const char* program;  // t.sh's text
    mode_t mode;
    const char* task_elements;
    const char* line;
};

const FAILED_START kFailedStarts[] = {
    // Its interpreter is the program exec looks for.
    {"missing program", "#!/no/such/interpreter\necho ran > ran.txt\n", 0755, "",
     "task t.sh did not start: exec failed: No such file or directory (ENOENT)\n"},
    {"not executable", "echo ran > ran.txt\n", 0644, "",
     "task t.sh did not start: exec failed: Permission denied (EACCES)\n"},
    {"missing exec dir", "#!/bin/sh\necho ran > ran.txt\n", 0755, "<exec_dir>no_such_dir</exec_dir>",
     "task t.sh did not start: changing to its exec directory failed: No such file or directory (ENOENT)\n"},
    {"unopenable redirection", "#!/bin/sh\necho ran > ran.txt\n", 0755,
     "<stdout_filename>no_dir/out.txt</stdout_filename>",
     "task t.sh did not start: opening its stdout failed: No such file or directory (ENOENT)\n"},
};

class FailedStart : public ::testing::TestWithParam<FAILED_START> {};

TEST_P(FailedStart, TheWrapperLogSaysWhyInWords) {
    const FAILED_START& c = GetParam();
    SLOT slot;
    slot.write("t.sh", c.program, c.mode);
    // The new process's own lines go to the job's file, not to the log.
    slot.write("job.xml", job(task("t.sh", std::string(c.task_elements) +
                                               "<stderr_filename>task_err.txt</stderr_filename>")));
    WRAPPER_RUN run = run_wrapper(slot);
    std::string log = wrapper_log(slot);
    EXPECT_EQ(run.exit_code(), 195) << log;
    EXPECT_TRUE(contains(log, c.line)) << log;
    EXPECT_FALSE(slot.exists("ran.txt"));
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedStart, ::testing::ValuesIn(kFailedStarts),
                         [](const auto& info) { return test_support::param_name(info.index, info.param.name); });

}  // namespace
