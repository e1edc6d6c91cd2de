// Expressions whose plain backtracking takes exponential time, or nests one
// level per subject byte, get their exact answer, and quickly: each case
// must finish within a loose bound of CPU time (far above what it needs,
// far below what exponential backtracking would take).
#include <gtest/gtest.h>

#include <time.h>

#include <ostream>
#include <string>

#include "common_test_support.h"
#include "regexp.h"
#include "regexp_test_util.h"

namespace {

// Stretched in the instrumented builds, whose checks multiply the work of
// every step.
constexpr double kCpuBoundSeconds = 0.05 * test_support::INSTRUMENTED_SLOWDOWN;

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += piece;
    return out;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct HARD_CASE {
    std::string pattern;
    std::string subject;
    int expected;     // 1 or 0
    regmatch whole;   // on a match
    regmatch group1;  // on a match
};

const regmatch kUnset = {-1, -1};
const int kLong = 64 * 1024;

const HARD_CASE kCases[] = {
    // Matches found only after the failing starts before them.
    {"(\\w+-?)*\\.dat", "simulationresultsfinal.2024.dat", 1, {23, 31}, {23, 27}},
    {"(a|a)*b", std::string(20, 'a') + "cb", 1, {21, 22}, kUnset},
    {"(a|a|a)*ab", std::string(25, 'a') + "b", 1, {0, 26}, {23, 24}},
    {"(a|b)*c", repeat("ab", 500) + "c", 1, {0, 1001}, {999, 1000}},
    {"x(.)*", "x" + std::string(2000, 'y'), 1, {0, 2001}, {2000, 2001}},
    {"((a+)+)+b", std::string(40, 'a') + "b", 1, {0, 41}, {0, 40}},
    {"(x+x+)+y", std::string(1000, 'x') + "y", 1, {0, 1001}, {0, 1000}},
    {repeat(".*", 18) + "[bc]", std::string(200, 'a') + "b", 1, {0, 201}, kUnset},
    // Long subjects: one step of the stack per group boundary, no limit.
    {"(a|b)*c", repeat("ab", kLong / 2) + "c", 1, {0, kLong + 1}, {kLong - 1, kLong}},
    {"(\\w+-?)*\\.dat", repeat("run-", kLong / 4) + ".dat", 1, {0, kLong + 4}, {kLong - 4, kLong}},
    {"^(ab|a)*$", repeat("ab", kLong / 2), 1, {0, kLong}, {kLong - 2, kLong}},
    {"x(.)*", "x" + std::string(kLong, 'y'), 1, {0, kLong + 1}, {kLong, kLong + 1}},
    // Straight-line shapes with several repetitions in a row.
    {"a+a+a+a+a+c", std::string(500, 'a') + "b" + std::string(5, 'a') + "c", 1, {501, 507}, kUnset},
    // Near misses: every way must be ruled out.
    {"(\\w+-?)*\\.dat", "simulationresults_dat.2024.dax", 0, kUnset, kUnset},
    {"(a|a)*b", std::string(30, 'a'), 0, kUnset, kUnset},
    {"(a|a)*b|q", std::string(30, 'a') + "c", 0, kUnset, kUnset},
    {"((a+)+)+b", std::string(40, 'a') + "c", 0, kUnset, kUnset},
    {"(x+x+)+y", std::string(1000, 'x') + "zy", 0, kUnset, kUnset},
    {repeat(".*", 18) + "[bc]", std::string(200, 'a'), 0, kUnset, kUnset},
    {repeat("a*", 18) + "[bc]", std::string(200, 'a'), 0, kUnset, kUnset},
    {"a+a+a+a+a+c", std::string(500, 'a') + "bc", 0, kUnset, kUnset},
    {"(a|b)*c|q", repeat("ab", kLong / 2), 0, kUnset, kUnset},
    {"(\\w+-?)*\\.dat", repeat("run-", kLong / 4) + ".da", 0, kUnset, kUnset},
};

void PrintTo(const HARD_CASE& c, std::ostream* os) {
    *os << "/" << c.pattern << "/ on " << c.subject.size() << " bytes \"" << c.subject.substr(0, 40) << "\"";
}

class RegexpBoundedTime : public ::testing::TestWithParam<HARD_CASE> {};

TEST_P(RegexpBoundedTime, ExactAnswerWithinTheBound) {
    const HARD_CASE& c = GetParam();
    CompiledRe re(c.pattern);
    ASSERT_EQ(re.status(), 0);
    regmatch m[2];
    testing::internal::CaptureStderr();
    double start = thread_cpu_seconds();
    int got = re_exec_w(re.get(), c.subject.c_str(), 2, m);
    double spent = thread_cpu_seconds() - start;
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(got, c.expected);
    EXPECT_LT(spent, kCpuBoundSeconds);
    EXPECT_EQ(log, "");
    EXPECT_EQ(m[0].match_start, c.whole.match_start);
    EXPECT_EQ(m[0].match_end, c.whole.match_end);
    EXPECT_EQ(m[1].match_start, c.group1.match_start);
    EXPECT_EQ(m[1].match_end, c.group1.match_end);
    // Without match entries the answer is the same.
    EXPECT_EQ(re_exec_w(re.get(), c.subject.c_str(), 0, nullptr), c.expected);
}

// A short description of a case for its test name.
std::string case_name(const ::testing::TestParamInfo<HARD_CASE>& info) {
    std::string name = std::to_string(info.index) + "_" + (info.param.expected ? "match" : "none") + "_len" +
                       std::to_string(info.param.subject.size());
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, RegexpBoundedTime, ::testing::ValuesIn(kCases), case_name);

}  // namespace
