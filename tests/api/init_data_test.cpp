// The init data file: record copying, the exact written form, reading back
// a fully populated record, and the reader's edge cases and messages.
#include "init_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <iterator>
#include <vector>

#include "api/init_data_text.h"
#include "error_numbers.h"
#include "miofile.h"
#include "xml_parser.h"
#include "param_name.h"

namespace {

// A temporary stream holding a document, read from its start.
class InitDataFile : public ::testing::Test {
protected:
    // When this assertion fails GoogleTest skips the test body but still runs TearDown, which is
    // why TearDown checks f before closing it.
    void SetUp() override { f = tmpfile(); ASSERT_NE(f, nullptr); }
    void TearDown() override { if (f) fclose(f); }
    // Call it once per test: it writes at the current position and never truncates, so a second
    // call would not start from an empty document. The rewind is also required by C between
    // writing to an update stream and reading from it.
    void load(const std::string& text) {
        fputs(text.c_str(), f);
        rewind(f);
    }
    // What write_init_data_file produces for a.
    static std::string written(APP_INIT_DATA& a) { return init_data_text::file_text(a); }
    // Reads from wherever the stream stands, so a second call goes on after the point where the
    // first one stopped.
    int parse(APP_INIT_DATA& a) { return parse_init_data_file(f, a); }
    FILE* f = nullptr;
};

// Runs one record's own writer against a memory buffer, so that an expected file can be put
// together from the same pieces the file writer nests.
template <typename WRITE>
std::string nested_text(WRITE write) {
    // The vector starts zero-filled, and the result is taken as a C string, so it ends at the
    // first zero byte and is empty if the callback writes nothing.
    std::vector<char> buf(1 << 20);
    MIOFILE out;
    out.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    write(out);
    return buf.data();
}

// ---- record ----

TEST(AppInitData, ClearGivesTheDocumentedValues) {
    APP_INIT_DATA a;
    // Values other than the cleared ones go in first, so that the checks show clear() at work and
    // not just the state after construction.
    a.slot = 4;
    a.gpu_device_num = 2;
    strcpy(a.authenticator, "k");
    a.global_prefs.max_cpus = 3;
    a.clear();
    EXPECT_EQ(a.slot, 0);
    // The cleared value is -1 because 0 is a usable index: populate() stores 0 in
    // gpu_opencl_dev_index as a real value.
    EXPECT_EQ(a.gpu_device_num, -1);
    EXPECT_EQ(a.gpu_opencl_dev_index, -1);
    EXPECT_STREQ(a.authenticator, "");
    EXPECT_EQ(a.project_preferences, nullptr);
    // clear() alone gives 0 here, while parsing a file that does not give the element leaves 1.
    EXPECT_DOUBLE_EQ(a.fraction_done_end, 0);
    EXPECT_EQ(a.global_prefs.max_cpus, 0);
    EXPECT_EQ(a.proxy_info.http_server_port, 80);
}

TEST(AppInitData, CopiesOwnTheirPreferencesText) {
    APP_INIT_DATA a;
    a.clear();
    // Copying a record without preferences must leave a null pointer, not an empty string.
    APP_INIT_DATA none(a);
    EXPECT_EQ(none.project_preferences, nullptr);

    // The text is allocated with strdup because the record owns it; the round-trip test releases
    // such a pointer with free().
    a.project_preferences = strdup("<project_preferences>\n</project_preferences>\n");
    strcpy(a.wu_name, "wu_1");
    // The last argument is the device count, which the copy must carry over as 2.
    a.host_info.coprocs.nvidia.fake(1, 1e9, 1e9, 2);
    APP_INIT_DATA b(a);
    ASSERT_NE(b.project_preferences, nullptr);
    // Equal text behind different pointers shows a deep copy. With a shared pointer, two records
    // would own the same block.
    EXPECT_NE(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.wu_name, "wu_1");
    EXPECT_EQ(b.host_info.coprocs.nvidia.count, 2);

    APP_INIT_DATA c;
    c.project_preferences = strdup("old");  // released by the assignment
    c = a;
    EXPECT_STREQ(c.project_preferences, a.project_preferences);
    // Changes the source after the assignment: c must still begin with '<', so it cannot be
    // looking at a's buffer.
    a.project_preferences[0] = 'X';
    EXPECT_EQ(c.project_preferences[0], '<');

    // Assigning from a record without preferences must also drop the text c held until now;
    // keeping it would mix two records.
    c = none;
    EXPECT_EQ(c.project_preferences, nullptr);
}

// An assignment that releases the target's text before copying the source's would read freed
// memory when both are the same record. Operator and copy() are both tried, and the unchanged
// pointer shows that the text was not even reallocated.
TEST(AppInitData, SelfAssignmentChangesNothing) {
    APP_INIT_DATA a;
    a.project_preferences = strdup("<p/>");
    strcpy(a.user_name, "me");
    char* before = a.project_preferences;
    APP_INIT_DATA& alias = a;
    a = alias;
    a.copy(alias);
    EXPECT_EQ(a.project_preferences, before);
    EXPECT_STREQ(a.project_preferences, "<p/>");
    EXPECT_STREQ(a.user_name, "me");
}

// ---- writing ----

const char* const kClearedHead =
    "<app_init_data>\n"
    "<major_version>0</major_version>\n"
    "<minor_version>0</minor_version>\n"
    "<release>0</release>\n"
    "<app_version>0</app_version>\n"
    "<userid>0</userid>\n"
    "<teamid>0</teamid>\n"
    "<hostid>0</hostid>\n"
    "<shm_key>0</shm_key>\n"
    "<slot>0</slot>\n"
    "<client_pid>0</client_pid>\n"
    "<wu_cpu_time>0.000000</wu_cpu_time>\n"
    "<starting_elapsed_time>0.000000</starting_elapsed_time>\n"
    "<using_sandbox>0</using_sandbox>\n"
    "<vm_extensions_disabled>0</vm_extensions_disabled><user_total_credit>0.000000</user_total_credit>\n"
    "<user_expavg_credit>0.000000</user_expavg_credit>\n"
    "<host_total_credit>0.000000</host_total_credit>\n"
    "<host_expavg_credit>0.000000</host_expavg_credit>\n"
    "<resource_share_fraction>0.000000</resource_share_fraction>\n"
    "<checkpoint_period>0.000000</checkpoint_period>\n"
    "<fraction_done_start>0.000000</fraction_done_start>\n"
    "<fraction_done_end>0.000000</fraction_done_end>\n"
    "<gpu_type></gpu_type>\n"
    "<gpu_device_num>-1</gpu_device_num>\n"
    "<gpu_opencl_dev_index>-1</gpu_opencl_dev_index>\n"
    "<gpu_usage>0.000000</gpu_usage>\n"
    "<ncpus>0.000000</ncpus>\n"
    "<rsc_fpops_est>0.000000</rsc_fpops_est>\n"
    "<rsc_fpops_bound>0.000000</rsc_fpops_bound>\n"
    "<rsc_memory_bound>0.000000</rsc_memory_bound>\n"
    "<rsc_disk_bound>0.000000</rsc_disk_bound>\n"
    "<computation_deadline>0.000000</computation_deadline>\n"
    "<vbox_window>0</vbox_window>\n";

// The nested parts come from the records' own writers, so the comparison fixes their order and
// framing, not their content. The optional texts, such as app_name and wu_name, are empty after
// clear() and must not appear at all.
TEST_F(InitDataFile, ClearedRecordWritesOnlyTheFixedPartsAndTheNestedRecords) {
    APP_INIT_DATA a;
    a.clear();
    std::string expected = std::string(kClearedHead) +
        nested_text([&](MIOFILE& out) { a.host_info.write(out, true, true); }) +
        nested_text([&](MIOFILE& out) { a.proxy_info.write(out); }) +
        nested_text([&](MIOFILE& out) { a.global_prefs.write(out); }) +
        "</app_init_data>\n";
    // The comparison is byte for byte, so line breaks count too: vm_extensions_disabled and
    // user_total_credit share one line in the expected head.
    EXPECT_EQ(written(a), expected);
    // Unlike the optional texts of the outer record, an empty domain_name is still written, as an
    // empty element.
    EXPECT_NE(expected.find("<host_info>\n    <timezone>0</timezone>\n    <domain_name></domain_name>\n"),
              std::string::npos);
    EXPECT_NE(expected.find("    <coprocs>\n    </coprocs>\n"), std::string::npos);
}

// The search string runs unbroken from hostid to slot, so it fixes the order of the texts and also
// that nothing else stands between them.
TEST_F(InitDataFile, OptionalTextsInTheirOrderAndForm) {
    APP_INIT_DATA a;
    a.clear();
    a.userid = 7;
    strcpy(a.app_name, "app");
    strcpy(a.symstore, "sym");
    strcpy(a.acct_mgr_url, "http://am/");
    // The stored text already has its own project_preferences tags, and the writer adds another
    // pair around it, so the element appears doubled in the file.
    a.project_preferences = strdup("<project_preferences>\n<x>1</x>\n</project_preferences>\n");
    // Team and user name are escaped on writing, so T&T becomes T&amp;T, whereas the ampersand in
    // project_dir below goes out as it is.
    strcpy(a.team_name, "T&T");
    strcpy(a.user_name, "A&B");
    strcpy(a.project_dir, "/p/a&b");
    strcpy(a.nubra_dir, "/n");
    strcpy(a.authenticator, "key");
    strcpy(a.wu_name, "wu");
    strcpy(a.result_name, "wu_0");
    a.shm_key = 1234;
    std::string text = written(a);
    EXPECT_NE(text.find("<hostid>0</hostid>\n"
                        "<app_name>app</app_name>\n"
                        "<symstore>sym</symstore>\n"
                        "<acct_mgr_url>http://am/</acct_mgr_url>\n"
                        "<project_preferences>\n<project_preferences>\n<x>1</x>\n</project_preferences>\n"
                        "</project_preferences>\n"
                        "<team_name>T&amp;T</team_name>\n"
                        "<user_name>A&amp;B</user_name>\n"
                        "<project_dir>/p/a&b</project_dir>\n"
                        "<nubra_dir>/n</nubra_dir>\n"
                        "<authenticator>key</authenticator>\n"
                        "<wu_name>wu</wu_name>\n"
                        "<result_name>wu_0</result_name>\n"
                        "<shm_key>1234</shm_key>\n<slot>"), std::string::npos) << text;
}

// ---- reading ----

TEST_F(InitDataFile, StartAndEndTagsOnlyGiveAClearedRecord) {
    load("<?xml version=\"1.0\"?>\n<app_init_data>\n</app_init_data>\n");
    APP_INIT_DATA a;
    // Stale values that the reader has to reset, since the document gives neither of them.
    a.slot = 9;
    a.global_prefs.max_cpus = 5;
    ASSERT_EQ(parse(a), 0);
    EXPECT_EQ(a.slot, 0);
    EXPECT_DOUBLE_EQ(a.fraction_done_start, 0);
    // The reader's own default: a file without the element stands for a task that runs to 1, where
    // clear() would leave 0.
    EXPECT_DOUBLE_EQ(a.fraction_done_end, 1);
    EXPECT_EQ(a.gpu_device_num, -1);
    EXPECT_EQ(a.gpu_opencl_dev_index, -1);
    EXPECT_EQ(a.global_prefs.max_cpus, 0);
    // Preferences get their defaults even when the file has no global_preferences element, so this
    // is 90 and not 0.
    EXPECT_DOUBLE_EQ(a.global_prefs.disk_max_used_pct, 90);
    EXPECT_EQ(a.project_preferences, nullptr);
}

// The record is not reset until the start tag has been found, so the slot of 9 outlives the failed
// read and the 3 in the document is not taken.
TEST_F(InitDataFile, MissingStartTagLeavesTheRecordAndSaysSo) {
    load("<init_data><slot>3</slot></init_data>\n");
    APP_INIT_DATA a;
    a.slot = 9;
    // GoogleTest allows one stderr capture at a time, so each CaptureStderr needs its
    // GetCapturedStderr before the next one starts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(a), ERR_UNEXPECTED_XML_TAG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "no start tag in app init data\n");
    EXPECT_EQ(a.slot, 9);
}

// An error code does not mean an untouched record here: the fields read before the end of input
// stay set, and a caller that gets the error may find a half-filled record.
TEST_F(InitDataFile, MissingEndTagKeepsWhatWasReadAndSaysSo) {
    load("<app_init_data>\n<slot>3</slot>\n<wu_name>w</wu_name>\n");
    APP_INIT_DATA a;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(a), ERR_UNEXPECTED_XML_TAG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "parse_init_data_file: no end tag\n");
    EXPECT_EQ(a.slot, 3);
    EXPECT_STREQ(a.wu_name, "w");
}

TEST_F(InitDataFile, StrayTextIsReportedAndReadingGoesOn) {
    load("<app_init_data>\nhello\n<slot>3</slot>\n</app_init_data>\n");
    APP_INIT_DATA a;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(a), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unexpected text in init_data.xml: hello\n");
    EXPECT_EQ(a.slot, 3);
}

TEST_F(InitDataFile, UnknownElementsAndBadNumbersAreSkippedSilently) {
    // The slot of 8 sits inside an unknown element, which has to be skipped with all its children.
    // If the reader only passed over the gadget tag, slot would come out as 8 and not 0.
    load("<app_init_data>\n"
         "<gadget><slot>8</slot><inner><x/></inner></gadget>\n"
         "<slot>many</slot>\n"
         "<client_pid>42</client_pid>\n"
         "<hostid>5</hostid><hostid>6</hostid>\n"
         "</app_init_data>\n");
    APP_INIT_DATA a;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(a), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Neither the nested 8 nor the word "many" may reach the field, so it keeps its cleared value.
    EXPECT_EQ(a.slot, 0);
    EXPECT_EQ(a.client_pid, 42);
    EXPECT_EQ(a.hostid, 6);  // given twice: the last value
}

// One text element: its name, the raw characters put between its tags, and the value expected in
// the record.
struct NameCase {
    const char* element;
    const char* written;
    const char* read;
};

// InitDataFile already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class InitDataTexts : public InitDataFile, public ::testing::WithParamInterface<NameCase> {};

TEST_P(InitDataTexts, DecodedAsStored) {
    const NameCase& c = GetParam();
    load(std::string("<app_init_data>\n<") + c.element + ">" + c.written + "</" + c.element +
         ">\n</app_init_data>\n");
    APP_INIT_DATA a;
    ASSERT_EQ(parse(a), 0);
    std::string e = c.element;
    // Picks the field by element name. Names not listed fall through to app_name, so a case for a
    // new element needs its own branch here or it is compared with the wrong field.
    const char* got = e == "user_name" ? a.user_name : e == "team_name" ? a.team_name
                    : e == "project_dir" ? a.project_dir : e == "authenticator" ? a.authenticator
                    : e == "gpu_type" ? a.gpu_type : a.app_name;
    EXPECT_STREQ(got, c.read);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NameCase; without it, failures would show the parameter as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.element << ":" << c.written; }

// How often a text is decoded depends on the field. In user_name, A&amp;amp;B becomes A&amp;B and
// then A&B; in project_dir the same entity is decoded once and stops at &amp;. CDATA content is
// taken literally, and a gpu_type too long for its field is cut, not refused.
INSTANTIATE_TEST_SUITE_P(Names, InitDataTexts, ::testing::Values(
    NameCase{"user_name", "A&amp;B", "A&B"},
    NameCase{"user_name", "A&amp;amp;B", "A&B"},   // decoded twice
    NameCase{"team_name", "T&amp;lt;1", "T<1"},
    NameCase{"project_dir", "/p/a&amp;b", "/p/a&b"},
    NameCase{"project_dir", "/p/a&amp;amp;b", "/p/a&amp;b"},  // decoded once
    NameCase{"authenticator", "k&lt;", "k<"},
    NameCase{"app_name", "<![CDATA[a&amp;b]]>", "a&amp;b"},
    NameCase{"gpu_type", "0123456789012345678901234567890123456789012345678901234567890123456789",
             "012345678901234567890123456789012345678901234567890123456789012"}),
                         [](const auto& info) {
                             // Test names must be unique, and elements such as user_name occur
                             // more than once, so the index goes into the name as well.
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.element, p.written);
                         });

TEST_F(InitDataFile, ProjectPreferencesKeepTheirLinesAndOwnTags) {
    // Covers text on the tag lines themselves. What follows the start tag on its line is kept with
    // its two leading spaces; the indentation before the end tag and the word after it are lost,
    // and reading resumes on the next line.
    load("<app_init_data>\n"
         "<project_preferences>  <a>1</a>\n"
         "  <b>2</b>\n"
         "  </project_preferences> dropped\n"
         "<slot>2</slot>\n"
         "</app_init_data>\n");
    APP_INIT_DATA a;
    ASSERT_EQ(parse(a), 0);
    ASSERT_NE(a.project_preferences, nullptr);
    EXPECT_STREQ(a.project_preferences, "<project_preferences>\n  <a>1</a>\n  <b>2</b>\n</project_preferences>\n");
    EXPECT_EQ(a.slot, 2);
}

TEST_F(InitDataFile, UnclosedProjectPreferencesFail) {
    // Input ends before the closing tag, so the collected lines are not accepted as preferences
    // and the read fails.
    load("<app_init_data>\n<project_preferences>\n<a>1</a>\n");
    APP_INIT_DATA a;
    EXPECT_EQ(parse(a), ERR_UNEXPECTED_XML_TAG);
}

TEST_F(InitDataFile, ErrorInsideGlobalPreferencesIsReturned) {
    load("<app_init_data>\n<global_preferences>\n<max_cpus>2</max_cpus>\n");
    APP_INIT_DATA a;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(a), ERR_UNEXPECTED_XML_TAG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // returned at once, no end-tag message
}

TEST_F(InitDataFile, SecondReadReleasesEarlierPreferencesAndKeepsCoprocs) {
    // Two documents stand in one stream. The first parse must stop right after its own end tag, or
    // the second would not find a start tag.
    load("<app_init_data>\n<project_preferences>\n<a/>\n</project_preferences>\n"
         "<host_info><coprocs><coproc_cuda><count>1</count></coproc_cuda></coprocs></host_info>\n"
         "</app_init_data>\n"
         "<app_init_data>\n<host_info><p_ncpus>2</p_ncpus></host_info>\n</app_init_data>\n");
    APP_INIT_DATA a;
    ASSERT_EQ(parse(a), 0);
    ASSERT_NE(a.project_preferences, nullptr);
    EXPECT_EQ(a.host_info.coprocs.nvidia.count, 1);
    ASSERT_EQ(parse(a), 0);
    // The second document has no preferences, so the text from the first must be gone and not
    // linger in the reused record.
    EXPECT_EQ(a.project_preferences, nullptr);
    EXPECT_EQ(a.host_info.p_ncpus, 2);
    // Coprocessors are not reset by a read. A reused record can therefore hold devices that its
    // latest file does not mention.
    EXPECT_EQ(a.host_info.coprocs.nvidia.count, 1);
}

TEST_F(InitDataFile, CredentialsNeverReachTheLog) {
    // Documents that make the reader complain, each carrying credentials.
    const char* docs[] = {
        "<app_init_data>\nstray\n<authenticator>s3cr3t-auth</authenticator>\n"
        "<proxy_info><http_user_passwd>s3cr3t-http</http_user_passwd>"
        "<socks5_user_passwd>s3cr3t-socks</socks5_user_passwd></proxy_info>\n"
        "<global_preferences><day_prefs><day_of_week>1</day_of_week><s3cr3t-tag/></day_prefs>"
        "</global_preferences>\n<authenticator>s3cr3t-auth",
        "<app_init_data>\n<authenticator><b>s3cr3t-auth</b></authenticator>\n"
        "<proxy_info><http_user_passwd>s3cr3t-http<x/></http_user_passwd></proxy_info>\n",
        "<app_init_data>\n<host_info><coprocs><coproc><authenticator>s3cr3t-auth</authenticator>"
        "</coproc></coprocs></host_info>\n</app_init_data>\n",
    };
    // A credential longer than its field must not spill into the stray-text
    // message either.
    std::string long_secret = "<app_init_data>\n<authenticator>s3cr3t-auth" + std::string(300, 'z') +
                              "</authenticator>\nstray\n</app_init_data>\n";
    // Copied into strings so that the document built at run time can go through the same loop as
    // the literals.
    std::vector<std::string> all(std::begin(docs), std::end(docs));
    all.push_back(long_secret);
    for (const std::string& d : all) {
        const char* doc = d.c_str();
        // Each document gets its own stream, because text written to the fixture's stream would
        // join what was already there.
        FILE* t = tmpfile();
        ASSERT_NE(t, nullptr);
        fputs(doc, t);
        rewind(t);
        APP_INIT_DATA a;
        testing::internal::CaptureStderr();
        // The result code is left unchecked, since some of these documents end early and others
        // are complete; what matters is the text logged.
        parse_init_data_file(t, a);
        std::string log = testing::internal::GetCapturedStderr();
        fclose(t);
        // Without this the searches below would pass trivially on an empty log.
        EXPECT_FALSE(log.empty()) << "the document should have drawn a complaint: " << doc;
        EXPECT_EQ(log.find("s3cr3t-auth"), std::string::npos) << log;
        EXPECT_EQ(log.find("s3cr3t-http"), std::string::npos) << log;
        EXPECT_EQ(log.find("s3cr3t-socks"), std::string::npos) << log;
        // Looks for the tail of the overlong credential: the part beyond the field's size could be
        // left in the input and then be reported as stray text.
        EXPECT_EQ(log.find("zzzz"), std::string::npos) << log;
        if (d == long_secret) {
            EXPECT_EQ(strlen(a.authenticator), sizeof(a.authenticator) - 1);  // cut, not dropped
        }
    }
}

// ---- the round trip ----

// A record with every field given, nested records included.
void populate(APP_INIT_DATA& a) {
    a.clear();
    a.major_version = 7;
    a.minor_version = 5;
    a.release = 1;
    a.app_version = 312;
    strcpy(a.app_name, "uppercase");
    strcpy(a.symstore, "http://sym.example.org/");
    strcpy(a.acct_mgr_url, "http://am.example.org/");
    a.project_preferences = strdup("<project_preferences>\n<color>red</color>\n</project_preferences>\n");
    a.userid = 11;
    a.teamid = 12;
    a.hostid = 13;
    // Markup characters in the names make the round trip depend on escaping and decoding being
    // exact opposites.
    strcpy(a.user_name, "Ann & <Bob>");
    strcpy(a.team_name, "Team \"Q\"");
    strcpy(a.project_dir, "/var/lib/nubra/projects/example.org");
    strcpy(a.nubra_dir, "/var/lib/nubra");
    strcpy(a.wu_name, "wu_42");
    strcpy(a.result_name, "wu_42_0");
    strcpy(a.authenticator, "0123456789abcdef");
    a.slot = 3;
    a.client_pid = 4321;
    // The fractions in these fields need three decimals at most, as in 300.125, so the six
    // decimals of the file hold them without loss.
    a.user_total_credit = 1000.5;
    a.user_expavg_credit = 20.25;
    a.host_total_credit = 300.125;
    a.host_expavg_credit = 4.5;
    a.resource_share_fraction = 0.25;
    a.starting_elapsed_time = 60.5;
    a.using_sandbox = true;
    a.vm_extensions_disabled = true;
    a.rsc_fpops_est = 1e13;
    a.rsc_fpops_bound = 1e14;
    a.rsc_memory_bound = 5e8;
    a.rsc_disk_bound = 1e9;
    a.computation_deadline = 1700000000.5;
    // Neither value is the reader's default of 0 and 1, so an element that was not read would
    // show.
    a.fraction_done_start = 0.1;
    a.fraction_done_end = 0.9;
    strcpy(a.gpu_type, "NVIDIA");
    a.gpu_device_num = 1;
    a.gpu_opencl_dev_index = 0;
    a.gpu_usage = 0.5;
    a.ncpus = 2;
    a.vbox_window = true;
    a.checkpoint_period = 300;
    a.shm_key = 0x2a;
    a.wu_cpu_time = 12.75;

    HOST_INFO& h = a.host_info;
    h.timezone = 3600;
    strcpy(h.domain_name, "box.lan");
    strcpy(h.ip_addr, "10.0.0.2");
    strcpy(h.host_cpid, "cpid0123");
    h.p_ncpus = 8;
    strcpy(h.p_vendor, "GenuineIntel");
    strcpy(h.p_model, "Core i7 <9700>");
    strcpy(h.p_features, "fpu sse2 avx2");
    h.p_fpops = 4e9;
    h.p_iops = 8e9;
    h.p_membw = 1e10;
    h.p_calculated = 1699999999;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 1.6e10;
    h.m_cache = 1.2e7;
    h.m_swap = 4e9;
    h.d_total = 5e11;
    h.d_free = 2.5e11;
    strcpy(h.os_name, "Linux");
    strcpy(h.os_version, "6.1.0");
    strcpy(h.product_name, "ThinkBox");
    strcpy(h.mac_address, "00:11:22:33:44:55");
    strcpy(h.virtualbox_version, "7.0.12");
    // The count of 2 makes two pci_infos entries meaningful; they get different bus ids below, so
    // that a mixed-up or repeated device would show.
    h.coprocs.nvidia.fake(0x0a0b0c, 4294967296.0, 3221225472.0, 2);
    h.coprocs.nvidia.pci_infos[0].bus_id = 1;
    h.coprocs.nvidia.pci_infos[1].bus_id = 2;
    strcpy(h.coprocs.nvidia.opencl_prop.name, "GeForce");
    h.coprocs.nvidia.opencl_prop.max_compute_units = 20;
    h.coprocs.add(h.coprocs.nvidia);
    h.coprocs.ati.fake(2147483648.0, 1073741824.0, 1);
    h.coprocs.ati.have_opencl = true;
    strcpy(h.coprocs.ati.opencl_prop.opencl_device_version, "OpenCL 1.2 AMD-APP (1445.5)");
    strcpy(h.coprocs.ati.opencl_prop.extensions, "cl_khr_fp64 cl_amd_fp64");
    h.coprocs.ati.opencl_prop.global_mem_size = 2147483648ULL;
    h.coprocs.add(h.coprocs.ati);
    h.opencl_cpu_prop_count = 2;
    for (int i = 0; i < 2; i++) {
        OPENCL_CPU_PROP& p = h.opencl_cpu_prop[i];
        p.clear();
        // The vendor text is the one thing that tells the two entries apart, so it reveals a
        // swapped or duplicated entry.
        snprintf(p.platform_vendor, sizeof(p.platform_vendor), "Vendor %d", i);
        strcpy(p.opencl_prop.name, "CPU device");
        strcpy(p.opencl_prop.opencl_device_version, "OpenCL 2.1");
        p.opencl_prop.max_compute_units = 8;
        p.opencl_prop.single_fp_config = 0xbf;
    }

    PROXY_INFO& px = a.proxy_info;
    px.use_http_proxy = true;
    px.use_http_auth = true;
    px.use_socks_proxy = true;
    strcpy(px.http_server_name, "proxy.lan");
    px.http_server_port = 3128;
    strcpy(px.http_user_name, "ann&bob");
    strcpy(px.http_user_passwd, "pa<ss&word");
    strcpy(px.socks_server_name, "socks.lan");
    px.socks_server_port = 1080;
    strcpy(px.socks5_user_name, "sock<s");
    // The password itself looks like escaped text. It must be escaped once on writing and decoded
    // once on reading; a second decoding would turn it into &<.
    strcpy(px.socks5_user_passwd, "&amp;&lt;");
    strcpy(px.no_proxy, "localhost,.lan");
    px.autodetect_protocol = 1;
    strcpy(px.autodetect_server_name, "wpad.lan");
    px.autodetect_port = 8080;

    // Preferences as read from a document with a venue and day windows.
    std::string prefs =
        "<global_preferences>\n"
        "<source_project>http://example.org/</source_project>\n"
        "<max_cpus>1</max_cpus>\n"
        "<venue name=\"\">\n"
        "<mod_time>1690000000</mod_time>\n"
        "<start_hour>22</start_hour><end_hour>6</end_hour>\n"
        "<net_start_hour>8</net_start_hour><net_end_hour>17</net_end_hour>\n"
        "<day_prefs><day_of_week>1</day_of_week><start_hour>9</start_hour><end_hour>10</end_hour></day_prefs>\n"
        "<day_prefs><day_of_week>6</day_of_week><net_start_hour>0.5</net_start_hour>"
        "<net_end_hour>23.75</net_end_hour></day_prefs>\n"
        "<max_ncpus_pct>75</max_ncpus_pct><max_cpus>4</max_cpus>\n"
        "<ram_max_used_busy_pct>40</ram_max_used_busy_pct><vm_max_used_pct>80</vm_max_used_pct>\n"
        "<cpu_usage_limit>60</cpu_usage_limit><run_if_user_active/><network_wifi_only>0</network_wifi_only>\n"
        "<daily_xfer_limit_mb>500</daily_xfer_limit_mb><daily_xfer_period_days>7</daily_xfer_period_days>\n"
        "</venue>\n"
        "</global_preferences>\n";
    // parse_prefs asks for the venue with the empty name, which is the one in this document, so
    // its max_cpus of 4 replaces the 1 given before it.
    init_data_text::parse_prefs(a.global_prefs, prefs);
    // The document above has no element for this flag, so it is set directly.
    a.global_prefs.override_file_present = true;
}

TEST_F(InitDataFile, FullyPopulatedRecordReadsBack) {
    APP_INIT_DATA a;
    populate(a);
    ASSERT_EQ(a.global_prefs.max_cpus, 4);  // the venue was taken
    load(written(a));
    APP_INIT_DATA b;
    ASSERT_EQ(parse(b), 0);

    // Fields that the reader does not restore as they were:
    // - project_preferences: the stored element is nested in a second pair of
    //   tags on writing; reading keeps the outer start tag, the rest of its
    //   line and the lines up to the first end tag.
    EXPECT_STREQ(b.project_preferences,
                 "<project_preferences>\n\n<project_preferences>\n<color>red</color>\n"
                 "</project_preferences>\n");
    // - host_info.product_name and mac_address are written, never read.
    EXPECT_STREQ(b.host_info.product_name, "");
    EXPECT_STREQ(b.host_info.mac_address, "");
    // - proxy_info's autodetect block is written, never read; has_server is
    //   derived by the reader.
    EXPECT_STREQ(b.proxy_info.autodetect_server_name, "");
    // The port went in as 8080 and comes back as 0, the value of a record whose autodetect fields
    // were not read.
    EXPECT_EQ(b.proxy_info.autodetect_port, 0);
    EXPECT_TRUE(b.proxy_info.has_server);
    // - global_prefs.override_file_present is written, never read.
    EXPECT_FALSE(b.global_prefs.override_file_present);

    // Everything else is the same record: with those fields aligned, both
    // write the same bytes.
    APP_INIT_DATA expected(a);
    // The copy owns its text, so it is released here and replaced with a fresh duplicate. Storing
    // b's pointer instead would give one block two owners.
    free(expected.project_preferences);
    expected.project_preferences = strdup(b.project_preferences);
    expected.host_info.product_name[0] = 0;
    expected.host_info.mac_address[0] = 0;
    // Only the server name is emptied, although protocol and port still hold 1 and 8080 in this
    // copy; the bytes are nevertheless expected to match.
    expected.proxy_info.autodetect_server_name[0] = 0;
    expected.global_prefs.override_file_present = false;
    // Comparing the written forms covers the nested records without naming their fields. A field
    // that the writer leaves out would not be noticed by it.
    EXPECT_EQ(written(b), written(expected));

    // And the fields that matter most, spelt out.
    EXPECT_STREQ(b.user_name, "Ann & <Bob>");
    EXPECT_STREQ(b.team_name, "Team \"Q\"");
    EXPECT_STREQ(b.authenticator, "0123456789abcdef");
    EXPECT_STREQ(b.project_dir, a.project_dir);
    EXPECT_EQ(b.shm_key, 0x2a);
    EXPECT_EQ(b.client_pid, 4321);
    EXPECT_EQ(b.gpu_device_num, 1);
    EXPECT_DOUBLE_EQ(b.fraction_done_start, 0.1);
    EXPECT_DOUBLE_EQ(b.fraction_done_end, 0.9);
    EXPECT_DOUBLE_EQ(b.checkpoint_period, 300);
    EXPECT_DOUBLE_EQ(b.wu_cpu_time, 12.75);
    EXPECT_TRUE(b.vm_extensions_disabled);
    EXPECT_TRUE(b.vbox_window);
    // populate() adds two kinds of coprocessor, so the expected 3 includes one entry beyond those.
    EXPECT_EQ(b.host_info.coprocs.resource_count, 3);
    EXPECT_EQ(b.host_info.coprocs.nvidia.count, 2);
    EXPECT_EQ(b.host_info.coprocs.nvidia.pci_infos[1].bus_id, 2);
    // Derived on reading, as populate() never sets it: the device version text ends in (1445.5),
    // and 1445.5 times 100 is 144550.
    EXPECT_EQ(b.host_info.coprocs.ati.opencl_prop.opencl_driver_revision, 144550);
    EXPECT_EQ(b.host_info.opencl_cpu_prop_count, 2);
    EXPECT_STREQ(b.host_info.opencl_cpu_prop[1].platform_vendor, "Vendor 1");
    EXPECT_EQ(b.host_info.opencl_cpu_prop[1].opencl_prop.single_fp_config, 0xbfu);
    EXPECT_STREQ(b.proxy_info.http_user_passwd, "pa<ss&word");
    EXPECT_STREQ(b.proxy_info.socks5_user_passwd, "&amp;&lt;");
    EXPECT_EQ(b.global_prefs.max_cpus, 4);
    // The week is indexed by day_of_week: the document gives day 1 processing hours and day 6
    // network hours, and each must land in its own table.
    EXPECT_TRUE(b.global_prefs.cpu_time_prefs.week.days[1].is_set);
    EXPECT_DOUBLE_EQ(b.global_prefs.net_time_prefs.week.days[6].end_hour, 23.75);
    EXPECT_DOUBLE_EQ(b.global_prefs.cpu_usage_limit, 60);
    // This percentage is held as a fraction, so 40 in the document becomes 0.4, while
    // cpu_usage_limit above keeps the 60 as given.
    EXPECT_DOUBLE_EQ(b.global_prefs.ram_max_used_busy_fraction, 0.4);
}

}  // namespace
