// End to end: a program file that another process still holds open for
// writing when the task starts (a copy not yet closed, or a descriptor
// inherited by a forked process that has not reached its own exec). The
// system refuses to run such a file ("Text file busy") only for as long as
// the writer holds it; the task must run once it is let go, not fail the job.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;
using test_support::contains;

namespace {

// Forks a process that opens `path` for writing, says so through a pipe,
// holds the file for `seconds` and ends. Returns its id once the file is
// open, or -1.
int hold_open_for_writing(const std::string& path, double seconds) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    int pid = fork();
    if (pid == 0) {
        close(ready[0]);
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        usleep(static_cast<useconds_t>(seconds * 1e6));
        _exit(0);
    }
    close(ready[1]);
    char c;
    ssize_t n = pid > 0 ? read(ready[0], &c, 1) : -1;
    close(ready[0]);
    if (n != 1) return -1;
    return pid;
}

// A writer that lets go within the wrapper's wait: the task runs. One that
// holds on: a failure all the same, only later (the wrapper does not wait
// for ever).
TEST(TaskExecBusyTest, TaskRunsOnceItsFileIsLetGoAndFailsWhenItIsNot) {
    struct {
        const char* what;
        double held_seconds;
        int exit_code;
        bool ran;
    } cases[] = {
        {"let go after 1 s", 1.0, 0, true},
        {"held for 30 s", 30.0, 195, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SLOT slot;
        slot.script("t.sh", "echo ran > ran.txt");
        slot.write("job.xml", job(task("t.sh")));
        int holder = hold_open_for_writing(slot.path("t.sh"), c.held_seconds);
        ASSERT_GT(holder, 0);
        WRAPPER_RUN run = run_wrapper(slot, {}, 25);
        kill(holder, SIGKILL);
        int status;
        waitpid(holder, &status, 0);
        std::string log = wrapper_log(slot);
        EXPECT_EQ(run.exit_code(), c.exit_code) << log;
        EXPECT_EQ(slot.exists("ran.txt"), c.ran) << log;
        EXPECT_EQ(contains(log, "execv() failed: : Text file busy\n"), !c.ran) << log;
    }
}

}  // namespace
