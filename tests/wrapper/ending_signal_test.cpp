// End to end: a terminal's interrupt reaches the wrapper's whole process
// group, the task too. The task's end by the same signal is no task failure:
// the wrapper ends as the signal asks, with its status and log line.
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;
using test_support::contains;

namespace {

// Starts the wrapper as start_wrapper does, as the leader of a process
// group of its own.
WRAPPER_RUN start_wrapper_in_own_group(const SLOT& slot) {
    WRAPPER_RUN run;
    std::vector<std::string> all = test_support::wrapper_command({});
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string err_path = slot.path("wrapper_stderr.log");
    run.pid = fork();
    if (run.pid == 0) {
        setpgid(0, 0);
        if (chdir(slot.dir.c_str())) _exit(120);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (err < 0 || in < 0) _exit(121);
        dup2(err, 2);
        dup2(err, 1);
        dup2(in, 0);
        execvp(argv[0], argv.data());
        _exit(122);
    }
    if (run.pid > 0) setpgid(run.pid, run.pid);  // either side may win the race
    return run;
}

TEST(EndingSignal, InterruptOfTheWholeGroupEndsTheWrapperNotAsATaskFailure) {
    SLOT slot;
    slot.script("t.sh", "echo $$ > task.pid\nexec sleep 600");
    slot.write("job.xml", job(task("t.sh")));
    WRAPPER_RUN run = start_wrapper_in_own_group(slot);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(wait_for([&] { return slot.exists("task.pid"); }, 20)) << wrapper_log(slot);
    kill(-run.pid, SIGINT);
    wait_wrapper(run, 30);
    std::string log = wrapper_log(slot);
    EXPECT_EQ(run.exit_code(), 130) << log;
    EXPECT_TRUE(contains(log, "wrapper ended by signal 2 (SIGINT): ending the job")) << log;
    EXPECT_FALSE(contains(log, "failed")) << log;
}

}  // namespace
