// End to end: after the last task, while the wrapper ends what the tasks
// left running (up to ten seconds for a process that outlives SIGTERM), a
// quit, an abort or an ending signal is still obeyed at once: no outputs
// packed, no finish marker, the signal's exit status; the leftover ended.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "client_support.h"
#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;
using client_support::CLIENT;
using test_support::contains;

namespace {

// The task leaves a shell that notes each SIGTERM and goes on, so the end
// phase waits on it.
const char* LEAVING_TASK =
    "sh -c 'echo $$ > left.pid; trap \"touch got_term\" TERM; "
    "n=0; while [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done' &\n"
    "while [ ! -s left.pid ]; do sleep 0.05; done\n";

TEST(EndPhaseRequests, QuitAbortAndSignalAfterTheLastTaskAreObeyed) {
    struct Case {
        const char* request;  // a control message, or "" for SIGTERM
        int exit_code;
        const char* line;
    } cases[] = {
        {"<quit/>", 0, "quit request carried out after the last task: ending the job\n"},
        {"<abort/>", 0, "abort request carried out after the last task: ending the job\n"},
        {"", 143, "wrapper ended by signal 15 (SIGTERM): ending the job\n"},
    };
    for (const Case& c : cases) {
        SLOT slot;
        CLIENT client(slot.dir);
        ASSERT_NE(client.block, nullptr);
        slot.script("t.sh", LEAVING_TASK);
        slot.write("job.xml", job(task("t.sh") +
                                  "<zip_output><zipfilename>out.zip</zipfilename>"
                                  "<filename>left.pid</filename></zip_output>\n"));
        WRAPPER_RUN run = start_wrapper(slot);
        // The end phase has begun once the leftover has had its SIGTERM.
        ASSERT_TRUE(wait_for([&] { return slot.exists("got_term"); }, 20)) << wrapper_log(slot);
        int left = atoi(slot.read("left.pid").c_str());
        if (c.request[0]) {
            ASSERT_TRUE(client.send_control(c.request));
        } else {
            ASSERT_EQ(kill(run.pid, SIGTERM), 0);
        }
        wait_wrapper(run, 30);
        std::string log = wrapper_log(slot);
        ASSERT_TRUE(run.exited()) << c.request << log;
        EXPECT_EQ(run.exit_code(), c.exit_code) << c.request << log;
        EXPECT_TRUE(contains(log, c.line)) << c.request << log;
        EXPECT_FALSE(slot.exists("nubra_finish_called")) << c.request << log;
        EXPECT_FALSE(slot.exists("out.zip")) << c.request << log;
        bool gone = wait_for([&] { return !process_alive(left); }, 10);
        if (!gone && left > 0) kill(left, SIGKILL);
        EXPECT_TRUE(gone) << c.request << log;
    }
}

}  // namespace
