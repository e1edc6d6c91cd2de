// Long subjects and deeply nested expressions: the engine answers without
// running out of stack; the compiler refuses groups nested past its bound.
#include <gtest/gtest.h>

#include <string>

#include "regexp.h"
#include "wrapper/regexp/regexp_test_util.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Runs the matcher on subjects of 100,000 bytes and the compiler on deeply nested groups. The
// subjects come from repeat and the nested expressions from nested, so every expected offset
// follows from a length. kLong must stay even: the subjects are kLong / 2 copies of "ab" and are
// expected to be exactly kLong bytes long.
constexpr int kLong = 100000;

std::string repeat(const std::string& unit, int times) {
    std::string s;
    s.reserve(unit.size() * static_cast<size_t>(times));
    for (int i = 0; i < times; ++i) s += unit;
    return s;
}

// Single-byte repetitions are counted in a loop: any length works.
TEST(RegexpLongSubject, FlatRepetitionsMatchWholeSubject) {
    const std::string subject = repeat("ab", kLong / 2);
    // Each pattern can take the subject from its first byte to its last, since it starts with a,
    // ends with b and holds no x. That is why one expected span, 0 to kLong, serves them all.
    const char* patterns[] = {".*", "^[ab]*$", "\\w+", "[^x]*b$", "a[^x]+"};
    for (const char* pattern : patterns) {
        CompiledRe re(pattern);
        ASSERT_EQ(re.status(), 0) << pattern;
        regmatch m[1];
        ASSERT_EQ(re_exec_w(re.get(), subject.c_str(), 1, m), 1) << pattern;
        EXPECT_EQ(m[0].match_start, 0) << pattern;
        EXPECT_EQ(m[0].match_end, kLong) << pattern;
    }
}

// Repeated groups and alternatives push one backtracking entry per
// iteration onto the matcher's heap stack: a 100,000-byte subject works.
TEST(RegexpLongSubject, DeepBacktrackingAnswers) {
    const std::string subject = repeat("ab", kLong / 2);
    struct {
        // Where the last pass of group 1 begins: 99,998 when a pass takes "ab", 99,999 when it
        // takes one letter. The end is kLong in either case.
        const char* pattern;
        int group_start;
    } cases[] = {{"(ab)*$", kLong - 2}, {"^(a|b)+$", kLong - 1}, {"(a|b)*x?$", kLong - 1}, {"((ab))+", kLong - 2}};
    for (const auto& c : cases) {
        CompiledRe re(c.pattern);
        ASSERT_EQ(re.status(), 0) << c.pattern;
        regmatch m[2];
        CaptureStderr();
        EXPECT_EQ(re_exec_w(re.get(), subject.c_str(), 2, m), 1) << c.pattern;
        EXPECT_EQ(GetCapturedStderr(), "") << c.pattern;
        EXPECT_EQ(m[0].match_start, 0) << c.pattern;
        EXPECT_EQ(m[0].match_end, kLong) << c.pattern;
        EXPECT_EQ(m[1].match_start, c.group_start) << c.pattern;
        EXPECT_EQ(m[1].match_end, kLong) << c.pattern;

        char* dest = nullptr;
        // "&" in the replacement stands for the whole match, which here is the whole subject, so
        // the result must equal it. The caller owns dest and hands it back through re_cfree.
        ASSERT_EQ(re_sub_w(re.get(), subject.c_str(), "&", &dest), 1) << c.pattern;
        EXPECT_EQ(std::string(dest), subject) << c.pattern;
        re_cfree(dest);
    }
}

// Subjects of file-name and path length.
TEST(RegexpLongSubject, RepeatedGroupOnPathLengthSubject) {
    const std::string subject = repeat("ab", 512);  // 1,024 bytes
    CompiledRe re("^(ab)*$");
    ASSERT_EQ(re.status(), 0);
    regmatch m[2];
    ASSERT_EQ(re_exec_w(re.get(), subject.c_str(), 2, m), 1);
    EXPECT_EQ(m[0].match_end, 1024);
    EXPECT_EQ(m[1].match_start, 1022);
    EXPECT_EQ(m[1].match_end, 1024);
}

// For example, nested(2, "a") gives "((a))".
std::string nested(int depth, const std::string& core) {
    return std::string(static_cast<size_t>(depth), '(') + core + std::string(static_cast<size_t>(depth), ')');
}

TEST(RegexpDeepNesting, AcceptedUpToTheLimit) {
    const int depth = 1000;
    CompiledRe re(nested(depth, "a|b"));
    ASSERT_EQ(re.status(), 0);
    regmatch m[3];
    // Only three of the 1,001 entries are requested. The x is skipped, so the match and the groups
    // around it start at offset 1.
    ASSERT_EQ(re_exec_w(re.get(), "xb", 3, m), 1);
    EXPECT_EQ(m[0].match_start, 1);
    EXPECT_EQ(m[2].match_start, 1);
    EXPECT_EQ(re_nsubexp(re.get()), depth + 1);
}

TEST(RegexpDeepNesting, RefusedBeyondTheLimit) {
    // 1,001 is the first depth refused. The unclosed case must also report the nesting and not the
    // missing parenthesis, so the depth is checked on the way in, before the end of the expression
    // is reached.
    struct {
        int depth;
        bool closed;
    } cases[] = {{1001, true}, {kLong, true}, {kLong, false}};
    for (const auto& c : cases) {
        std::string expression = c.closed ? nested(c.depth, "a") : std::string(static_cast<size_t>(c.depth), '(');
        tag_regexp* re = nullptr;
        CaptureStderr();
        EXPECT_EQ(re_comp_w(&re, expression.c_str()), RE_ERR_TOO_BIG) << c.depth;
        EXPECT_EQ(GetCapturedStderr(), "REGEXP ERROR: () nested too deeply\n") << c.depth;
        EXPECT_EQ(re, nullptr);
    }
}

}  // namespace
