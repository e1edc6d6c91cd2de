// Substitution templates and the texts of the error codes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "regexp.h"
#include "wrapper/regexp/regexp_test_util.h"
#include "param_name.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// One search and the text its template expands to. The result is the expanded template alone, not
// the subject with the match replaced: "b" on "abc" with an empty template gives "", not "ac".
struct SubCase {
    const char* pattern;
    const char* subject;
    const char* templ;
    const char* result;  // null: no match
};

// gtest prints a failing row through this. It leaves out result, which can be null, and streaming
// a null char pointer is undefined.
std::ostream& operator<<(std::ostream& os, const SubCase& c) {
    return os << "/" << c.pattern << "/ on \"" << c.subject << "\" with \"" << c.templ << "\"";
}

class RegexpSubstitution : public ::testing::TestWithParam<SubCase> {};

// Expands each row in two ways: through re_sub_w, which hands back a finished string, and through
// re_subcount_w followed by re_dosub_w, where the offsets that the count leaves in m drive the
// writing. Both must give the same text.
TEST_P(RegexpSubstitution, ResultAndCount) {
    const SubCase& c = GetParam();
    CompiledRe re(c.pattern);
    ASSERT_EQ(re.status(), 0);

    // Starts as a non-null marker, so the null check for a failed match proves that re_sub_w
    // itself cleared it.
    char* dest = reinterpret_cast<char*>(0x1);
    int status = re_sub_w(re.get(), c.subject, c.templ, &dest);
    regmatch m[10];
    int count = re_subcount_w(re.get(), c.subject, c.templ, m);
    if (c.result == nullptr) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(dest, nullptr);
        EXPECT_EQ(count, 0);
        return;
    }
    ASSERT_EQ(status, 1);
    ASSERT_NE(dest, nullptr);
    EXPECT_STREQ(dest, c.result);
    re_cfree(dest);
    // The count includes the terminating zero: "&&" with the match "bbb" gives 6 characters and a
    // count of 7.
    EXPECT_EQ(count, static_cast<int>(strlen(c.result)) + 1);

    // The counted size is exactly what the writing step fills, no more.
    std::string buf(static_cast<size_t>(count) + 4, '#');
    EXPECT_EQ(re_dosub_w(c.subject, c.templ, m, &buf[0]), 1);
    // For "[bbb]" the count is 6 and the buffer 10 bytes, so bytes 6 to 9 must still be '#'.
    EXPECT_EQ(buf.substr(static_cast<size_t>(count)), "####");
    EXPECT_STREQ(buf.c_str(), c.result);
}

// C++ escaping comes first: four backslashes here are two in the template and one in the result.
// An unknown escape and a lone backslash at the end are copied as they stand. A group that took no
// part in the match, or that the pattern lacks, such as \5 for (x)?y, expands to nothing. An empty
// match still counts as a match: x* finds one at the start of "abc".
const SubCase kSubCases[] = {
    {"(\\w+)-(\\w+)", "left-right", "\\2 of \\1 (&)", "right of left (left-right)"},
    {"b+", "abbbc", "[\\0]", "[bbb]"},
    {"b+", "abbbc", "&&", "bbbbbb"},
    {"b", "abc", "\\\\", "\\"},
    {"b", "abc", "\\&", "&"},
    {"b", "abc", "\\x\\&", "\\x&"},
    {"b", "abc", "\\\\1", "\\1"},
    {"b", "abc", "tail\\", "tail\\"},
    {"(a)|(b)", "b", "<\\1|\\2>", "<|b>"},
    {"(x)?y", "y", "[\\1][\\5]", "[][]"},
    {"x*", "abc", "[&]", "[]"},
    {"b", "abc", "", ""},
    {"q", "abc", "&", nullptr},
};
INSTANTIATE_TEST_SUITE_P(Table, RegexpSubstitution, ::testing::ValuesIn(kSubCases),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.pattern, p.templ);
                         });

TEST(RegexpSubstitutionErrors, NullArguments) {
    CompiledRe re("a");
    ASSERT_EQ(re.status(), 0);
    regmatch m[10];
    char* dest = reinterpret_cast<char*>(0x1);
    char buf[8];
    CaptureStderr();
    EXPECT_EQ(re_sub_w(nullptr, "a", "&", &dest), RE_ERR_ARGUMENT);
    // A refused call must still clear dest, so that a caller cannot take the old value for a
    // result.
    EXPECT_EQ(dest, nullptr);
    EXPECT_EQ(re_sub_w(re.get(), nullptr, "&", &dest), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_sub_w(re.get(), "a", nullptr, &dest), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_sub_w(re.get(), "a", "&", nullptr), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_subcount_w(re.get(), "a", "&", nullptr), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_subcount_w(nullptr, "a", "&", m), RE_ERR_ARGUMENT);
    // No match has filled m at this point, so these refusals must not depend on its offsets.
    EXPECT_EQ(re_dosub_w("a", "&", m, nullptr), RE_ERR_ARGUMENT);
    EXPECT_EQ(re_dosub_w(nullptr, "&", m, buf), RE_ERR_ARGUMENT);
    std::string err = GetCapturedStderr();
    std::string line = "REGEXP ERROR: NULL parameter to regsub\n";
    std::string all;
    for (int i = 0; i < 8; ++i) all += line;
    // Comparing the whole text also catches a refusal that reports twice or not at all.
    EXPECT_EQ(err, all);
}

// A subject that shrank after matching must not be read past its end.
TEST(RegexpSubstitutionErrors, ChangedSubjectIsRefused) {
    CompiledRe re("(b+)");
    ASSERT_EQ(re.status(), 0);
    char subject[] = "abbbb";
    regmatch m[10];
    int size = re_subcount_w(re.get(), subject, "<\\1>", m);
    // "<", four b's, ">" and the terminating zero make 7.
    ASSERT_EQ(size, 7);
    // The offsets in m still span 1 to 5, but the string now ends at 2, so re_dosub_w has to
    // notice the early zero while it copies the group.
    subject[2] = '\0';
    std::string dest(static_cast<size_t>(size), '#');
    CaptureStderr();
    EXPECT_EQ(re_dosub_w(subject, "<\\1>", m, &dest[0]), RE_ERR_INTERNAL);
    EXPECT_EQ(GetCapturedStderr(), "REGEXP ERROR: damaged match string\n");
}

// A result longer than an int can count is refused, not wrapped around.
TEST(RegexpSubstitutionErrors, ResultTooLargeToCount) {
    // The match takes all 70000 bytes and each of the 31000 "&" repeats it: 2,170,000,000 bytes,
    // just above the INT_MAX of 2,147,483,647.
    CompiledRe re("a*");
    ASSERT_EQ(re.status(), 0);
    std::string subject(70000, 'a');
    std::string templ(31000, '&');  // 2.17e9 bytes
    regmatch m[10];
    CaptureStderr();
    EXPECT_EQ(re_subcount_w(re.get(), subject.c_str(), templ.c_str(), m), RE_ERR_NO_MEMORY);
    char* dest = nullptr;
    EXPECT_EQ(re_sub_w(re.get(), subject.c_str(), templ.c_str(), &dest), RE_ERR_NO_MEMORY);
    EXPECT_EQ(dest, nullptr);
    EXPECT_EQ(GetCapturedStderr(),
              "REGEXP ERROR: substitution result too big\n"
              "REGEXP ERROR: substitution result too big\n");
}

struct ErrorTextCase {
    int code;
    const char* text;
};

TEST(RegexpErrorText, EveryCode) {
    // Zero and positive codes read as no error. An unknown negative code is shown by its magnitude
    // in hex, so -50 gives 0x32; the magnitude of INT_MIN does not fit an int and has to be formed
    // as unsigned.
    const ErrorTextCase cases[] = {
        {0, "no errors detected"},
        {7, "no errors detected"},
        {-1, "invalid argument"},
        {-2, "regular expression too big"},
        {-3, "out of memory"},
        {-4, "parenteses () not balanced"},
        {-5, "invalid character range"},
        {-6, "brackets [] not balanced"},
        {-7, "quantifier operator invalid"},
        {-8, "invalid escape \\ sequence"},
        {-99, "internal error!"},
        {-50, "unknown error code (0x32)!"},
        {-9, "unknown error code (0x9)!"},
        {INT_MIN, "unknown error code (0x80000000)!"},
    };
    for (const ErrorTextCase& c : cases) {
        char buf[64];
        // The return value is the buffer size less one, whatever the length of the text.
        EXPECT_EQ(re_error(c.code, nullptr, buf, sizeof buf), 63) << c.code;
        EXPECT_STREQ(buf, c.text) << c.code;
    }
}

TEST(RegexpErrorText, CutToTheBuffer) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(re_error(-4, nullptr, buf, 5), 4);
    EXPECT_STREQ(buf, "pare");
    EXPECT_EQ(buf[5], '#');

    // A size of 1 leaves room for the terminator only, which is still written.
    EXPECT_EQ(re_error(-4, nullptr, buf, 1), 0);
    EXPECT_STREQ(buf, "");

    memset(buf, '#', sizeof buf);
    // With no room even for a terminator the call fails and leaves the buffer untouched.
    EXPECT_EQ(re_error(-4, nullptr, buf, 0), -1);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(re_error(-4, nullptr, nullptr, 8), -1);
}

}  // namespace
