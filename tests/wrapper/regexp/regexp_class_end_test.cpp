// A repeated class that holds the zero byte (the control class) stops at the
// end of the subject: the matcher never reads past the terminating zero.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "regexp.h"
#include "regexp_test_util.h"

namespace {

struct CLASS_END_CASE {
    const char* pattern;
    const char* subject;
    int expected;      // re_exec_w result
    int match_start;   // when matched
    int match_end;
};

const CLASS_END_CASE CASES[] = {
    {"[^-]\\c*D", "\\,++X\\AaD\\", 1, 7, 9},   // the run at the end meets the zero and stops
    {"[^-]\\c*Q", "abcdefghijklmnop", 0, -1, -1},
    {"x\\c+", "ax\x01\x02", 1, 1, 4},
    {"x\\c*$", "ax\x01\x1f", 1, 1, 4},
    {"\\c*q", "nothing here but \x7f", 0, -1, -1},
};

TEST(RegexpClassEnd, ControlClassRunStopsAtTheSubjectEnd) {
    for (const CLASS_END_CASE& c : CASES) {
        CompiledRe re(c.pattern);
        ASSERT_EQ(re.status(), 0) << c.pattern;
        // The subject in a heap block of exactly its size, so that a read
        // past its end leaves the block.
        size_t len = strlen(c.subject);
        std::vector<char> subject(c.subject, c.subject + len + 1);
        regmatch m[1];
        EXPECT_EQ(re_exec_w(re.get(), subject.data(), 1, m), c.expected) << c.pattern;
        if (c.expected == 1) {
            EXPECT_EQ(m[0].match_start, c.match_start) << c.pattern;
            EXPECT_EQ(m[0].match_end, c.match_end) << c.pattern;
        }
    }
}

}  // namespace
