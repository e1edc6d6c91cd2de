// Matching behaviour of the dialect: what matches, where, and which offsets
// each group reports.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "regexp.h"
#include "wrapper/regexp/regexp_test_util.h"
#include "param_name.h"

namespace {

using Span = std::pair<int, int>;

// Unlisted entries are checked too: a case that lists two spans also demands that entries 2 to 15
// are -1, and an empty list demands it of all 16.
struct MatchCase {
    const char* pattern;
    std::string subject;
    int result;
    std::vector<Span> entries;  // expected entries 0..n-1; the rest stay -1
};

std::ostream& operator<<(std::ostream& os, const MatchCase& c) {
    return os << "/" << c.pattern << "/ on \"" << c.subject << "\"";
}

class RegexpMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RegexpMatch, ResultAndOffsets) {
    const MatchCase& c = GetParam();
    CompiledRe re(c.pattern);
    ASSERT_EQ(re.status(), 0);

    regmatch m[16];
    // The fill value is neither a valid offset here nor -1, so an entry that the search forgets to
    // reset shows up as 77.
    for (regmatch& e : m) e = {77, 77};
    ASSERT_EQ(re_exec_w(re.get(), c.subject.c_str(), 16, m), c.result);
    for (int i = 0; i < 16; ++i) {
        Span want = i < static_cast<int>(c.entries.size()) ? c.entries[i] : Span{-1, -1};
        EXPECT_EQ(Span(m[i].match_start, m[i].match_end), want) << "entry " << i;
    }
    // The result must not depend on whether offsets are wanted.
    EXPECT_EQ(re_exec_w(re.get(), c.subject.c_str(), 0, nullptr), c.result);
}

// Several rows pin down what is not special. "^" and "$" stay anchors in the middle of a pattern,
// so "a^b" does not even match its own text. Braces are literal, "\\1" is the digit and not a back
// reference, and "\\t" is the letter "t" and not a tab. "x*" on "aaa" gives {0, 0}, because an
// empty match at the first position beats looking further.
const MatchCase kBasics[] = {
    {"\\d+", "abc123", 1, {{3, 6}}},
    {"^a", "ba", 0, {}},
    {"^ab", "abab", 1, {{0, 2}}},
    {"b$", "ab", 1, {{1, 2}}},
    {"b$", "ba", 0, {}},
    {"a.c", "xabcx", 1, {{1, 4}}},
    {"a*", "", 1, {{0, 0}}},
    {"x*", "aaa", 1, {{0, 0}}},
    {"", "abc", 1, {{0, 0}}},
    {"", "", 1, {{0, 0}}},
    {"^$", "", 1, {{0, 0}}},
    {"^$", "a", 0, {}},
    {"a^b", "a^b", 0, {}},
    {"a$b", "a$b", 0, {}},
    {"A", "a", 0, {}},
    {"b", "aab", 1, {{2, 3}}},
    {"a{2}", "a{2}", 1, {{0, 4}}},
    {"\\.txt$", "out.txt", 1, {{3, 7}}},
    {"\\.txt$", "outxtxt", 0, {}},
    {"\\t", "t", 1, {{0, 1}}},
    {"\\t", "\t", 0, {}},
    {"\\1", "x1", 1, {{1, 2}}},
    {"a\\*", "aa*", 1, {{1, 3}}},
    {"\\\\", "a\\b", 1, {{1, 2}}},
};
// The subject goes into the name as well, because the same pattern appears with several subjects.
INSTANTIATE_TEST_SUITE_P(Basics, RegexpMatch, ::testing::ValuesIn(kBasics),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.pattern, p.subject);
                         });

// "[--/]" is a range from "-" to "/", and "." lies between them. "[a-c-e]" matches "d" because the
// end of one range may start the next, here "c-e". "[^a]" fails on an empty subject: a negated set
// does not accept the terminating zero.
const MatchCase kSets[] = {
    {"[a-c]x", "bx", 1, {{0, 2}}},
    {"[^a-c]x", "bx", 0, {}},
    {"[^a-c]x", "dx", 1, {{0, 2}}},
    {"[]a]", "]", 1, {{0, 1}}},
    {"[]a]", "a", 1, {{0, 1}}},
    {"[]a]", "b", 0, {}},
    {"[^]a]", "]", 0, {}},
    {"[^]a]", "x", 1, {{0, 1}}},
    {"[a-]", "-", 1, {{0, 1}}},
    {"[-a]", "-", 1, {{0, 1}}},
    {"[a-a]", "a", 1, {{0, 1}}},
    {"[--/]", ".", 1, {{0, 1}}},
    {"[a-c-e]", "d", 1, {{0, 1}}},
    {"[\x80-\xff]", "a\xe9", 1, {{1, 2}}},
    {"[^a]", "", 0, {}},
    {"[ab]*c", "abbac", 1, {{0, 5}}},
};
INSTANTIATE_TEST_SUITE_P(Sets, RegexpMatch, ::testing::ValuesIn(kSets),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.pattern, p.subject);
                         });

// An upper-case letter negates its class, so "\\A" accepts the byte that "\\a" refuses. "\\n" is a
// class that takes "!" and refuses a newline. "\\<" and "\\>" consume nothing: in "abc b" the
// first "b" is followed by a word character, so "b\\>" matches only at {4, 5}.
const MatchCase kClasses[] = {
    {"\\m", "-5", 1, {{1, 2}}},
    {"\\M", "a", 0, {}},  // class 0 negated is still negated
    {"\\M", "-", 1, {{0, 1}}},
    {"\\a", "1z", 1, {{1, 2}}},
    {"\\a", "\xe9", 0, {}},  // bytes above 127 are in no class
    {"\\A", "\xe9", 1, {{0, 1}}},
    {"\\b", "x\ty", 1, {{1, 2}}},
    {"\\b", "x\ny", 0, {}},
    {"\\c", "a\x7f", 1, {{1, 2}}},
    {"\\g", " !", 1, {{1, 2}}},
    {"\\l", "Ab", 1, {{1, 2}}},
    {"\\p", "\t ", 1, {{1, 2}}},
    {"\\n", "a!", 1, {{1, 2}}},
    {"\\n", "\n", 0, {}},
    {"\\s", "a\r", 1, {{1, 2}}},
    {"\\u", "aB", 1, {{1, 2}}},
    {"\\x", "gF", 1, {{1, 2}}},
    {"\\w", "-_", 1, {{1, 2}}},
    {"\\D", "x", 1, {{0, 1}}},
    {"\\D", "5", 0, {}},
    {"\\W", "-", 1, {{0, 1}}},
    {"\\W", "_", 0, {}},
    {"\\d*x", "12x", 1, {{0, 3}}},
    {"\\S+", "  ab c", 1, {{2, 4}}},
    {"\\<b", "ab b", 1, {{3, 4}}},
    {"\\<ab", "xab", 0, {}},
    {"\\<ab", "ab", 1, {{0, 2}}},
    {"b\\>", "abc b", 1, {{4, 5}}},
    {"\\>", "", 1, {{0, 0}}},
    {"\\<?a", "ba", 1, {{1, 2}}},
};
INSTANTIATE_TEST_SUITE_P(Classes, RegexpMatch, ::testing::ValuesIn(kClasses),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.pattern, p.subject);
                         });

// A quantifier applies to the last character only, so "hello*" matches "hell". For "a*ab" on
// "aaab" the run first takes three "a" and must give one back before "ab" fits at offset 2, which
// makes the match {0, 4}.
const MatchCase kRepetition[] = {
    {"abc*", "ab", 1, {{0, 2}}},
    {"abc*", "abccc", 1, {{0, 5}}},
    {"hello*", "hell", 1, {{0, 4}}},
    {"ab?", "a", 1, {{0, 1}}},
    {"ab+", "abbb", 1, {{0, 4}}},
    {"ab+", "a", 0, {}},
    {"a+", "baaa", 1, {{1, 4}}},
    {"a*ab", "aaab", 1, {{0, 4}}},
    {"a?", "", 1, {{0, 0}}},
    {".*b", "abab", 1, {{0, 4}}},
    {"a|ab", "ab", 1, {{0, 1}}},  // earlier alternative first
    {"ab|a", "ab", 1, {{0, 2}}},
    {"x|", "a", 1, {{0, 0}}},
    {"a*xyz", "aaxyz", 1, {{0, 5}}},
    {"a*xyz", "aaxy", 0, {}},
};
INSTANTIATE_TEST_SUITE_P(Repetition, RegexpMatch, ::testing::ValuesIn(kRepetition),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.pattern, p.subject);
                         });

// A group keeps its last span even when a later iteration skips it. For "(a|(b))*" on "ba", the
// first pass sets groups 1 and 2 to {0, 1}; the second takes "a", moves group 1 to {1, 2} and
// leaves group 2 alone. The ten nested groups repeat a numbered group node inside a loop.
const MatchCase kGroups[] = {
    {"(ab)+", "ababx", 1, {{0, 4}, {2, 4}}},  // last iteration
    {"(a|b)*c", "abac", 1, {{0, 4}, {2, 3}}},
    {"(a|b)+", "ab", 1, {{0, 2}, {1, 2}}},
    {"(ab)*", "x", 1, {{0, 0}}},
    {"(a)|b", "b", 1, {{0, 1}}},
    {"(a*)b", "aab", 1, {{0, 3}, {0, 2}}},
    {"((a)(b))", "ab", 1, {{0, 2}, {0, 2}, {0, 1}, {1, 2}}},
    {"(a|ab)(c|bcd)", "abcd", 1, {{0, 4}, {0, 1}, {1, 4}}},
    {"(a|(b))*", "ba", 1, {{0, 2}, {1, 2}, {0, 1}}},
    {"()", "x", 1, {{0, 0}, {0, 0}}},
    {"(x)?y", "y", 1, {{0, 1}}},
    {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)", "-abcdefghijkl",
     1,
     {{1, 13}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9},
      {9, 10}, {10, 11}, {11, 12}, {12, 13}}},
    {"((((((((((x))))))))))+", "xx", 1,
     {{0, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}}},
};
INSTANTIATE_TEST_SUITE_P(Groups, RegexpMatch, ::testing::ValuesIn(kGroups),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.pattern, p.subject);
                         });

// Entries at or beyond match_count are never written.
TEST(RegexpMatchEntries, OnlyTheGivenNumberIsWritten) {
    CompiledRe re("(a)(b)");
    ASSERT_EQ(re.status(), 0);
    // The expression fills three entries, but the first call offers two, so the span of group 2
    // has to be dropped and m[2] keeps its 9s.
    regmatch m[3] = {{9, 9}, {9, 9}, {9, 9}};
    ASSERT_EQ(re_exec_w(re.get(), "ab", 2, m), 1);
    EXPECT_EQ(Span(m[0].match_start, m[0].match_end), Span(0, 2));
    EXPECT_EQ(Span(m[1].match_start, m[1].match_end), Span(0, 1));
    EXPECT_EQ(Span(m[2].match_start, m[2].match_end), Span(9, 9));

    ASSERT_EQ(re_exec_w(re.get(), "ab", 0, m), 1);
    EXPECT_EQ(m[0].match_start, 0);  // untouched from the previous call

    // A failed search still writes: it resets the entries it was given to -1, so spans from an
    // earlier match do not survive.
    ASSERT_EQ(re_exec_w(re.get(), "ba", 3, m), 0);
    for (const regmatch& e : m) EXPECT_EQ(Span(e.match_start, e.match_end), Span(-1, -1));
}

// A subject may begin inside a larger buffer: the byte before it is not
// part of the subject and must not be looked at.
TEST(RegexpMatchEntries, WordStartAtSubjectStartIgnoresPrecedingByte) {
    CompiledRe re("\\<ab");
    ASSERT_EQ(re.status(), 0);
    const char buffer[] = "xab";
    regmatch m[1];
    // The same pattern on the whole "xab" does not match, so reading the "x" in front of the
    // subject would turn this result into 0.
    ASSERT_EQ(re_exec_w(re.get(), buffer + 1, 1, m), 1);
    EXPECT_EQ(Span(m[0].match_start, m[0].match_end), Span(0, 2));
}

// Group numbers beyond one byte must survive: group 256 would otherwise
// alias group 0.
TEST(RegexpMatchEntries, HundredsOfGroupsReportTheirOwnOffsets) {
    // Needs to be above 256 to reach group numbers that do not fit in one byte. Group k matches
    // the k-th character, so group 256 must report {255, 256}.
    const int groups = 300;
    std::string pattern, subject;
    for (int i = 0; i < groups; ++i) {
        pattern += "(.)";
        subject += static_cast<char>('a' + i % 26);
    }
    CompiledRe re(pattern);
    ASSERT_EQ(re.status(), 0);
    // The count includes the whole match as entry 0, so m below needs groups + 1 elements.
    EXPECT_EQ(re_nsubexp(re.get()), groups + 1);
    std::vector<regmatch> m(groups + 1);
    ASSERT_EQ(re_exec_w(re.get(), subject.c_str(), groups + 1, m.data()), 1);
    EXPECT_EQ(Span(m[0].match_start, m[0].match_end), Span(0, groups));
    for (int k = 1; k <= groups; ++k)
        EXPECT_EQ(Span(m[k].match_start, m[k].match_end), Span(k - 1, k)) << "group " << k;
}

// The count comes from the pattern and not from a match: "(a)|(b)" gives 3 although only one side
// can take part. Escaped parentheses are literals and add nothing.
TEST(RegexpMatchEntries, SubexpressionCount) {
    struct {
        const char* pattern;
        int count;
    } cases[] = {{"abc", 1}, {"(a)|(b)", 3}, {"((a)(b(c)))", 5}, {"\\(a\\)", 1}};
    for (const auto& c : cases) {
        CompiledRe re(c.pattern);
        ASSERT_EQ(re.status(), 0) << c.pattern;
        EXPECT_EQ(re_nsubexp(re.get()), c.count) << c.pattern;
    }
}

// One compiled expression searched from several threads at once gives every
// thread the same answers as a single thread.
TEST(RegexpConcurrency, SharedExpressionAcrossThreads) {
    CompiledRe re("(\\w+)\\.(txt|dat)$");
    ASSERT_EQ(re.status(), 0);
    const std::vector<std::string> subjects = {"out.txt", "a.dat", "x.txt.gz", "result_12.dat", ".txt", "n"};
    // Sized before the threads start, because each thread keeps a reference to its own element and
    // a reallocation would leave it dangling. No two threads write to the same vector, so no lock
    // is needed.
    std::vector<std::vector<int>> seen(4);
    std::vector<std::thread> threads;
    for (auto& out : seen) {
        threads.emplace_back([&re, &subjects, &out] {
            for (int round = 0; round < 200; ++round) {
                for (const std::string& s : subjects) {
                    regmatch m[3];
                    int r = re_exec_w(re.get(), s.c_str(), 3, m);
                    // Packs result, match start and end of group 1 into one number.
                    // "result_12.dat" gives 1000 + 0 + 9. A failed search gives 0 - 10 - 1 = -11,
                    // which relies on its entries being set to -1. Only the first round is
                    // recorded; the others keep the searches overlapping.
                    if (round == 0) out.push_back(r * 1000 + m[0].match_start * 10 + m[1].match_end);
                }
            }
        });
    }
    // The joins must come before seen is read, and before the locals that the threads refer to go
    // out of scope.
    for (auto& t : threads) t.join();
    // In the order of subjects. "x.txt.gz" fails on the "$", and ".txt" fails because "\\w+" needs
    // at least one character before the dot.
    const std::vector<int> expected = {1000 + 0 + 3, 1000 + 0 + 1, -10 - 1, 1000 + 0 + 9, -10 - 1, -10 - 1};
    for (const auto& out : seen) EXPECT_EQ(out, expected);
}

}  // namespace
