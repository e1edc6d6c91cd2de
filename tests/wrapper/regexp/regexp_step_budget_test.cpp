// A search whose backtracking would take exponential time gives up with -3
// after its step budget instead of hanging; ordinary searches are not
// affected by the budget.
#include <gtest/gtest.h>

#include <string>

#include "regexp.h"
#include "regexp_test_util.h"

namespace {

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += piece;
    return out;
}

struct BUDGET_CASE {
    std::string pattern;
    std::string subject;
    int expected;
};

TEST(RegexpStepBudget, HopelessBacktrackingEndsWithMinusThree) {
    const BUDGET_CASE cases[] = {
        // 18 greedy runs before a byte that never comes: ~200^18 ways to try.
        {repeat(".*", 18) + "[bc]", std::string(200, 'a'), -3},
        {repeat("a*", 18) + "[bc]", std::string(200, 'a'), -3},
        // The same shapes on subjects that end the search early still work.
        {repeat(".*", 18) + "[bc]", std::string(200, 'a') + "b", 1},
        {repeat(".*", 2) + "[bc]", std::string(200, 'a'), 0},
        {".*\\.res", std::string(250, 'x') + ".res", 1},
    };
    for (const BUDGET_CASE& c : cases) {
        CompiledRe re(c.pattern);
        ASSERT_EQ(re.status(), 0) << c.pattern;
        regmatch m[2];
        testing::internal::CaptureStderr();
        int got = re_exec_w(re.get(), c.subject.c_str(), 2, m);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expected) << c.pattern;
        if (c.expected == -3) {
            EXPECT_NE(log.find("match needs more backtracking than the matcher allows"), std::string::npos) << log;
        }
    }
}

}  // namespace
