// End to end: a second wrapper started in a slot whose wrapper still runs
// touches none of the job's state there before it holds the slot's lock.
// When the first one finishes while the second waits, the second finds the
// job done: no task runs twice and no stray marker is left. The wait is
// the lock's fixed 35 s, so this test lasts about 40 s.
#include <string>

#include <gtest/gtest.h>

#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;
using test_support::contains;

namespace {

TEST(SecondInstance, WaitsForTheLockBeforeReadingTheSlot) {
    SLOT slot;
    slot.script("t.sh", "echo run >> runs.txt; sleep 3; echo result > new.txt");
    slot.write("job.xml", job(task("t.sh") +
                              "<zip_output><zipfilename>out.zip</zipfilename>"
                              "<filename>new.txt</filename></zip_output>\n"));
    WRAPPER_RUN first = start_wrapper(slot);
    ASSERT_TRUE(wait_for([&] { return slot.exists("runs.txt"); }, 20)) << wrapper_log(slot);
    std::string checkpoint_before = slot.read("wrapper_checkpoint.txt");
    std::string list_before = slot.read("initial_file_list");
    WRAPPER_RUN second = start_wrapper(slot);
    ASSERT_TRUE(wait_for([&] { return contains(slot.read("stderr.txt"), "Can't acquire lockfile"); }, 20))
        << wrapper_log(slot);
    // Waiting, the second instance has rewritten neither the checkpoint nor
    // the list of the first.
    EXPECT_EQ(slot.read("wrapper_checkpoint.txt"), checkpoint_before);
    EXPECT_EQ(slot.read("initial_file_list"), list_before);
    wait_wrapper(first, 30);
    EXPECT_EQ(first.exit_code(), 0) << wrapper_log(slot);
    wait_wrapper(second, 60);
    std::string log = wrapper_log(slot);
    EXPECT_EQ(second.exit_code(), 0) << log;
    EXPECT_EQ(slot.read("runs.txt"), "run\n") << log;
    EXPECT_TRUE(contains(log, "restarting with all 1 tasks done")) << log;
    EXPECT_FALSE(slot.exists("nubra_temporary_exit")) << log;
    EXPECT_TRUE(slot.exists("nubra_finish_called")) << log;
}

}  // namespace
