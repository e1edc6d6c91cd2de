// The wrapper's usage, asked for by hand in any directory: printed on
// standard output with exit status 0, and nothing made in the directory
// (no stderr.txt, no lock file).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "slot_support.h"

namespace {

using namespace slot_support;

class WrapperUsage : public ::testing::TestWithParam<const char*> {};

TEST_P(WrapperUsage, PrintedWithoutTouchingTheDirectory) {
    SLOT slot;
    WRAPPER_RUN run = start_wrapper(slot, {GetParam()});
    wait_wrapper(run, 30);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(slot.read("wrapper_stdout.log").rfind("usage: nubra_wrapper", 0), 0u) << slot.read("wrapper_stdout.log");
    // Every option the wrapper takes is named.
    for (const char* option : {"--nthreads", "--device", "--trickle", "--isolate", "--help", "-h"}) {
        EXPECT_NE(slot.read("wrapper_stdout.log").find(option), std::string::npos) << option;
    }
    EXPECT_EQ(slot.read("wrapper_stderr.log"), "");
    // Only the two files the test itself opened for the wrapper's output.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(slot.dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"wrapper_stderr.log", "wrapper_stdout.log"}));
}

INSTANTIATE_TEST_SUITE_P(Options, WrapperUsage, ::testing::Values("--help", "-h"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             return std::string(i.param[1] == '-' ? "LongOption" : "ShortOption");
                         });

// In a directory that holds a job, the same word is the job's: a client
// may pass it on to a task (append_cmdline_args), and the job runs.
TEST_P(WrapperUsage, NotPrintedWhereAJobWaits) {
    SLOT slot;
    slot.script("t.sh", "printf '%s\\n' \"$@\" > args.txt");
    slot.write("job.xml", "<job_desc>\n<task><application>t.sh</application>"
                          "<append_cmdline_args/></task>\n</job_desc>\n");
    WRAPPER_RUN run = start_wrapper(slot, {GetParam()});
    wait_wrapper(run, 30);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("wrapper_stdout.log"), "");
    EXPECT_EQ(slot.read("args.txt"), std::string(GetParam()) + "\n") << wrapper_log(slot);
    EXPECT_TRUE(slot.exists("nubra_finish_called")) << wrapper_log(slot);
}

}  // namespace
