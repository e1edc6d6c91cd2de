#include "read_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "error_numbers.h"
#include "lib/scratch_dir.h"
#include "param_name.h"

namespace {

// ---- Whole-file reading ----

struct ReadCase {
    // 0 means no limit; otherwise the most bytes returned.
    size_t max_len;
    // With a limit, keeps the end of the file instead of its beginning.
    bool tail;
    const char* expected;
};

class ReadFileTest : public ::testing::TestWithParam<ReadCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        path = dir / "data";
        std::ofstream(path) << "0123456789abcdef";
    }
    ScratchDir dir;
    std::string path;
};

TEST_P(ReadFileTest, ReadsWholeHeadOrTail) {
    const ReadCase& c = GetParam();
    char* buf = nullptr;
    ASSERT_EQ(0, read_file_malloc(path.c_str(), buf, c.max_len, c.tail));
    EXPECT_STREQ(c.expected, buf);
    // The buffer belongs to the caller once the read succeeds.
    free(buf);
    std::string s = "stale";
    ASSERT_EQ(0, read_file_string(path.c_str(), s, c.max_len, c.tail));
    EXPECT_EQ(c.expected, s);
}

INSTANTIATE_TEST_SUITE_P(Limits, ReadFileTest,
    ::testing::Values(
        ReadCase{0, false, "0123456789abcdef"},
        ReadCase{0, true, "0123456789abcdef"},
        ReadCase{10, true, "6789abcdef"},
        ReadCase{10, false, "0123456789"},
        ReadCase{16, true, "0123456789abcdef"},
        ReadCase{100, true, "0123456789abcdef"},
        ReadCase{1, true, "f"}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.max_len, p.tail ? "tail" : "head");
                         });

TEST(ReadFile, MissingFileIsNotFoundAndLeavesOutputs) {
    ScratchDir dir;
    char* buf = nullptr;
    EXPECT_EQ(ERR_NOT_FOUND, read_file_malloc((dir / "missing").c_str(), buf));
    EXPECT_EQ(nullptr, buf);
    std::string s = "stale";
    EXPECT_EQ(ERR_NOT_FOUND, read_file_string((dir / "missing").c_str(), s));
    // The string is emptied on failure, whereas the buffer pointer stays null.
    EXPECT_EQ("", s);
}

TEST(ReadFile, EmptyFileGivesEmptyString) {
    ScratchDir dir;
    std::ofstream(dir / "empty").close();
    std::string s = "stale";
    EXPECT_EQ(0, read_file_string((dir / "empty").c_str(), s));
    EXPECT_EQ("", s);
}

}  // namespace
