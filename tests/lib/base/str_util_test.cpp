/*
 * Checks helpers that turn durations, byte counts and times into text, and helpers that split,
 * trim, copy and substitute strings. Where many inputs share one check, a struct holds a row, a
 * parameterized fixture hands it to a single body, and a lambda names the test; cases with special
 * setup stand as separate tests. Some buffers are filled with a marker byte first, so that a
 * missing terminator shows. The time tests depend on a fixture that sets the zone before they run.
 */
#include "str_util.h"

#include "error_numbers.h"
#include "param_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// ---- Durations and byte counts ----

struct NdaysCase {
    double days;
    // Selects the form of the text: 0 gives pieces from years down to seconds, -1 drops the
    // seconds, 2, 3 and 4 give one number in hours, days or years, and 5 gives an empty text. A
    // year counts 365.25 days: 400 / 365.25 is 1.0951, printed as 1.095, where 365 would give
    // 1.096.
    int timescale;
    const char* text;
};

class NdaysToStringTest : public ::testing::TestWithParam<NdaysCase> {};

TEST_P(NdaysToStringTest, BuildsThePieces) {
    char buf[256];
    ASSERT_EQ(ndays_to_string(GetParam().days, GetParam().timescale, buf), 0);
    EXPECT_STREQ(buf, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NdaysToStringTest,
    ::testing::Values(NdaysCase{1.5, 0, "1 days 12 hr 0.00 sec "},
                      NdaysCase{1.0, 0, "0.00 sec "},  // a whole day is not > 1
                      NdaysCase{1.5, -1, "1 days 12 hr "},
                      NdaysCase{800, 0, "2 yr 69 days 0.00 sec "},
                      NdaysCase{400, 4, "1.095 yr "},
                      NdaysCase{2.5, 3, "2.50 days "},
                      NdaysCase{0.5, 3, "0.50 day "},
                      NdaysCase{0.5, 2, "12.00 hr "},
                      NdaysCase{1.5, 5, ""}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.days, p.timescale);
                         });

TEST(NdaysToString, AbsurdDurationStaysInsideTheBuffer) {
    char buf[300];
    memset(buf, 'x', sizeof(buf));
    ASSERT_EQ(ndays_to_string(1e300, 0, buf), 0);
    EXPECT_LT(strlen(buf), 256u);
    EXPECT_EQ(buf[0], '2');
}

// The bound is on the whole text: no piece is cut while there is room, and
// durations beyond the clamp (or not a number) give defined pieces.
TEST(NdaysToString, OutOfRangeDurationsGiveWholePieces) {
    const double huge_values[] = {1e300, HUGE_VAL, 2e14};
    for (double days : huge_values) {
        SCOPED_TRACE(days);
        char buf[300];
        ASSERT_EQ(ndays_to_string(days, 0, buf), 0);
        std::string text = buf;
        EXPECT_NE(text.find(" yr "), std::string::npos) << text;
        // Guards the next line: with a shorter text, size() - 5 would wrap round to a huge
        // position and substr would throw.
        ASSERT_GE(text.size(), 5u);
        EXPECT_EQ(text.substr(text.size() - 5), " sec ") << text;
        EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    }
    char buf[256];
    // NaN compares false with any number, so a test for a negative duration does not catch it. The
    // texts expected here show zero in the chosen unit.
    ASSERT_EQ(ndays_to_string(std::nan(""), 0, buf), 0);
    EXPECT_STREQ(buf, "0.00 sec ");
    ASSERT_EQ(ndays_to_string(std::nan(""), 4, buf), 0);
    EXPECT_STREQ(buf, "0.000 yr ");
}

TEST(NdaysToString, RefusesNegativeDurationAndNullOutput) {
    char buf[256];
    // Both refusals use the same error code, so a caller cannot tell them apart by the result.
    // Each call has one bad argument, so neither check can hide the other.
    EXPECT_EQ(ndays_to_string(-0.1, 0, buf), ERR_UNEXPECTED_NULL_POINTER);
    EXPECT_EQ(ndays_to_string(1.0, 0, nullptr), ERR_UNEXPECTED_NULL_POINTER);
}

TEST(SecsToHmsf, FormatsHoursMinutesSecondsHundredths) {
    char buf[32];
    // 3725.5 is 1 * 3600 + 2 * 60 + 5.5, and the half second becomes 50 hundredths after the s.
    // Hours are not padded.
    secs_to_hmsf(3725.5, buf);
    EXPECT_STREQ(buf, "1h02m05s50");
    secs_to_hmsf(0, buf);
    EXPECT_STREQ(buf, "0h00m00s00");
}

struct NbytesCase {
    double nbytes;
    // 0 stands for no total. Otherwise the total picks the unit for both numbers: 512 of 2048 is
    // shown as 0.50/2.00 KB, though 512 is less than one KB.
    double total;
    // Buffer size including the terminator: 5 leaves room for four characters, so "1.50 KB" is cut
    // to "1.50".
    int len;
    const char* text;
};

class NbytesToStringTest : public ::testing::TestWithParam<NbytesCase> {};

TEST_P(NbytesToStringTest, ChoosesUnitAndCuts) {
    char buf[64];
    memset(buf, 'x', sizeof(buf));
    nbytes_to_string(GetParam().nbytes, GetParam().total, buf, GetParam().len);
    EXPECT_STREQ(buf, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NbytesToStringTest,
    ::testing::Values(NbytesCase{1536, 0, 64, "1.50 KB"},
                      NbytesCase{512, 2048, 64, "0.50/2.00 KB"},
                      NbytesCase{100, 0, 64, "100 bytes"},
                      NbytesCase{100, 500, 64, "100/500 bytes"},
                      NbytesCase{3.0 * 1024 * 1024 * 1024, 0, 64, "3.00 GB"},
                      NbytesCase{1024.0 * 1024 * 1024 * 1024, 0, 64, "1.00 TB"},
                      NbytesCase{1024 * 1024, 2.0 * 1024 * 1024, 64, "1.00/2.00 MB"},
                      NbytesCase{1536, 0, 5, "1.50"}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             // The rows {1536, 0, 64} and {1536, 0, 5} agree in both values passed
                             // here, so the index is what tells them apart.
                             return test_support::param_name(info.index, p.nbytes, p.total);
                         });

// ---- Times (in UTC so that the texts are fixed) ----

class TimeFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The 1 replaces a TZ already set in the environment, and tzset makes the C library read
        // the new value. Without this the expected hours would depend on the machine. The zone
        // stays UTC for tests that run later in the process.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(TimeFormatTest, TimeToString) {
    EXPECT_STREQ(time_to_string(0), "---");
    // 365 * 86400 seconds reach 1 January 1971, as 1970 has 365 days; 3661.7 adds 1 h 1 min 1.7 s,
    // and the fraction is dropped. The 0 above counts as no time, not as the start of 1970.
    EXPECT_STREQ(time_to_string(365 * 86400.0 + 3661.7), "01-Jan-1971 01:01:01");
}

TEST_F(TimeFormatTest, PrecisionTimeToString) {
    EXPECT_STREQ(precision_time_to_string(1.5), "1970-01-01 00:00:01.5000");
    // Decimals after the fourth are cut, not rounded: rounding .99995 up would give 1.0000 and
    // need a carry into the seconds.
    EXPECT_STREQ(precision_time_to_string(86400.99995), "1970-01-02 00:00:00.9999");
}

// Moments that no time_t holds, or that are not numbers, are clamped
// (NaN as no moment) instead of cast out of range.
TEST_F(TimeFormatTest, OutOfRangeMomentsAreClamped) {
    EXPECT_STREQ(time_to_string(std::nan("")), "---");
    EXPECT_STREQ(precision_time_to_string(std::nan("")), "1970-01-01 00:00:00.0000");
    // 9.3e18 is just above 2^63, about 9.22e18, so it does not fit a signed 64-bit integer, and
    // converting it to one is undefined in C++.
    const double extremes[] = {1e300, -1e300, HUGE_VAL, -HUGE_VAL, 9.3e18, -9.3e18};
    for (double t : extremes) {
        SCOPED_TRACE(t);
        EXPECT_LT(strlen(time_to_string(t)), 100u);
        const char* precise = precision_time_to_string(t);
        EXPECT_LT(strlen(precise), 100u);
        EXPECT_EQ(strstr(precise, "nan"), nullptr) << precise;
    }
}

TEST_F(TimeFormatTest, MysqlTimestamp) {
    char buf[32];
    mysql_timestamp(365 * 86400.0 + 3661, buf);
    EXPECT_STREQ(buf, "19710101010101");
}

struct TimediffCase {
    // The fraction is dropped, so 59.99 gives 59. 90061 is 86400 + 3600 + 60 + 1, one of each
    // unit. In a negative value the nonzero parts each carry the sign, as with C++ division that
    // truncates toward zero: -61 is -1 minute and -1 second, giving 00:-1:-1.
    double secs;
    const char* text;
};

class TimediffFormatTest : public ::testing::TestWithParam<TimediffCase> {};

TEST_P(TimediffFormatTest, Formats) {
    EXPECT_EQ(timediff_format(GetParam().secs), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, TimediffFormatTest,
                         ::testing::Values(TimediffCase{0, "00:00:00"},
                                           TimediffCase{59, "00:00:59"},
                                           TimediffCase{59.99, "00:00:59"},
                                           TimediffCase{61, "00:01:01"},
                                           TimediffCase{3600, "01:00:00"},
                                           TimediffCase{86399, "23:59:59"},
                                           TimediffCase{90061, "1 days 01:01:01"},
                                           TimediffCase{-5, "00:00:-5"},
                                           TimediffCase{-61, "00:-1:-1"},
                                           TimediffCase{-90061, "-1 days -1:-1:-1"}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.secs);
                         });

// ---- Command lines ----

struct CommandLineCase {
    const char* text;
    std::vector<std::string> args;
};

class ParseCommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(ParseCommandLineTest, SplitsInPlace) {
    std::string text = GetParam().text;
    // The parser takes a writable char array, so the text is copied; the range leaves out the
    // terminator, which is added next. buf must stay alive while argv is read.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    // parse_command_line is not told this size. A row with n arguments uses n + 1 slots with the
    // closing null, so a row can have at most 15.
    char* argv[16];
    // The filler is not null, so the null expected at argv[argc] must have been written by the
    // call.
    for (char*& slot : argv) slot = reinterpret_cast<char*>(1);  // poison
    int argc = parse_command_line(buf.data(), argv);
    ASSERT_EQ(argc, static_cast<int>(GetParam().args.size()));
    for (int i = 0; i < argc; i++) EXPECT_EQ(std::string(argv[i]), GetParam().args[i]) << i;
    EXPECT_EQ(argv[argc], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseCommandLineTest,
    ::testing::Values(
        CommandLineCase{"a 'b c' \"d e\" f", {"a", "b c", "d e", "f"}},
        CommandLineCase{"", {}},
        CommandLineCase{" \t\n\r ", {}},
        CommandLineCase{"  lead   trail  ", {"lead", "trail"}},
        CommandLineCase{"ab\"cd\" e", {"ab\"cd\"", "e"}},  // quotes inside are plain
        CommandLineCase{"'a\"b c' \"d'e\"", {"a\"b c", "d'e"}},
        CommandLineCase{"'a'b", {"a", "b"}},  // quotes do not join adjacent text
        CommandLineCase{"x 'unterminated rest", {"x", "unterminated rest"}},
        CommandLineCase{"''", {""}},
        CommandLineCase{"--nthreads\t4\n--device 0", {"--nthreads", "4", "--device", "0"}}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.text);
                         });

// ---- Trimming, copying, substitution ----

struct StripCase {
    const char* text;
    const char* stripped;
};

class StripWhitespaceTest : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripWhitespaceTest, BothForms) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%s", GetParam().text);
    strip_whitespace(buf);
    EXPECT_STREQ(buf, GetParam().stripped);
    std::string s = GetParam().text;
    strip_whitespace(s);
    EXPECT_EQ(s, GetParam().stripped);
}

INSTANTIATE_TEST_SUITE_P(Table, StripWhitespaceTest,
                         ::testing::Values(StripCase{"  a b \t\n", "a b"},
                                           StripCase{" \t\r\n\v\f", ""},
                                           StripCase{"", ""},
                                           StripCase{"x", "x"},
                                           StripCase{"\xa0 x \xa0", "\xa0 x \xa0"},  // not ASCII
                                           StripCase{"\n\xc3\xa9\n", "\xc3\xa9"}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.text);
                         });

TEST(StrcpyOverlap, MovesTextLeft) {
    char buf[] = "abcdef";
    // Source and target overlap, which plain strcpy does not allow. Five bytes move two places
    // left: cdef and its terminator.
    strcpy_overlap(buf, buf + 2);
    EXPECT_STREQ(buf, "cdef");
}

struct SubstituteCase {
    const char* input;
    int out_len;
    const char* needle;
    const char* target;
    int result;
    const char* output;
};

class StringSubstituteTest : public ::testing::TestWithParam<SubstituteCase> {};

TEST_P(StringSubstituteTest, ReplacesOrStops) {
    const SubstituteCase& c = GetParam();
    char out[128];
    memset(out, 'x', sizeof(out));
    // The table's results fit a stop once the output position plus the target's length reaches
    // out_len - 1. For abc with out_len 4 and target xx: at position 0 the sum is 2, below 3, and
    // a is copied; at position 1 it is 3, and the call returns ERR_BUFFER_OVERFLOW with the text
    // so far.
    EXPECT_EQ(string_substitute(c.input, out, c.out_len, c.needle, c.target), c.result);
    EXPECT_STREQ(out, c.output);
    EXPECT_LT(strlen(out), static_cast<size_t>(c.out_len));
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringSubstituteTest,
    ::testing::Values(
        SubstituteCase{"a$Xb$X", 100, "$X", "yy", 0, "ayybyy"},
        SubstituteCase{"ab", 100, "a", "aa", 0, "aab"},  // replaced text not searched again
        SubstituteCase{"aaa", 100, "aa", "b", 0, "ba"},  // left to right, no overlap
        SubstituteCase{"abc", 100, "", "x", 0, "abc"},   // empty needle matches nothing
        SubstituteCase{"ab", 4, "q", "", 0, "ab"},
        // The check looks at the replacement's length even for a plain copy.
        SubstituteCase{"abc", 4, "zz", "xx", ERR_BUFFER_OVERFLOW, "a"},
        SubstituteCase{"abc", 3, "q", "", ERR_BUFFER_OVERFLOW, "ab"},
        SubstituteCase{"abc", 1, "q", "", ERR_BUFFER_OVERFLOW, ""}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.input, p.needle);
                         });

TEST(StripTranslation, RemovesMarkers) {
    char buf[] = "x _(\"Hello\") y _(\"b\")";
    strip_translation(buf);
    EXPECT_STREQ(buf, "x Hello y b");
}

TEST(LfTerminate, AppendsLineFeedOnlyWhenMissing) {
    const char* inputs[] = {"abc", "abc\n", ""};
    const char* outputs[] = {"abc\n", "abc\n", "\n"};
    for (int i = 0; i < 3; i++) {
        // The text must be on the heap: adding a line feed to abc needs five bytes where strdup
        // gave four. The call may hand back another block, so from then on q replaces p and is the
        // one freed.
        char* p = strdup(inputs[i]);
        ASSERT_NE(p, nullptr);
        char* q = lf_terminate(p);
        ASSERT_NE(q, nullptr);
        EXPECT_STREQ(q, outputs[i]);
        free(q);
    }
}

TEST(BaseName, LastComponentOfAPath) {
    const struct {
        const char* path;
        const char* base;
    } cases[] = {{"/usr/bin/prog", "prog"}, {"prog", "prog"}, {"./a/b.sh", "b.sh"},
                 {"dir/", ""},           {"", ""},         {"/", ""}};
    // The result is what follows the last slash, so dir/ gives an empty string, where POSIX
    // basename would give dir.
    for (const auto& c : cases) EXPECT_EQ(base_name(c.path), c.base) << c.path;
}

}  // namespace
