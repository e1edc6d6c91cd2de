// Global preferences: time windows, reading with venues and corrections,
// the mask, and the full and partial writers.
#include "prefs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "error_numbers.h"
#include "lib/record_xml.h"
#include "lib/scratch_dir.h"
#include "util.h"
#include "param_name.h"

namespace {

// ---- time windows ----

struct SpanCase {
    // start and end bound the window in which work is allowed; hour is the time of day being asked
    // about. All three are fractional hours, so 5.99 stands for a moment just before six.
    double start, end, hour;
    bool suspended;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as SpanCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const SpanCase& c, std::ostream* os) {
    *os << c.start << "-" << c.end << " at " << c.hour;
}

class TimeSpanSuspended : public ::testing::TestWithParam<SpanCase> {};

// Each case builds its own TIME_SPAN, so the result depends on the three hours in that row alone.
TEST_P(TimeSpanSuspended, MatchesTheWindowRules) {
    const SpanCase& c = GetParam();
    TIME_SPAN span(c.start, c.end);
    EXPECT_EQ(span.suspended(c.hour), c.suspended)
        << "window " << c.start << "-" << c.end << " at " << c.hour;
}

// The two kinds of window treat their end differently. For 22-6 an hour passes if it is at least
// 22 or below 6, so 5.99 passes and 6 is suspended. For 8-17 both ends pass, so 17 is allowed and
// 17.5 is not. Equal bounds and 0-24 allow the whole day, while the reversed pair 24-0 allows none
// of it.
INSTANTIATE_TEST_SUITE_P(Windows, TimeSpanSuspended, ::testing::Values(
    // Wrapping past midnight: the end hour itself is forbidden.
    SpanCase{22, 6, 23, false}, SpanCase{22, 6, 5.99, false}, SpanCase{22, 6, 22, false},
    SpanCase{22, 6, 6, true}, SpanCase{22, 6, 12, true}, SpanCase{22, 6, 21.9, true},
    // A normal window: the end hour itself is allowed.
    SpanCase{8, 17, 17, false}, SpanCase{8, 17, 8, false}, SpanCase{8, 17, 17.5, true},
    SpanCase{8, 17, 7.99, true},
    // Never and always.
    SpanCase{24, 0, 0, true}, SpanCase{24, 0, 12, true}, SpanCase{24, 0, 23.99, true},
    SpanCase{5, 5, 3, false}, SpanCase{0, 24, 3, false}, SpanCase{0, 0, 23, false}),
                         [](const auto& info) {
                             // googletest accepts only letters, digits and underscores in these
                             // names and wants each name to be unique. The hours hold dots, as in
                             // 5.99, so they can't be used as they are; the index differs for
                             // every row.
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.start, p.end, p.hour);
                         });

// Equal bounds count as the whole day, not as an empty window, and the order of 0 and 24 decides
// between always and never. Swapping the arguments therefore turns one extreme into the other.
TEST(TimeSpan, Modes) {
    EXPECT_EQ(TIME_SPAN(3, 3).mode(), SPAN_MODE_ALWAYS);
    EXPECT_EQ(TIME_SPAN(0, 24).mode(), SPAN_MODE_ALWAYS);
    EXPECT_EQ(TIME_SPAN(24, 0).mode(), SPAN_MODE_NEVER);
    EXPECT_EQ(TIME_SPAN(22, 6).mode(), SPAN_MODE_BETWEEN);
}

// A moment in local time on 2024-01-01 + day_offset (that day was a Monday).
double local_moment(int day_offset, int hour, int minute) {
    struct tm t;
    // Zeroing the struct gives tm_sec and the remaining fields a defined value before mktime reads
    // it.
    memset(&t, 0, sizeof(t));
    // tm_year counts from 1900, so 124 is 2024, and tm_mon counts from 0, so the 0 below is
    // January. Only tm_mday starts at 1, which is why the offset is added to 1.
    t.tm_year = 124;
    t.tm_mon = 0;
    t.tm_mday = 1 + day_offset;
    t.tm_hour = hour;
    t.tm_min = minute;
    // A negative tm_isdst makes mktime work out for itself whether daylight saving applies. A
    // fixed 0 or 1 could shift the result by an hour in some time zones.
    t.tm_isdst = -1;
    return static_cast<double>(mktime(&t));
}

// The window of a set day replaces the general one instead of adding to it. On Monday 9:30 is
// allowed although it lies outside 22-6, and 23:00 is suspended although it lies inside. Tuesday
// has no window of its own, so both answers are reversed there.
TEST(TimePrefs, DayWindowOverridesTheGeneralWindowOnItsDayOnly) {
    TIME_PREFS tp;
    tp.clear();
    tp.start_hour = 22;
    tp.end_hour = 6;
    // Weekdays are numbered as in tm_wday, with Sunday as 0, so index 1 matches the Monday that
    // local_moment(0, ...) returns.
    tp.week.set(1, 9, 10);  // Mondays 9-10
    EXPECT_FALSE(tp.suspended(local_moment(0, 9, 30)));
    EXPECT_TRUE(tp.suspended(local_moment(0, 23, 0)));
    EXPECT_FALSE(tp.suspended(local_moment(1, 23, 0)));   // Tuesday: general window
    EXPECT_TRUE(tp.suspended(local_moment(1, 9, 30)));

    // Once the day is unset, Monday falls back to 22-6 and 23:00 is allowed again.
    tp.week.unset(1);
    EXPECT_FALSE(tp.suspended(local_moment(0, 23, 0)));
    // The is_set flag alone decides whether a day's hours count. The 9 still stored here is stale,
    // so code that reads start_hour has to look at is_set first.
    EXPECT_DOUBLE_EQ(tp.week.days[1].start_hour, 9);  // unset keeps the hours
}

// Valid indexes run from 0 to 6. Calls with any of the indexes 7, -1 and 9 must leave the seven
// days as they were.
TEST(WeekPrefs, DaysOutsideTheWeekAreIgnored) {
    WEEK_PREFS w;
    w.set(7, 1, 2);
    w.set(-1, 1, 2);
    w.unset(9);
    TIME_SPAN span(3, 4);
    // This overload takes the hours from a TIME_SPAN, here 3-4, and marks day 6 as set. With a
    // null pointer, as on the next line, the day stays unset.
    w.set(6, &span);
    w.set(5, nullptr);
    // The loop stops before 6 because day 6 was set on purpose. It includes day 5, which received
    // the null span.
    for (int i = 0; i < 6; i++) EXPECT_FALSE(w.days[i].is_set) << i;
    EXPECT_TRUE(w.days[6].is_set);
    EXPECT_DOUBLE_EQ(w.days[6].end_hour, 4);
}

// ---- mask ----

TEST(GlobalPrefsMask, AllAndSimpleFlags) {
    GLOBAL_PREFS_MASK m;
    // A new mask has no flag set, even without a call to clear(); the parsing tests below rely on
    // this when they pass a fresh mask.
    EXPECT_FALSE(m.are_prefs_set());
    m.work_buf_min_days = true;  // the last flag
    EXPECT_TRUE(m.are_prefs_set());
    // The simple preferences are a subset: work_buf_min_days makes are_prefs_set() true but does
    // not count here, whereas net_start_hour further down does.
    EXPECT_FALSE(m.are_simple_prefs_set());
    m.clear();
    m.battery_charge_min_pct = true;  // the first flag
    EXPECT_TRUE(m.are_prefs_set());
    m.clear();
    m.net_start_hour = true;
    EXPECT_TRUE(m.are_simple_prefs_set());
    m.clear();
    m.set_all();
    EXPECT_TRUE(m.suspend_cpu_usage);
    EXPECT_TRUE(m.battery_charge_min_pct);
    EXPECT_TRUE(m.work_buf_min_days);
}

// ---- reading ----

int parse_prefs(const std::string& doc, GLOBAL_PREFS& gp, GLOBAL_PREFS_MASK& mask,
                const char* venue = "", bool* found = nullptr) {
    // The parser xp is a member of src, so src has to stay alive until parse returns.
    XmlSource src(doc);
    // parse needs a real bool to refer to, while callers of this helper may leave found null. The
    // local serves both, and starting it at false gives each call a known state.
    bool found_venue = false;
    int retval = gp.parse(src.xp, venue, found_venue, mask);
    if (found) *found = found_venue;
    return retval;
}

// Several defaults are not zero, so a test that wants to prove a value was read has to use one
// that differs from these. The RAM and VM limits are held as fractions, 0.5 for 50 percent,
// although their XML elements carry percentages.
TEST(GlobalPrefs, DefaultsAfterConstruction) {
    GLOBAL_PREFS gp;
    EXPECT_DOUBLE_EQ(gp.battery_charge_min_pct, 90);
    EXPECT_DOUBLE_EQ(gp.battery_max_temperature, 40);
    EXPECT_TRUE(gp.confirm_before_connecting);
    EXPECT_DOUBLE_EQ(gp.cpu_scheduling_period_minutes, 60);
    EXPECT_DOUBLE_EQ(gp.cpu_usage_limit, 100);
    EXPECT_DOUBLE_EQ(gp.disk_interval, 60);
    EXPECT_DOUBLE_EQ(gp.disk_max_used_pct, 90);
    EXPECT_DOUBLE_EQ(gp.disk_min_free_gb, 0.1);
    EXPECT_DOUBLE_EQ(gp.idle_time_to_run, 3);
    EXPECT_DOUBLE_EQ(gp.ram_max_used_busy_fraction, 0.5);
    EXPECT_DOUBLE_EQ(gp.ram_max_used_idle_fraction, 0.9);
    EXPECT_TRUE(gp.run_if_user_active);
    EXPECT_DOUBLE_EQ(gp.suspend_cpu_usage, 25);
    EXPECT_DOUBLE_EQ(gp.vm_max_used_fraction, 0.75);
    EXPECT_DOUBLE_EQ(gp.work_buf_additional_days, 0.5);
    EXPECT_DOUBLE_EQ(gp.work_buf_min_days, 0.1);
    // False holds only for a newly built record. Parsing a document that lacks this element turns
    // it to true.
    EXPECT_FALSE(gp.network_wifi_only);
    EXPECT_DOUBLE_EQ(gp.mod_time, 0);
    EXPECT_STREQ(gp.source_project, "");
    EXPECT_FALSE(gp.cpu_time_prefs.week.days[3].is_set);
}

// One element's value and what it reads as: the stored value, or the
// unchanged default with no flag.
struct CorrectionCase {
    // The tag name is kept apart from the field because the two may differ: ram_max_used_busy_pct
    // is stored in ram_max_used_busy_fraction, and start_hour in cpu_time_prefs.start_hour.
    const char* element;
    const char* value;
    // The accessor returns double so that integer and floating-point fields can share one table
    // and one comparison.
    double (*stored)(const GLOBAL_PREFS&);
    bool (*flag)(const GLOBAL_PREFS_MASK&);
    double expected;
    // False means that the value was refused. It tells a refused value apart from one that was
    // accepted and happens to equal the default.
    bool flagged;
};

void PrintTo(const CorrectionCase& c, std::ostream* os) {
    *os << c.element << "=" << c.value;
}

class GlobalPrefsCorrection : public ::testing::TestWithParam<CorrectionCase> {};

// The record is built afresh for every case, so a refused value shows up as the constructor's
// default. The document has to parse with result 0 even then, since a bad value is not an error of
// the whole read.
TEST_P(GlobalPrefsCorrection, ReadsAsCorrected) {
    const CorrectionCase& c = GetParam();
    // The leading std::string makes every following + a string concatenation; two plain literals
    // or char pointers could not be added.
    std::string doc = std::string("<global_preferences><") + c.element + ">" + c.value + "</" +
                      c.element + "></global_preferences>";
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    ASSERT_EQ(parse_prefs(doc, gp, mask), 0) << doc;
    EXPECT_DOUBLE_EQ(c.stored(gp), c.expected) << doc;
    EXPECT_EQ(c.flag(mask), c.flagged) << doc;
}

// A lambda without captures converts to the plain function pointer that CorrectionCase stores. As
// f is pasted in as text, it may also be a nested path such as cpu_time_prefs.start_hour.
#define FIELD(f) [](const GLOBAL_PREFS& g) { return static_cast<double>(g.f); }
#define FLAG(f) [](const GLOBAL_PREFS_MASK& m) { return m.f; }

// Bad values have three outcomes. Some are clamped and flagged, as 150 percent of CPUs becomes
// 100. Some are replaced and flagged, as a scheduling period of 0 becomes 60 and a RAM limit of 0
// becomes the full 1.0. Others are refused without a flag: a cpu_usage_limit of 150 also ends as
// 100, but only because that is the default, whereas a given 100 sets the flag. Accepted RAM and
// VM percentages are divided by 100, so 30 gives 0.3.
INSTANTIATE_TEST_SUITE_P(Values, GlobalPrefsCorrection, ::testing::Values(
    CorrectionCase{"max_ncpus_pct", "150", FIELD(max_ncpus_pct), FLAG(max_ncpus_pct), 100, true},
    CorrectionCase{"max_ncpus_pct", "-5", FIELD(max_ncpus_pct), FLAG(max_ncpus_pct), 0, true},
    CorrectionCase{"max_ncpus_pct", "50", FIELD(max_ncpus_pct), FLAG(max_ncpus_pct), 50, true},
    CorrectionCase{"cpu_usage_limit", "0", FIELD(cpu_usage_limit), FLAG(cpu_usage_limit), 100, false},
    CorrectionCase{"cpu_usage_limit", "150", FIELD(cpu_usage_limit), FLAG(cpu_usage_limit), 100, false},
    CorrectionCase{"cpu_usage_limit", "100", FIELD(cpu_usage_limit), FLAG(cpu_usage_limit), 100, true},
    CorrectionCase{"cpu_usage_limit", "40", FIELD(cpu_usage_limit), FLAG(cpu_usage_limit), 40, true},
    CorrectionCase{"ram_max_used_busy_pct", "0", FIELD(ram_max_used_busy_fraction), FLAG(ram_max_used_busy_pct), 1.0, true},
    CorrectionCase{"ram_max_used_idle_pct", "0", FIELD(ram_max_used_idle_fraction), FLAG(ram_max_used_idle_pct), 1.0, true},
    CorrectionCase{"ram_max_used_busy_pct", "30", FIELD(ram_max_used_busy_fraction), FLAG(ram_max_used_busy_pct), 0.3, true},
    CorrectionCase{"vm_max_used_pct", "80", FIELD(vm_max_used_fraction), FLAG(vm_max_used_pct), 0.8, true},
    CorrectionCase{"cpu_scheduling_period_minutes", "0", FIELD(cpu_scheduling_period_minutes), FLAG(cpu_scheduling_period_minutes), 60, true},
    CorrectionCase{"cpu_scheduling_period_minutes", "30", FIELD(cpu_scheduling_period_minutes), FLAG(cpu_scheduling_period_minutes), 30, true},
    CorrectionCase{"work_buf_min_days", "-1", FIELD(work_buf_min_days), FLAG(work_buf_min_days), 0, true},
    CorrectionCase{"work_buf_additional_days", "-2", FIELD(work_buf_additional_days), FLAG(work_buf_additional_days), 0, true},
    CorrectionCase{"disk_interval", "-3", FIELD(disk_interval), FLAG(disk_interval), 0, true},
    CorrectionCase{"max_bytes_sec_up", "-1", FIELD(max_bytes_sec_up), FLAG(max_bytes_sec_up), 0, true},
    CorrectionCase{"max_bytes_sec_down", "-1", FIELD(max_bytes_sec_down), FLAG(max_bytes_sec_down), 0, true},
    CorrectionCase{"max_cpus", "-4", FIELD(max_cpus), FLAG(max_cpus), 0, true},
    CorrectionCase{"daily_xfer_limit_mb", "-1", FIELD(daily_xfer_limit_mb), FLAG(daily_xfer_limit_mb), 0, false},
    CorrectionCase{"daily_xfer_limit_mb", "0", FIELD(daily_xfer_limit_mb), FLAG(daily_xfer_limit_mb), 0, true},
    CorrectionCase{"daily_xfer_period_days", "-1", FIELD(daily_xfer_period_days), FLAG(daily_xfer_period_days), 0, false},
    CorrectionCase{"daily_xfer_period_days", "7", FIELD(daily_xfer_period_days), FLAG(daily_xfer_period_days), 7, true},
    CorrectionCase{"start_hour", "8", FIELD(cpu_time_prefs.start_hour), FLAG(start_hour), 8, true},
    CorrectionCase{"net_end_hour", "17", FIELD(net_time_prefs.end_hour), FLAG(net_end_hour), 17, true},
    // A value that is not a number leaves the default and no flag.
    CorrectionCase{"disk_max_used_pct", "lots", FIELD(disk_max_used_pct), FLAG(disk_max_used_pct), 90, false}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.element, p.value);
                         });

TEST(GlobalPrefs, FutureModTimeBecomesNow) {
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    // The clock is read before parsing and again in the check afterwards, so the replaced time
    // must fall between the two. An exact comparison would fail because the clock moves on.
    double before = dtime();
    ASSERT_EQ(parse_prefs("<global_preferences><mod_time>99999999999</mod_time></global_preferences>",
                          gp, mask), 0);
    EXPECT_GE(gp.mod_time, before);
    EXPECT_LE(gp.mod_time, dtime());
    // A time in the past is kept as given. The same mask has now gone through both reads, so the
    // last check covers the two of them.
    ASSERT_EQ(parse_prefs("<global_preferences><mod_time>1000</mod_time></global_preferences>",
                          gp, mask), 0);
    EXPECT_DOUBLE_EQ(gp.mod_time, 1000);
    EXPECT_FALSE(mask.are_prefs_set());  // mod_time has no flag
}

// Parsing does not simply keep the constructor's values for what is left out.
// confirm_before_connecting and run_if_user_active are true in a new record but become false here,
// and network_wifi_only goes the other way.
TEST(GlobalPrefs, OmittedFlagsReadAsFalseAndWifiOnlyAsTrue) {
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    ASSERT_EQ(parse_prefs("<global_preferences><disk_max_used_gb>5</disk_max_used_gb></global_preferences>",
                          gp, mask), 0);
    EXPECT_FALSE(gp.confirm_before_connecting);
    EXPECT_FALSE(gp.run_if_user_active);
    EXPECT_TRUE(gp.network_wifi_only);
    EXPECT_DOUBLE_EQ(gp.disk_max_used_gb, 5);
    // An empty element reads as true, and an explicit 0 is needed to switch network_wifi_only off.
    // The flags record that an element was present, not its value, so the one for
    // network_wifi_only is set even though it reads as false.
    ASSERT_EQ(parse_prefs("<global_preferences><run_if_user_active/><network_wifi_only>0</network_wifi_only>"
                          "</global_preferences>", gp, mask), 0);
    EXPECT_TRUE(gp.run_if_user_active);
    EXPECT_FALSE(gp.network_wifi_only);
    EXPECT_TRUE(mask.run_if_user_active);
    EXPECT_TRUE(mask.network_wifi_only);
}

TEST(GlobalPrefs, UnknownElementsAreSkippedWithTheirContents) {
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    // Capturing has to start before the parse, and GetCapturedStderr both ends it and returns the
    // text. The empty result shows that parse skips unknown elements silently, unlike parse_day,
    // which reports them.
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse_prefs("<global_preferences><gadget><max_cpus>9</max_cpus></gadget>"
                          "<max_cpus>2</max_cpus></global_preferences>", gp, mask), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(gp.max_cpus, 2);
}

// The input breaks off at three depths: at the top level, inside a day_prefs and inside a venue.
// The nameless venue matches the empty venue passed by default, so in the last case it is the
// selected venue that is cut short.
TEST(GlobalPrefs, InputEndingInsideTheDocumentFails) {
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    EXPECT_EQ(parse_prefs("<global_preferences><max_cpus>2</max_cpus>", gp, mask), ERR_UNEXPECTED_XML_TAG);
    EXPECT_EQ(parse_prefs("<global_preferences><day_prefs><day_of_week>1</day_of_week>", gp, mask),
              ERR_UNEXPECTED_XML_TAG);
    EXPECT_EQ(parse_prefs("<global_preferences><venue name=\"\"><max_cpus>2</max_cpus>", gp, mask),
              ERR_UNEXPECTED_XML_TAG);
}

// ---- venues ----

const char* const kVenueDoc =
    "<global_preferences>\n"
    "   <max_cpus>3</max_cpus>\n"
    "   <disk_max_used_gb>7</disk_max_used_gb>\n"
    "   <venue name=\"home\">\n"
    "      <max_cpus>5</max_cpus>\n"
    "   </venue>\n"
    "   <venue>\n"
    "      <max_cpus>6</max_cpus>\n"
    "      <run_if_user_active/>\n"
    "   </venue>\n"
    "   <idle_time_to_run>9</idle_time_to_run>\n"
    "</global_preferences>\n";

// The matching venue replaces everything read before it and ends the reading. The top level's 3
// CPUs and 7 GB are dropped, the home venue's 5 is passed over, and 6 comes from the nameless
// venue.
TEST(GlobalPrefsVenue, EmptyHostVenueMatchesAVenueWithoutName) {
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    bool found = false;
    ASSERT_EQ(parse_prefs(kVenueDoc, gp, mask, "", &found), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(gp.max_cpus, 6);
    EXPECT_DOUBLE_EQ(gp.disk_max_used_gb, 0);   // read before the venue: replaced by defaults
    EXPECT_DOUBLE_EQ(gp.idle_time_to_run, 3);   // after the venue: not read
    EXPECT_TRUE(gp.run_if_user_active);
    // The mask starts again together with the record. Otherwise it would still claim a disk limit
    // that came from the discarded top level.
    EXPECT_FALSE(mask.disk_max_used_gb);
    EXPECT_TRUE(mask.max_cpus);
}

TEST(GlobalPrefsVenue, NamedVenueIsSelectedAndOthersPassedOver) {
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    bool found = false;
    ASSERT_EQ(parse_prefs(kVenueDoc, gp, mask, "home", &found), 0);
    EXPECT_TRUE(found);
    // A 6 here would mean that reading had gone on into the nameless venue that follows.
    EXPECT_EQ(gp.max_cpus, 5);
    EXPECT_DOUBLE_EQ(gp.disk_max_used_gb, 0);
}

TEST(GlobalPrefsVenue, NoMatchingVenueReadsTheTopLevelOnly) {
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    // Starting at true means that the false below can only have come from the call.
    bool found = true;
    ASSERT_EQ(parse_prefs(kVenueDoc, gp, mask, "work", &found), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(gp.max_cpus, 3);
    EXPECT_DOUBLE_EQ(gp.disk_max_used_gb, 7);
    // This element stands after both venues, so it shows that reading continues at the top level
    // once unmatched venues have been skipped.
    EXPECT_DOUBLE_EQ(gp.idle_time_to_run, 9);
    // run_if_user_active appears only inside the nameless venue. At the top level it is omitted,
    // and an omitted flag reads as false.
    EXPECT_FALSE(gp.run_if_user_active);
}

// ---- day windows ----

TEST(GlobalPrefsDay, DayPrefsSetTheWeekdayWindows) {
    GLOBAL_PREFS gp;
    GLOBAL_PREFS_MASK mask;
    // The first day gives only computing hours and the second only a network hour. Each window is
    // set on its own, so day 1 gets no network window and day 3 no computing window; a single hour
    // is enough to set one.
    ASSERT_EQ(parse_prefs("<global_preferences><day_prefs><day_of_week>1</day_of_week>"
                          "<start_hour>9</start_hour><end_hour>10</end_hour></day_prefs>"
                          "<day_prefs><day_of_week>3</day_of_week><net_start_hour>1</net_start_hour>"
                          "</day_prefs></global_preferences>", gp, mask), 0);
    EXPECT_TRUE(gp.cpu_time_prefs.week.days[1].is_set);
    EXPECT_DOUBLE_EQ(gp.cpu_time_prefs.week.days[1].start_hour, 9);
    EXPECT_DOUBLE_EQ(gp.cpu_time_prefs.week.days[1].end_hour, 10);
    EXPECT_FALSE(gp.net_time_prefs.week.days[1].is_set);
    EXPECT_TRUE(gp.net_time_prefs.week.days[3].is_set);
    EXPECT_DOUBLE_EQ(gp.net_time_prefs.week.days[3].start_hour, 1);
    EXPECT_DOUBLE_EQ(gp.net_time_prefs.week.days[3].end_hour, 0);  // not given: 0
    EXPECT_FALSE(gp.cpu_time_prefs.week.days[3].is_set);
    EXPECT_FALSE(mask.are_prefs_set());  // day windows carry no flag
}

TEST(GlobalPrefsDay, InvalidWeekdayChangesNothingAndReadingGoesOn) {
    // These are the nearest values outside the valid range of 0 to 6, one on each side.
    const char* bad_days[] = {"7", "-1"};
    for (const char* day : bad_days) {
        GLOBAL_PREFS gp;
        GLOBAL_PREFS_MASK mask;
        std::string doc = std::string("<global_preferences><day_prefs><day_of_week>") + day +
                          "</day_of_week><start_hour>9</start_hour></day_prefs>"
                          "<max_cpus>4</max_cpus></global_preferences>";
        // A bad weekday costs only its own day_prefs. The read still returns 0, and the max_cpus
        // that follows is picked up.
        ASSERT_EQ(parse_prefs(doc, gp, mask), 0) << day;
        for (int i = 0; i < 7; i++) EXPECT_FALSE(gp.cpu_time_prefs.week.days[i].is_set) << day;
        EXPECT_EQ(gp.max_cpus, 4);
    }
    GLOBAL_PREFS gp;
    // The fragment begins after the opening tag because parse_day expects the caller to have
    // consumed it already. With no day_of_week at all, parse_day returns an error even though the
    // closing tag is there.
    XmlSource src("<start_hour>9</start_hour></day_prefs>");
    EXPECT_EQ(gp.parse_day(src.xp), ERR_UNEXPECTED_XML_TAG);
}

TEST(GlobalPrefsDay, UnknownTagInsideDayIsReported) {
    GLOBAL_PREFS gp;
    XmlSource src("<day_of_week>2</day_of_week><color>red</color><start_hour>1</start_hour></day_prefs>");
    testing::internal::CaptureStderr();
    EXPECT_EQ(gp.parse_day(src.xp), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<color>' in GLOBAL_PREFS::parse_day; skipping\n");
    // The unknown element between the weekday and the hour is skipped along with its text, and the
    // start_hour after it still sets the window.
    EXPECT_TRUE(gp.cpu_time_prefs.week.days[2].is_set);
}

// ---- writing ----

TEST(GlobalPrefsWrite, ExactTextOfDefaultsWithOneDay) {
    GLOBAL_PREFS gp;
    // A half hour shows the number format: day windows are written with two decimals, as 8.50,
    // while the general hours get six.
    gp.cpu_time_prefs.week.set(2, 8.5, 17);
    std::string text = written_text([&](MIOFILE& out) { gp.write(out); });
    // The whole text is compared, so the order of elements, the indentation and the number formats
    // are all fixed by this test. Fractions are turned back into percentages, 0.75 giving
    // 75.000000, and max_cpus is absent because it is 0.
    EXPECT_EQ(text,
              "<global_preferences>\n"
              "   <source_project></source_project>\n"
              "   <mod_time>0.000000</mod_time>\n"
              "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n"
              "   <battery_max_temperature>40.000000</battery_max_temperature>\n"
              "   <run_on_batteries>0</run_on_batteries>\n"
              "   <run_if_user_active>1</run_if_user_active>\n"
              "   <run_gpu_if_user_active>0</run_gpu_if_user_active>\n"
              "   <suspend_if_no_recent_input>0.000000</suspend_if_no_recent_input>\n"
              "   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"
              "   <start_hour>0.000000</start_hour>\n"
              "   <end_hour>0.000000</end_hour>\n"
              "   <net_start_hour>0.000000</net_start_hour>\n"
              "   <net_end_hour>0.000000</net_end_hour>\n"
              "   <leave_apps_in_memory>0</leave_apps_in_memory>\n"
              "   <confirm_before_connecting>1</confirm_before_connecting>\n"
              "   <hangup_if_dialed>0</hangup_if_dialed>\n"
              "   <dont_verify_images>0</dont_verify_images>\n"
              "   <work_buf_min_days>0.100000</work_buf_min_days>\n"
              "   <work_buf_additional_days>0.500000</work_buf_additional_days>\n"
              "   <max_ncpus_pct>0.000000</max_ncpus_pct>\n"
              "   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>\n"
              "   <disk_interval>60.000000</disk_interval>\n"
              "   <disk_max_used_gb>0.000000</disk_max_used_gb>\n"
              "   <disk_max_used_pct>90.000000</disk_max_used_pct>\n"
              "   <disk_min_free_gb>0.100000</disk_min_free_gb>\n"
              "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
              "   <ram_max_used_busy_pct>50.000000</ram_max_used_busy_pct>\n"
              "   <ram_max_used_idle_pct>90.000000</ram_max_used_idle_pct>\n"
              "   <idle_time_to_run>3.000000</idle_time_to_run>\n"
              "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
              "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n"
              "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
              "   <daily_xfer_limit_mb>0.000000</daily_xfer_limit_mb>\n"
              "   <daily_xfer_period_days>0</daily_xfer_period_days>\n"
              "   <override_file_present>0</override_file_present>\n"
              "   <network_wifi_only>0</network_wifi_only>\n"
              "   <day_prefs>\n"
              "      <day_of_week>2</day_of_week>\n"
              "      <start_hour>8.50</start_hour>\n"
              "      <end_hour>17.00</end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");
}

TEST(GlobalPrefsWrite, MaxCpusLineOnlyWhenSet) {
    GLOBAL_PREFS gp;
    // The search is not misled by the max_ncpus_pct line, because that name does not contain
    // max_cpus.
    EXPECT_EQ(written_text([&](MIOFILE& out) { gp.write(out); }).find("max_cpus"), std::string::npos);
    gp.max_cpus = 4;
    EXPECT_NE(written_text([&](MIOFILE& out) { gp.write(out); })
                  .find("   <network_wifi_only>0</network_wifi_only>\n   <max_cpus>4</max_cpus>\n"),
              std::string::npos);
}

// Both windows of day 0 go into one day_prefs element, day 6 gets only its network hours, and days
// 1 to 5, with neither window set, produce nothing.
TEST(GlobalPrefsWrite, DayPrefsWithBothWindows) {
    GLOBAL_PREFS gp;
    gp.cpu_time_prefs.week.set(0, 1, 2);
    gp.net_time_prefs.week.set(0, 3.25, 4);
    gp.net_time_prefs.week.set(6, 22, 6);
    EXPECT_EQ(written_text([&](MIOFILE& out) { gp.write_day_prefs(out); }),
              "   <day_prefs>\n"
              "      <day_of_week>0</day_of_week>\n"
              "      <start_hour>1.00</start_hour>\n"
              "      <end_hour>2.00</end_hour>\n"
              "      <net_start_hour>3.25</net_start_hour>\n"
              "      <net_end_hour>4.00</net_end_hour>\n"
              "   </day_prefs>\n"
              "   <day_prefs>\n"
              "      <day_of_week>6</day_of_week>\n"
              "      <net_start_hour>22.00</net_start_hour>\n"
              "      <net_end_hour>6.00</net_end_hour>\n"
              "   </day_prefs>\n");
}

TEST(GlobalPrefsWrite, SubsetWithEmptyMaskWritesNothing) {
    GLOBAL_PREFS gp;
    gp.cpu_time_prefs.week.set(1, 9, 10);  // not written either: no enclosing element
    GLOBAL_PREFS_MASK mask;
    // With no flag set even the enclosing element is left out, so the result is an empty string
    // and not an empty document.
    EXPECT_EQ(written_text([&](MIOFILE& out) { gp.write_subset(out, mask); }), "");
}

TEST(GlobalPrefsWrite, SubsetWritesFlaggedPrefsInOrderAndTheDays) {
    GLOBAL_PREFS gp;
    gp.max_cpus = 2;
    gp.vm_max_used_fraction = 0.8;
    gp.run_on_batteries = true;
    gp.disk_max_used_gb = 12;
    gp.cpu_time_prefs.week.set(1, 9, 10);
    GLOBAL_PREFS_MASK mask;
    // The flags are raised in a different order from the expected output, because the writer's own
    // order decides. disk_max_used_gb holds 12 but has no flag and is left out, while the Monday
    // window has no flag to carry and is written as soon as the document is.
    mask.max_cpus = true;
    mask.vm_max_used_pct = true;
    mask.run_on_batteries = true;
    EXPECT_EQ(written_text([&](MIOFILE& out) { gp.write_subset(out, mask); }),
              "<global_preferences>\n"
              "   <run_on_batteries>1</run_on_batteries>\n"
              "   <max_cpus>2</max_cpus>\n"
              "   <vm_max_used_pct>80.000000</vm_max_used_pct>\n"
              "   <day_prefs>\n"
              "      <day_of_week>1</day_of_week>\n"
              "      <start_hour>9.00</start_hour>\n"
              "      <end_hour>10.00</end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");
}

TEST(GlobalPrefsWrite, SetAllSubsetReadsBackAsTheSameRecord) {
    GLOBAL_PREFS gp;
    // The values set here differ from the constructor's defaults, for example 33 against 25, so a
    // match after reading back must have come through the text.
    gp.suspend_cpu_usage = 33;
    gp.max_cpus = 3;
    gp.cpu_usage_limit = 70;
    gp.run_on_batteries = true;
    GLOBAL_PREFS_MASK mask;
    mask.set_all();
    std::string text = written_text([&](MIOFILE& out) { gp.write_subset(out, mask); });
    GLOBAL_PREFS back;
    GLOBAL_PREFS_MASK back_mask;
    ASSERT_EQ(parse_prefs(text, back, back_mask), 0);
    EXPECT_DOUBLE_EQ(back.suspend_cpu_usage, 33);
    EXPECT_EQ(back.max_cpus, 3);
    EXPECT_DOUBLE_EQ(back.cpu_usage_limit, 70);
    EXPECT_TRUE(back.run_on_batteries);
    EXPECT_TRUE(back_mask.suspend_cpu_usage);
}

TEST(GlobalPrefsWrite, FullWriteReadsBackExceptTheWriteOnlyFields) {
    GLOBAL_PREFS gp;
    strcpy(gp.source_project, "http://example.org/p/");
    // This moment lies in the past; a future time would be replaced by the current one on reading
    // and could not compare equal.
    gp.mod_time = 1700000000;
    gp.battery_charge_min_pct = 80;
    gp.run_gpu_if_user_active = true;
    gp.cpu_time_prefs.start_hour = 22;
    gp.cpu_time_prefs.end_hour = 6;
    gp.net_time_prefs.start_hour = 8;
    gp.net_time_prefs.end_hour = 17;
    gp.cpu_time_prefs.week.set(1, 9, 10);
    // Day hours are written with two decimals, so 1.5 and 2.75 survive the trip exactly. A finer
    // value would come back rounded.
    gp.net_time_prefs.week.set(5, 1.5, 2.75);
    gp.max_ncpus_pct = 75;
    gp.max_cpus = 6;
    // It is written as 60.000000 and divided by 100 again on reading. EXPECT_DOUBLE_EQ allows for
    // the tiny rounding this can leave.
    gp.vm_max_used_fraction = 0.6;
    gp.ram_max_used_busy_fraction = 0.4;
    gp.daily_xfer_period_days = 3;
    gp.hangup_if_dialed = true;
    gp.network_wifi_only = true;
    // Set to true so that the false found after reading back shows that parse passes over the
    // element.
    gp.override_file_present = true;
    std::string text = written_text([&](MIOFILE& out) { gp.write(out); });
    GLOBAL_PREFS back;
    GLOBAL_PREFS_MASK mask;
    ASSERT_EQ(parse_prefs(text, back, mask), 0);
    EXPECT_STREQ(back.source_project, gp.source_project);
    EXPECT_DOUBLE_EQ(back.mod_time, gp.mod_time);
    EXPECT_DOUBLE_EQ(back.battery_charge_min_pct, 80);
    EXPECT_TRUE(back.run_gpu_if_user_active);
    // This and the next flag were never changed from their default of true. They survive only
    // because the full writer puts out every flag; had the elements been left out, both would read
    // as false.
    EXPECT_TRUE(back.run_if_user_active);
    EXPECT_TRUE(back.confirm_before_connecting);
    EXPECT_TRUE(back.hangup_if_dialed);
    EXPECT_TRUE(back.network_wifi_only);
    EXPECT_DOUBLE_EQ(back.cpu_time_prefs.start_hour, 22);
    EXPECT_DOUBLE_EQ(back.cpu_time_prefs.end_hour, 6);
    EXPECT_DOUBLE_EQ(back.net_time_prefs.start_hour, 8);
    EXPECT_DOUBLE_EQ(back.net_time_prefs.end_hour, 17);
    EXPECT_TRUE(back.cpu_time_prefs.week.days[1].is_set);
    EXPECT_DOUBLE_EQ(back.cpu_time_prefs.week.days[1].end_hour, 10);
    EXPECT_DOUBLE_EQ(back.net_time_prefs.week.days[5].end_hour, 2.75);
    EXPECT_DOUBLE_EQ(back.max_ncpus_pct, 75);
    EXPECT_EQ(back.max_cpus, 6);
    EXPECT_DOUBLE_EQ(back.vm_max_used_fraction, 0.6);
    EXPECT_DOUBLE_EQ(back.ram_max_used_busy_fraction, 0.4);
    EXPECT_DOUBLE_EQ(back.ram_max_used_idle_fraction, 0.9);
    EXPECT_EQ(back.daily_xfer_period_days, 3);
    // Written but never read.
    EXPECT_FALSE(back.override_file_present);
}

TEST(GlobalPrefsFile, ParseFileReadsAndReportsMissingFiles) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    GLOBAL_PREFS gp;
    bool found = false;
    EXPECT_EQ(gp.parse_file((dir / "missing.xml").c_str(), "", found), ERR_FOPEN_FAILED);
    std::string path = dir / "prefs.xml";
    FILE* f = fopen(path.c_str(), "w");
    // This has to be an ASSERT, which ends the test, because fputs must not be called with a null
    // stream.
    ASSERT_NE(f, nullptr);
    fputs("<global_preferences>\n<venue name=\"school\">\n"
          "<max_cpus>7</max_cpus>\n</venue>\n</global_preferences>\n", f);
    // Closing flushes the buffered text to disk. Without it parse_file might open an empty file.
    fclose(f);
    // parse_file takes no mask, so the caller learns only the result code and whether the venue
    // matched.
    EXPECT_EQ(gp.parse_file(path.c_str(), "school", found), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(gp.max_cpus, 7);
}

}  // namespace
