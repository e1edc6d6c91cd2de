// Differential test against the C library's POSIX extended regular
// expressions, on the syntax both dialects share: literals, ".", sets and
// ranges, "*", "+", "?", "|", groups, "^" and "$".
//
// Both engines report the leftmost match, so they must agree on whether there
// is a match and where it starts. The end can differ: POSIX takes the longest
// match at that start, a backtracking engine the first one in its order. Where
// the two orders provably coincide (no alternation and at most one
// quantifier), the whole span must agree; elsewhere our end can only be at or
// before the POSIX end.
#include <gtest/gtest.h>

#include <cstring>
#include <regex.h>

#include <cstdint>
#include <string>
#include <vector>

#include "regexp.h"
#include "regexp_plan.h"
#include "wrapper/regexp/regexp_test_util.h"

namespace {

struct Pattern {
    std::string text;
    int quantifiers = 0;
    bool alternation = false;
    // Backtracking order then finds the longest match at each start first.
    bool orders_agree() const { return !alternation && quantifiers <= 1; }
};

class PatternGenerator {
public:
    explicit PatternGenerator(Random& random) : random_(random) {}

    Pattern make() {
        Pattern p;
        expression(p, 0);
        return p;
    }

private:
    void expression(Pattern& p, int depth) {
        branch(p, depth);
        for (int alternatives = 1; alternatives < 3 && random_.below(100) < 18; ++alternatives) {
            p.text += '|';
            p.alternation = true;
            branch(p, depth);
        }
    }

    void branch(Pattern& p, int depth) {
        for (int pieces = 1 + random_.below(4); pieces > 0; --pieces) piece(p, depth);
    }

    void piece(Pattern& p, int depth) {
        if (!atom(p, depth)) return;
        if (random_.below(100) < 30) {
            p.text += "*+?"[random_.below(3)];
            p.quantifiers++;
        }
    }

    // Appends an atom; returns whether a quantifier may follow it.
    bool atom(Pattern& p, int depth) {
        static const char* const kSets[] = {"[ab]", "[^a]", "[a-c]", "[b-c]", "[]a]", "[a-]", "[^]b]", "[^-c]"};
        int pick = random_.below(100);
        if (pick < 45) {
            p.text += "abc"[random_.below(3)];
        } else if (pick < 50) {
            p.text += '-';
        } else if (pick < 58) {
            p.text += '.';
        } else if (pick < 72) {
            p.text += kSets[random_.below(8)];
        } else if (pick < 90 && depth < 2) {
            p.text += '(';
            expression(p, depth + 1);
            p.text += ')';
        } else if (pick < 95) {
            p.text += random_.below(2) ? '^' : '$';
            return false;
        } else {
            p.text += "ab"[random_.below(2)];
        }
        return true;
    }

    Random& random_;
};

std::string make_subject(Random& random) {
    static const char kBytes[] = "aaabbbccc-]";
    std::string s;
    for (int n = random.below(9); n > 0; --n) s += kBytes[random.below(sizeof kBytes - 1)];
    return s;
}

struct PosixRe {
    regex_t re;
    bool ok;
    explicit PosixRe(const std::string& pattern) { ok = regcomp(&re, pattern.c_str(), REG_EXTENDED) == 0; }
    ~PosixRe() {
        if (ok) regfree(&re);
    }
};

// Same expression without its search hints: they may only save time.
tag_regexp* without_hints(const std::string& pattern) {
    tag_regexp* re = nullptr;
    if (re_comp_w(&re, pattern.c_str()) != 0) return nullptr;
    re->first_char = 0;
    re->anchored = 0;
    re->must_text = nullptr;
    re->must_len = 0;
    memset(&re->plan, 0, sizeof re->plan);
    return re;
}

TEST(RegexpPosixDifferential, GeneratedPatternsAgree) {
    Random random(20261222u);
    PatternGenerator generator(random);
    for (int round = 0; round < 2500; ++round) {
        Pattern pattern = generator.make();
        ::testing::internal::CaptureStderr();  // refusals report themselves
        CompiledRe ours(pattern.text);
        ::testing::internal::GetCapturedStderr();
        if (ours.status() != 0) {
            // Only refusals of empty repeated operands are expected here.
            EXPECT_EQ(ours.status(), RE_ERR_QUANTIFIER) << pattern.text;
            continue;
        }
        PosixRe posix(pattern.text);
        ASSERT_TRUE(posix.ok) << pattern.text;
        tag_regexp* plain = without_hints(pattern.text);
        ASSERT_NE(plain, nullptr);

        for (int k = 0; k < 4; ++k) {
            std::string subject = make_subject(random);
            SCOPED_TRACE("/" + pattern.text + "/ on \"" + subject + "\"");
            regmatch m[1];
            int result = re_exec_w(ours.get(), subject.c_str(), 1, m);
            regmatch_t pm[1];
            bool posix_match = regexec(&posix.re, subject.c_str(), 1, pm, 0) == 0;

            ASSERT_GE(result, 0);
            ASSERT_EQ(result == 1, posix_match);
            regmatch plain_m[1];
            EXPECT_EQ(re_exec_w(plain, subject.c_str(), 1, plain_m), result);
            if (!posix_match) continue;
            EXPECT_EQ(plain_m[0].match_start, m[0].match_start);
            EXPECT_EQ(plain_m[0].match_end, m[0].match_end);

            EXPECT_EQ(m[0].match_start, pm[0].rm_so);
            if (pattern.orders_agree()) {
                EXPECT_EQ(m[0].match_end, pm[0].rm_eo);
            } else {
                EXPECT_GE(m[0].match_end, m[0].match_start);
                EXPECT_LE(m[0].match_end, pm[0].rm_eo);
            }
        }
        re_free(plain);
    }
}

}  // namespace
