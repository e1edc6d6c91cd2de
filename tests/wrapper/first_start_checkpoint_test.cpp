// The checkpoint (0, 0, 0) that marks a job with an output archive as
// started: written on the first start right after the initial file list is
// made durable (the list names it, so the archive leaves it out); never
// written again on a restart, and not at all for a job without an archive.
#include <string>

#include <gtest/gtest.h>

#include "nubra_zip.h"
#include "slot_support.h"

using namespace slot_support;

namespace {

// The task records what the checkpoint file held when it started, then
// makes an output file.
const char* RECORDING_TASK =
    "if [ -e wrapper_checkpoint.txt ]; then cat wrapper_checkpoint.txt > seen.txt; "
    "else echo none > seen.txt; fi; echo result > new.txt";

std::string job(bool with_archive) {
    return std::string("<job_desc>\n<task><application>t.sh</application></task>\n") +
           (with_archive ? "<zip_output><zipfilename>out.zip</zipfilename>"
                           "<filename>.*</filename></zip_output>\n"
                         : "") +
           "</job_desc>\n";
}

bool in_archive(const SLOT& slot, const char* member) {
    std::string archive = slot.path("out.zip");
    std::string name = member;
    std::string contents;
    return nubra_UnzipToMemory(&archive[0], &name[0], contents) != 0;  // non-zero: found
}

TEST(FirstStartCheckpoint, WithAnOutputArchive) {
    SLOT slot;
    slot.script("t.sh", RECORDING_TASK);
    slot.write("job.xml", job(true));
    WRAPPER_RUN run = run_wrapper(slot);
    ASSERT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("seen.txt"), "0 0.000000 0.000000\n");
    std::string list = slot.read("initial_file_list");
    EXPECT_NE(list.find("wrapper_checkpoint.txt\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("seen.txt"), std::string::npos) << list;
    EXPECT_TRUE(in_archive(slot, "new.txt"));
    EXPECT_TRUE(in_archive(slot, "seen.txt"));
    EXPECT_FALSE(in_archive(slot, "wrapper_checkpoint.txt"));
    EXPECT_FALSE(in_archive(slot, "job.xml"));
}

TEST(FirstStartCheckpoint, WithoutAnOutputArchive) {
    SLOT slot;
    slot.script("t.sh", RECORDING_TASK);
    slot.write("job.xml", job(false));
    WRAPPER_RUN run = run_wrapper(slot);
    ASSERT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("seen.txt"), "none\n");
    EXPECT_FALSE(slot.exists("initial_file_list"));
    EXPECT_EQ(slot.read("wrapper_checkpoint.txt").compare(0, 2, "1 "), 0);
}

TEST(FirstStartCheckpoint, RestartKeepsTheCheckpointAndTheList) {
    SLOT slot;
    slot.script("t.sh", RECORDING_TASK);
    slot.write("job.xml", job(true));
    // A job started before: its checkpoint and its list stay as they are.
    slot.write("wrapper_checkpoint.txt", "0 3.000000 9.000000\n");
    slot.write("initial_file_list", "job.xml\nt.sh\nwrapper_checkpoint.txt\nold.txt\n");
    slot.write("old.txt", "from the first run\n");
    WRAPPER_RUN run = run_wrapper(slot);
    ASSERT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("seen.txt"), "0 3.000000 9.000000\n");
    EXPECT_EQ(slot.read("initial_file_list"), "job.xml\nt.sh\nwrapper_checkpoint.txt\nold.txt\n");
    EXPECT_TRUE(in_archive(slot, "new.txt"));
    EXPECT_FALSE(in_archive(slot, "old.txt"));
}

// A SIGKILL the moment the first checkpoint appears leaves the file list
// beside it, so the restart packs only what the task made, never an input.
TEST(FirstStartCheckpoint, KillWhenTheCheckpointAppearsLeavesTheList) {
    SLOT slot;
    slot.script("t.sh", RECORDING_TASK);
    slot.write("job.xml", job(true));
    slot.write("out_input.res", "an input\n");
    WRAPPER_RUN first = start_wrapper(slot);
    ASSERT_TRUE(wait_for([&] { return slot.exists("wrapper_checkpoint.txt"); }, 20, 0.00005));
    kill(first.pid, SIGKILL);
    bool list_there = slot.exists("initial_file_list");
    wait_wrapper(first, 10);
    EXPECT_TRUE(list_there);
    WRAPPER_RUN restart = run_wrapper(slot);
    ASSERT_EQ(restart.exit_code(), 0) << wrapper_log(slot);
    EXPECT_TRUE(in_archive(slot, "new.txt"));
    EXPECT_FALSE(in_archive(slot, "out_input.res"));
}

}  // namespace
