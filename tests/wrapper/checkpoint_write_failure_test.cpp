// A wrapper checkpoint that cannot be written is not reported to the
// runtime as a checkpoint, while one that was written is.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "checkpoint.h"
#include "runtime_state.h"
#include "slot_support.h"

using slot_support::CWD_SLOT;

namespace {

struct WriteCase {
    const char* name;
    bool blocked;  // a directory stands where the temporary file goes
};

class CheckpointReportTest : public ::testing::TestWithParam<WriteCase> {
protected:
    CWD_SLOT slot;
    void SetUp() override { ASSERT_TRUE(slot.entered()); }
    void TearDown() override { rmdir("wrapper_checkpoint_temp.txt"); }
};

TEST_P(CheckpointReportTest, RuntimeIsToldOnlyOfWrittenCheckpoints) {
    using namespace nubra_runtime;
    if (GetParam().blocked) {
        ASSERT_EQ(mkdir("wrapper_checkpoint_temp.txt", 0755), 0);
    }
    // Values no checkpoint would leave behind.
    time_until_checkpoint = 987654;
    ready_to_checkpoint = true;
    testing::internal::CaptureStderr();
    write_checkpoint(3, 4.5, 6);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(in_critical_section.load(), 0);
    if (GetParam().blocked) {
        EXPECT_EQ(time_until_checkpoint.load(), 987654);
        EXPECT_TRUE(ready_to_checkpoint.load());
        EXPECT_FALSE(slot.exists(CHECKPOINT_FILENAME));
        EXPECT_NE(log.find("can't write checkpoint file"), std::string::npos) << log;
    } else {
        EXPECT_EQ(time_until_checkpoint.load(), checkpoint_period_seconds());
        EXPECT_FALSE(ready_to_checkpoint.load());
        EXPECT_EQ(slot.read(CHECKPOINT_FILENAME), "3 4.500000 6.000000\n");
        EXPECT_EQ(log, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, CheckpointReportTest,
                         ::testing::Values(WriteCase{"written", false}, WriteCase{"blocked", true}),
                         [](const ::testing::TestParamInfo<WriteCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
