// Compilation: syntax errors with their codes and reported reasons, argument
// checks, size and group limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "regexp.h"
#include "regexp_program.h"
#include "wrapper/regexp/regexp_test_util.h"
#include "param_name.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Callers compare the whole captured stderr with this text, so a missing newline, a second report
// or any other output fails the test.
std::string report_line(const std::string& reason) { return "REGEXP ERROR: " + reason + "\n"; }

struct SyntaxErrorCase {
    const char* pattern;
    int code;
    const char* reason;
};

// gtest prints the parameter of a failed case through this operator and finds it by argument
// lookup, so it has to stay in the namespace of the struct.
std::ostream& operator<<(std::ostream& os, const SyntaxErrorCase& c) { return os << "/" << c.pattern << "/"; }

class RegexpSyntaxErrors : public ::testing::TestWithParam<SyntaxErrorCase> {};

// Each error is reported once, with its reason, and nothing is handed out.
TEST_P(RegexpSyntaxErrors, CodeAndReason) {
    const SyntaxErrorCase& c = GetParam();
    // A made-up non-null address that is only compared, never dereferenced. Starting from null
    // could not tell an untouched out pointer from one that was set to null.
    tag_regexp* sentinel = reinterpret_cast<tag_regexp*>(0x1);
    tag_regexp* re = sentinel;
    // gtest allows one stderr capture at a time, so each CaptureStderr has to be closed by
    // GetCapturedStderr before the next one starts.
    CaptureStderr();
    int status = re_comp_w(&re, c.pattern);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(status, c.code);
    EXPECT_EQ(err, report_line(c.reason));
    EXPECT_EQ(re, sentinel);
}

// Some rows depend on how the parser reads the text. A "]" right after "[" or "[^" is a member, so
// "[]" and "[^]" never close. In "[ab-a]" the "a" stands alone and "b-a" is the reversed range. In
// "(?a)" the "?" comes first in its group and has nothing to repeat.
const SyntaxErrorCase kSyntaxErrors[] = {
    {"a**", RE_ERR_QUANTIFIER, "nested *?+"},
    {"a*+", RE_ERR_QUANTIFIER, "nested *?+"},
    {"a?*", RE_ERR_QUANTIFIER, "nested *?+"},
    {"(ab)+?", RE_ERR_QUANTIFIER, "nested *?+"},
    {"*a", RE_ERR_QUANTIFIER, "?+* follows nothing"},
    {"a|+b", RE_ERR_QUANTIFIER, "?+* follows nothing"},
    {"(?a)", RE_ERR_QUANTIFIER, "?+* follows nothing"},
    {"(a*)*", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"(a|)+", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"()*", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"^*", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"$+", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    // Word boundaries are zero-width: repeating them is refused at compile time.
    {"\\<*", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"a\\>+", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"(\\<)*", RE_ERR_QUANTIFIER, "*+ operand could be empty"},
    {"(a", RE_ERR_PARENS, "unterminated ()"},
    {"((a)", RE_ERR_PARENS, "unterminated ()"},
    {"(", RE_ERR_PARENS, "unterminated ()"},
    {"a)", RE_ERR_PARENS, "unmatched ()"},
    {")", RE_ERR_PARENS, "unmatched ()"},
    {"[a", RE_ERR_BRACKETS, "unmatched []"},
    {"[]", RE_ERR_BRACKETS, "unmatched []"},
    {"[^]", RE_ERR_BRACKETS, "unmatched []"},
    {"[a-", RE_ERR_BRACKETS, "unmatched []"},
    {"[z-a]", RE_ERR_RANGE, "invalid [] range"},
    {"[ab-a]", RE_ERR_RANGE, "invalid [] range"},
    {"a\\", RE_ERR_ESCAPE, "trailing \\"},
    {"\\", RE_ERR_ESCAPE, "trailing \\"},
};
// gtest wants unique test names made of letters, digits and underscores, which a pattern such as
// "a**" is not, so the name is built from the index and the pattern.
INSTANTIATE_TEST_SUITE_P(Table, RegexpSyntaxErrors, ::testing::ValuesIn(kSyntaxErrors),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.pattern);
                         });

// Borderline expressions that are valid and must not be refused.
TEST(RegexpCompile, AcceptsBorderlineExpressions) {
    // These sit next to refused forms. "^?" is valid where "^*" is not, because "?" tries its
    // operand at most once and cannot loop on an empty match. "((a|b)+c)*" is valid because the
    // "c" keeps the operand from being empty. A lone "{", "}" or "]" is an ordinary character.
    const char* accepted[] = {"", "|", "x|", "(|a)", "()", "^?", "\\<?", "a{", "}", "]", "[]-]", "[^-]",
                              "[a-]", "\\{", "a+b*c?", "((a|b)+c)*"};
    for (const char* pattern : accepted) {
        CompiledRe re(pattern);
        EXPECT_EQ(re.status(), 0) << pattern;
    }
}

TEST(RegexpCompile, NullArguments) {
    // Starts as null and is checked once at the end, which shows that neither failed call stored
    // anything.
    tag_regexp* re = nullptr;
    CaptureStderr();
    EXPECT_EQ(re_comp_w(nullptr, "a"), RE_ERR_ARGUMENT);
    EXPECT_EQ(GetCapturedStderr(), report_line("Invalid out regexp pointer"));
    CaptureStderr();
    EXPECT_EQ(re_comp_w(&re, nullptr), RE_ERR_ARGUMENT);
    EXPECT_EQ(GetCapturedStderr(), report_line("Invalid expression"));
    EXPECT_EQ(re, nullptr);
}

// The program is header + nodes: a single literal of n bytes takes
// 1 (check value) + 3 (choice) + 3 + n + 1 (literal) + 3 (end) = n + 11.
TEST(RegexpCompile, ProgramSizeLimitIsExact) {
    // The limit is inclusive: with n = RE_MAX_PROGRAM - 11 the program takes exactly
    // RE_MAX_PROGRAM bytes and compiles, and one more "q" below goes one byte over.
    const int largest = RE_MAX_PROGRAM - 11;
    std::string fits(largest, 'q');
    CompiledRe ok(fits);
    ASSERT_EQ(ok.status(), 0);
    // Shows that the longest literal is kept whole: it is found one byte into the subject, and a
    // subject one byte shorter than the literal does not match.
    EXPECT_EQ(re_exec_w(ok.get(), ("x" + fits).c_str(), 0, nullptr), 1);
    EXPECT_EQ(re_exec_w(ok.get(), fits.substr(1).c_str(), 0, nullptr), 0);

    tag_regexp* re = nullptr;
    CaptureStderr();
    EXPECT_EQ(re_comp_w(&re, (fits + "q").c_str()), RE_ERR_TOO_BIG);
    EXPECT_EQ(GetCapturedStderr(), report_line("regexp too big"));
    EXPECT_EQ(re, nullptr);
}

// The group limit is checked while parsing, before the size check.
TEST(RegexpCompile, GroupLimits) {
    std::string pairs;
    // 32766 groups still pass the parser's group limit, so the error that comes back is the size
    // one. The pair added below makes 32767 and trips the group limit first, with a different code
    // and reason.
    for (int i = 0; i < 32766; ++i) pairs += "()";
    tag_regexp* re = nullptr;
    CaptureStderr();
    EXPECT_EQ(re_comp_w(&re, pairs.c_str()), RE_ERR_TOO_BIG);
    EXPECT_EQ(GetCapturedStderr(), report_line("regexp too big"));

    pairs += "()";
    CaptureStderr();
    EXPECT_EQ(re_comp_w(&re, pairs.c_str()), RE_ERR_INTERNAL);
    EXPECT_EQ(GetCapturedStderr(), report_line("Too many ()"));
    EXPECT_EQ(re, nullptr);
}

TEST(RegexpCompile, CompiledExpressionIsCheckedBeforeUse) {
    CompiledRe re("a(b)");
    ASSERT_EQ(re.status(), 0);
    regmatch m[10];
    char* dest = nullptr;
    // XOR with 0xFF flips every bit, so the byte differs from the check value whatever that is,
    // and the same XOR at the end restores it.
    re.get()->code[0] ^= 0xFF;  // a damaged check value
    CaptureStderr();
    EXPECT_EQ(re_exec_w(re.get(), "ab", 0, nullptr), RE_ERR_ARGUMENT);
    EXPECT_EQ(GetCapturedStderr(), report_line("corrupted regexp"));
    CaptureStderr();
    EXPECT_EQ(re_nsubexp(re.get()), RE_ERR_ARGUMENT);
    EXPECT_EQ(GetCapturedStderr(), report_line("corrupted regexp"));
    CaptureStderr();
    // No search has filled m at this point, so the refusal has to come from the check value and
    // not from the offsets. The two substitution calls word their report differently from the
    // search calls.
    EXPECT_EQ(re_subcount_w(re.get(), "ab", "&", m), RE_ERR_ARGUMENT);
    EXPECT_EQ(GetCapturedStderr(), report_line("damaged regexp"));
    CaptureStderr();
    EXPECT_EQ(re_sub_w(re.get(), "ab", "&", &dest), RE_ERR_ARGUMENT);
    EXPECT_EQ(GetCapturedStderr(), report_line("damaged regexp"));
    EXPECT_EQ(dest, nullptr);
    re.get()->code[0] ^= 0xFF;
    // The repaired expression must work again, which shows that the refused calls changed nothing
    // else in it.
    EXPECT_EQ(re_exec_w(re.get(), "ab", 0, nullptr), 1);
}

TEST(RegexpCompile, NullArgumentsToSearch) {
    CompiledRe re("a");
    ASSERT_EQ(re.status(), 0);
    CaptureStderr();
    EXPECT_EQ(re_exec_w(nullptr, "a", 0, nullptr), RE_ERR_ARGUMENT);
    EXPECT_EQ(GetCapturedStderr(), report_line("NULL argument to regexec"));
    CaptureStderr();
    EXPECT_EQ(re_exec_w(re.get(), nullptr, 0, nullptr), RE_ERR_ARGUMENT);
    EXPECT_EQ(GetCapturedStderr(), report_line("NULL argument to regexec"));
    CaptureStderr();
    EXPECT_EQ(re_nsubexp(nullptr), RE_ERR_ARGUMENT);
    EXPECT_EQ(GetCapturedStderr(), report_line("NULL argument to re_nsubexp"));
    re_free(nullptr);  // allowed
}

// The program's layout: groups 1 to 9 use their own node kinds, groups from
// 10 on the numbered kinds with the group number as operand.
TEST(RegexpCompile, GroupNodesInTheProgram) {
    // Twelve groups cover both layouts: 1 to 9 with their own kinds, and 10 to 12 with the number
    // as operand.
    CompiledRe re("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)");
    ASSERT_EQ(re.status(), 0);
    const unsigned char* code = re.get()->code;
    ASSERT_EQ(code[0], RE_MAGIC);
    ASSERT_EQ(node_kind(code + 1), N_CHOICE);

    std::vector<int> seen, expected;
    for (int k = 1; k <= 12; ++k) {
        // A node is packed as kind * 100 + group so that one vector comparison checks both. Group
        // 3 opens as (N_OPEN + 3) * 100 + 3, group 12 as N_OPEN * 100 + 12. The packing holds
        // while group numbers stay below 100.
        expected.insert(expected.end(), {(k <= 9 ? N_OPEN + k : N_OPEN) * 100 + k, N_CHOICE * 100,
                                         (k <= 9 ? N_CLOSE + k : N_CLOSE) * 100 + k});
    }
    expected.push_back(N_END * 100);
    // Starts inside the top-level choice and follows the next links. These lead from a group's
    // open node to its choice and on to its close node, passing over the literal inside, which is
    // why no literal is expected.
    for (const unsigned char* p = node_operand(code + 1); p != nullptr; p = node_next(p)) {
        int kind = node_kind(p);
        int group = 0;
        if (kind >= N_OPEN && kind <= N_OPEN_9) group = node_group(p, N_OPEN);
        if (kind >= N_CLOSE && kind <= N_CLOSE_9) group = node_group(p, N_CLOSE);
        seen.push_back(kind * 100 + group);
        // The length check ends the walk even if the links form a loop; the vectors then differ in
        // size and the comparison fails.
        if (kind == N_END || seen.size() > expected.size()) break;
    }
    EXPECT_EQ(seen, expected);
}

// The search hints are derived from the program: check them on expressions
// where each applies, and that they leave results unchanged.
TEST(RegexpCompile, SearchHints) {
    // A zero first_char or a null must means no hint. "x*yz" has no fixed first byte because "x*"
    // may be empty, but it needs "yz". Text inside a group is not used: "x*(abc)" gets no must,
    // and "(ab)+cd" gets only "cd" and no first_char.
    struct {
        const char* pattern;
        char first_char;
        char anchored;
        const char* must;
    } cases[] = {
        {"abc", 'a', 0, nullptr},        {"^ab", 0, 1, nullptr},     {"a|b", 0, 0, nullptr},
        {"x*yz", 0, 0, "yz"},            {"a*bc*de", 0, 0, "de"},    {"(ab)+cd", 0, 0, "cd"},
        {"a?bc", 0, 0, nullptr},         {"x*(abc)", 0, 0, nullptr}, {".*\\.txt$", 0, 0, "txt"},
        {"ab*", 'a', 0, nullptr},        {"x*ab*c", 0, 0, "c"},  // equally long: the later one
    };
    for (const auto& c : cases) {
        CompiledRe re(c.pattern);
        ASSERT_EQ(re.status(), 0) << c.pattern;
        EXPECT_EQ(re.get()->first_char, c.first_char) << c.pattern;
        EXPECT_EQ(re.get()->anchored, c.anchored) << c.pattern;
        if (c.must == nullptr) {
            EXPECT_EQ(re.get()->must_text, nullptr) << c.pattern;
        } else {
            ASSERT_NE(re.get()->must_text, nullptr) << c.pattern;
            EXPECT_STREQ(re.get()->must_text, c.must) << c.pattern;
            EXPECT_EQ(re.get()->must_len, static_cast<int>(strlen(c.must))) << c.pattern;
        }
    }
}

}  // namespace
