// Search plans are shortcuts only: every expression must give the same
// result and the same match offsets with its plan as without it, and the
// common output-file patterns must get the plan meant for them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "regexp_plan.h"
#include "regexp_test_util.h"

namespace {

// The same expression with no search shortcut at all.
tag_regexp* plain_copy(const char* pattern) {
    tag_regexp* re = nullptr;
    if (re_comp_w(&re, pattern) != 0) return nullptr;
    re->first_char = 0;
    re->anchored = 0;
    re->must_text = nullptr;
    re->must_len = 0;
    memset(&re->plan, 0, sizeof re->plan);
    return re;
}

TEST(RegexpPlan, CommonPatternsGetTheirShape) {
    struct {
        const char* pattern;
        unsigned char kind;
    } cases[] = {
        {"result", RE_PLAN_ANYWHERE}, {"^res", RE_PLAN_PREFIX},    {"\\.txt$", RE_PLAN_SUFFIX},
        {"^out\\.dat$", RE_PLAN_WHOLE}, {"out|err", RE_PLAN_ANY_OF}, {"a|bc|d", RE_PLAN_ANY_OF},
        {"^a|b", RE_PLAN_NONE},       {"a.b", RE_PLAN_NONE},       {"(ab)", RE_PLAN_NONE},
        {"ab*", RE_PLAN_NONE},        {"a|b*", RE_PLAN_NONE},      {"a$|b", RE_PLAN_NONE},
        {"a|b|c|d|e|f|g|h|i", RE_PLAN_NONE},  // more alternatives than a plan holds
    };
    for (const auto& c : cases) {
        CompiledRe re(c.pattern);
        ASSERT_EQ(re.status(), 0) << c.pattern;
        EXPECT_EQ(re.get()->plan.literal_kind, c.kind) << c.pattern;
    }
    CompiledRe dat("[0-9]+\\.dat$");
    EXPECT_STREQ(dat.get()->plan.suffix, ".dat");
    EXPECT_TRUE(dat.get()->plan.has_start_set);
    EXPECT_NE(dat.get()->plan.lead_repeat, 0);
    CompiledRe nullable("a*");
    EXPECT_FALSE(nullable.get()->plan.has_start_set);  // matches the empty string anywhere
}

// "A+ literal B+" is answered without backtracking only when the literal
// cannot begin inside a run of A.
TEST(RegexpPlan, RunLiteralRunOnlyWhereNoByteIsGivenBack) {
    struct {
        const char* pattern;
        bool shape;
    } cases[] = {
        {"\\d+_\\w+", true},     {"\\d+_\\w*", true},       {"[0-9]+ab[a-z]+", true},
        {"\\w+_\\d+", false},    // "_" is a word byte: the run gives it back
        {"\\d+1\\w+", false},    {"\\d*_\\w+", false},      {"\\d+_\\w+$", false},
        {"^\\d+_\\w+", false},   {"\\d+_(\\w+)", false},    {"\\d+_\\w", false},
    };
    for (const auto& c : cases) {
        CompiledRe re(c.pattern);
        ASSERT_EQ(re.status(), 0) << c.pattern;
        EXPECT_EQ(re.get()->plan.literal_kind == RE_PLAN_RUN_LITERAL_RUN, c.shape) << c.pattern;
    }
}

TEST(RegexpPlan, SameResultsAsWithoutPlan) {
    const char* patterns[] = {
        "result", "^res", "\\.txt$", "^out\\.dat$", "out|err", "ab|abc", "abc|ab", "b|ab",
        "[0-9]+\\.dat$", "\\d+_\\w+", "a*b", "x*yz", "(ab)+c", "\\<res", "[^a]+b", "a+$",
        "\\D+1", "[ab]*c", "(a|b)*c", "a?b", "t$", "^$", "$", "^", "a*", "(x|y)z|q",
        "\\d\\d_", "a+b+c", "[0-9]*x$", "r.s|o",
    };
    const char* subjects[] = {
        "", "result", "xresult", "resul", "res_1.txt", "a.txt", ".txt.txt", "txt", "stdout",
        "stderr", "outerr", "errout", "ab", "abc", "xabcx", "42.dat", "x42.dat", "42.data",
        "12_ab", "1_", "_a", "aab", "aaac", "xyz", "yyz", "a b res", "abab", "ababc", "zq",
        "bbbbc", "q1", "a11_", "ras", "o", "t", "aaaa", "xx_99_yy",
    };
    for (const char* pattern : patterns) {
        CompiledRe planned(pattern);
        ASSERT_EQ(planned.status(), 0) << pattern;
        tag_regexp* plain = plain_copy(pattern);
        ASSERT_NE(plain, nullptr);
        for (const char* subject : subjects) {
            SCOPED_TRACE(std::string("/") + pattern + "/ on \"" + subject + "\"");
            regmatch a[2], b[2];
            int ra = re_exec_w(planned.get(), subject, 2, a);
            int rb = re_exec_w(plain, subject, 2, b);
            ASSERT_EQ(ra, rb);
            EXPECT_EQ(a[0].match_start, b[0].match_start);
            EXPECT_EQ(a[0].match_end, b[0].match_end);
            EXPECT_EQ(a[1].match_start, b[1].match_start);
            EXPECT_EQ(a[1].match_end, b[1].match_end);
            EXPECT_EQ(re_exec_w(planned.get(), subject, 0, nullptr), rb);
        }
        re_free(plain);
    }
}

// Output-file patterns as projects write them: literal names and suffixes,
// digit and word runs, anchors, alternatives, now and then a group.
std::string random_pattern(Random& random) {
    static const char* const kAtoms[] = {"res", "out", "a", "_", "\\.", "dat", "\\d", "\\w", "\\D",
                                         "[0-9]", "[a-z]", "[^_]", ".", "(ab|a)", "(_\\d)", "x"};
    static const char* const kWords[] = {"res", "out", "_", "dat", "ab", "a", "txt", "7_"};
    std::string text;
    if (random.below(10) == 0) {  // "lit1|lit2|...", the shape answered without the matcher
        for (int branches = 2 + random.below(4); branches > 0; --branches) {
            if (!text.empty()) text += '|';
            text += random.pick(kWords);
        }
        return text;
    }
    for (int branches = 1 + (random.below(4) == 0 ? random.below(3) : 0); branches > 0; --branches) {
        if (!text.empty()) text += '|';
        if (random.below(4) == 0) text += '^';
        for (int pieces = 1 + random.below(4); pieces > 0; --pieces) {
            text += random.pick(kAtoms);
            if (random.below(100) < 35) text += "*+?"[random.below(3)];
        }
        if (random.below(4) == 0) text += '$';
    }
    return text;
}

// File names from the same pieces; one in eight is a long run that makes a
// search give back many bytes.
std::string random_name(Random& random) {
    static const char* const kPieces[] = {"res", "out", "_", ".", "dat", "txt", "7", "42", "a", "b", "x", "-"};
    std::string name;
    if (random.below(8) == 0) {
        name.assign(static_cast<size_t>(100 + random.below(400)), "a7_"[random.below(3)]);
        name += random.pick(kPieces);
        return name;
    }
    for (int pieces = random.below(7); pieces > 0; --pieces) name += random.pick(kPieces);
    return name;
}

TEST(RegexpPlan, SeededRandomPatternsSameResultsAsWithoutPlan) {
    Random random(20261224u);
    for (int round = 0; round < 3000; ++round) {
        std::string pattern = random_pattern(random);
        CompiledRe planned(pattern);
        ASSERT_EQ(planned.status(), 0) << pattern;
        tag_regexp* plain = plain_copy(pattern.c_str());
        ASSERT_NE(plain, nullptr);
        for (int k = 0; k < 12; ++k) {
            std::string subject = random_name(random);
            SCOPED_TRACE("/" + pattern + "/ on \"" + subject + "\"");
            regmatch a[3], b[3];
            int ra = re_exec_w(planned.get(), subject.c_str(), 3, a);
            int rb = re_exec_w(plain, subject.c_str(), 3, b);
            ASSERT_EQ(ra, rb);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(a[i].match_start, b[i].match_start) << "entry " << i;
                EXPECT_EQ(a[i].match_end, b[i].match_end) << "entry " << i;
            }
            EXPECT_EQ(re_exec_w(planned.get(), subject.c_str(), 0, nullptr), rb);
        }
        re_free(plain);
    }
}

// The scans of the subject read many bytes at a time: matches must be found at
// every alignment of the subject and every place within it, and bytes
// above 127 must never count as members of an ASCII range.
TEST(RegexpPlan, StartSetScanAtEveryAlignmentAndPlace) {
    const char* patterns[] = {"[0-9]+x", "\\w+!", "[a-c]z|q", "7x", "bz|7x", "x!"};
    for (const char* pattern : patterns) {
        CompiledRe planned(pattern);
        ASSERT_EQ(planned.status(), 0) << pattern;
        tag_regexp* plain = plain_copy(pattern);
        ASSERT_NE(plain, nullptr);
        char buf[128];
        for (int offset = 0; offset < 32; ++offset) {
            for (int len = 0; len < 40; ++len) {
                for (int at = -1; at < len; ++at) {
                    char* subject = buf + offset;
                    for (int i = 0; i < len; ++i) subject[i] = (i % 3) ? '\xE9' : '-';
                    subject[len] = '\0';
                    if (at >= 0 && at + 2 <= len) {  // "7x" or "bz", then "!"
                        subject[at] = at % 2 ? 'b' : '7';
                        subject[at + 1] = at % 2 ? 'z' : 'x';
                        if (at + 2 < len) subject[at + 2] = '!';
                    }
                    SCOPED_TRACE(std::string(pattern) + " offset " + std::to_string(offset) + " len " +
                                 std::to_string(len) + " at " + std::to_string(at));
                    regmatch a[1], b[1];
                    ASSERT_EQ(re_exec_w(planned.get(), subject, 1, a), re_exec_w(plain, subject, 1, b));
                    EXPECT_EQ(a[0].match_start, b[0].match_start);
                    EXPECT_EQ(a[0].match_end, b[0].match_end);
                }
            }
        }
        re_free(plain);
    }
}

// The run-literal-run shape reads the subject as bit masks of up to 64
// bytes from its aligned start, and reads a block past the terminator when
// both lie in one page: every length (within the window and past it),
// every alignment, and subjects that end on the last byte of a page whose
// next page cannot be read.
TEST(RegexpPlan, RunLiteralRunAtEveryAlignmentLengthAndPageEnd) {
    const char* patterns[] = {"\\d+_\\w+", "\\d+_\\w*", "[0-9]+_x\\w+", "[a-c]+-[^-]+"};
    static const char kBytes[] = {'1', '7', '_', 'a', 'b', 'x', '-', 'Z', '\xE9'};
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    void* map =
        mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* first_page = static_cast<char*>(map);
    ASSERT_EQ(mprotect(first_page + page, static_cast<size_t>(page), PROT_NONE), 0);
    Random random(7310u);
    for (const char* pattern : patterns) {
        CompiledRe planned(pattern);
        ASSERT_EQ(planned.status(), 0) << pattern;
        ASSERT_EQ(planned.get()->plan.literal_kind, RE_PLAN_RUN_LITERAL_RUN) << pattern;
        tag_regexp* plain = plain_copy(pattern);
        ASSERT_NE(plain, nullptr);
        char buf[160];
        for (int round = 0; round < 600; ++round) {
            const int len = random.below(100);
            std::string text;
            for (int i = 0; i < len; ++i) text += kBytes[random.below(static_cast<int>(sizeof kBytes))];
            // Every alignment in an ordinary buffer, then at the end of the page.
            for (int offset = 0; offset <= 32; ++offset) {
                char* subject = offset < 32 ? buf + offset : first_page + page - len - 1;
                memcpy(subject, text.c_str(), text.size() + 1);
                SCOPED_TRACE(std::string("/") + pattern + "/ on \"" + text + "\" at " + std::to_string(offset));
                regmatch a[2], b[2];
                ASSERT_EQ(re_exec_w(planned.get(), subject, 2, a), re_exec_w(plain, subject, 2, b));
                ASSERT_EQ(a[0].match_start, b[0].match_start);
                ASSERT_EQ(a[0].match_end, b[0].match_end);
                ASSERT_EQ(a[1].match_start, -1);
                ASSERT_EQ(re_exec_w(planned.get(), subject, 0, nullptr), re_exec_w(plain, subject, 0, nullptr));
            }
        }
        re_free(plain);
    }
    munmap(map, static_cast<size_t>(2 * page));
}

}  // namespace
