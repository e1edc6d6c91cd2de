// What clients write must survive the record readers: the empty form of a
// flag element that other writers produce, texts that take several bytes a
// character once escaped, and a preference document that opens with an XML
// declaration. Every record is read as the runtime reads it, from
// init_data.xml through parse_init_data_file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "init_data.h"
#include "miofile.h"
#include "prefs.h"
#include "xml_parser.h"

namespace {

// Reads text as init_data.xml; the result code of the reader.
int read_init_data(const std::string& text, APP_INIT_DATA& a) {
    FILE* f = tmpfile();
    if (!f) return -1;
    fputs(text.c_str(), f);
    rewind(f);
    int retval = parse_init_data_file(f, a);
    fclose(f);
    return retval;
}

// ---- empty flag elements ----

// One flag of one record written as "<name></name>", with a field of the
// same record after it and a field of the init data after the record.
struct EmptyFlagCase {
    const char* flag;
    const char* open;   // the enclosing elements' start tags, outermost first
    const char* after;  // a later field of the same record
    const char* close;  // their end tags, innermost first
    bool (*later_field_read)(const APP_INIT_DATA&);
};

bool init_data_read(const APP_INIT_DATA& a) { return a.hostid == 42; }
bool host_read(const APP_INIT_DATA& a) { return a.host_info.p_ncpus == 3; }
bool nvidia_read(const APP_INIT_DATA& a) { return a.host_info.coprocs.nvidia.clockRate == 1500; }
bool ati_read(const APP_INIT_DATA& a) { return a.host_info.coprocs.ati.attribs.engineClock == 850; }
bool intel_read(const APP_INIT_DATA& a) { return strcmp(a.host_info.coprocs.intel_gpu.version, "9.9") == 0; }
bool prefs_read(const APP_INIT_DATA& a) { return a.global_prefs.max_cpus == 5; }
bool proxy_read(const APP_INIT_DATA& a) { return a.proxy_info.http_server_port == 8080; }

const char* const HOST = "<host_info>";
const char* const END_HOST = "</host_info>";
const char* const NVIDIA = "<host_info><coprocs><coproc_cuda><count>1</count>";
const char* const END_NVIDIA = "</coproc_cuda></coprocs></host_info>";
const char* const ATI = "<host_info><coprocs><coproc_ati><count>1</count>";
const char* const END_ATI = "</coproc_ati></coprocs></host_info>";
const char* const INTEL = "<host_info><coprocs><coproc_intel_gpu><count>1</count>";
const char* const END_INTEL = "</coproc_intel_gpu></coprocs></host_info>";
const char* const PREFS = "<global_preferences>";
const char* const END_PREFS = "</global_preferences>";
const char* const PROXY = "<proxy_info>";
const char* const END_PROXY = "</proxy_info>";
const char* const MAX_CPUS = "<max_cpus>5</max_cpus>";
const char* const PORT = "<http_server_port>8080</http_server_port>";

const EmptyFlagCase kEmptyFlags[] = {
    {"using_sandbox", "", "<hostid>42</hostid>", "", init_data_read},
    {"vm_extensions_disabled", "", "<hostid>42</hostid>", "", init_data_read},
    {"vbox_window", "", "<hostid>42</hostid>", "", init_data_read},
    {"p_vm_extensions_disabled", HOST, "<p_ncpus>3</p_ncpus>", END_HOST, host_read},
    {"have_cuda", NVIDIA, "<clockRate>1500</clockRate>", END_NVIDIA, nvidia_read},
    {"have_opencl", NVIDIA, "<clockRate>1500</clockRate>", END_NVIDIA, nvidia_read},
    {"have_cal", ATI, "<engineClock>850</engineClock>", END_ATI, ati_read},
    {"have_opencl", ATI, "<engineClock>850</engineClock>", END_ATI, ati_read},
    {"amdrt_detected", ATI, "<engineClock>850</engineClock>", END_ATI, ati_read},
    {"atirt_detected", ATI, "<engineClock>850</engineClock>", END_ATI, ati_read},
    {"have_opencl", INTEL, "<version>9.9</version>", END_INTEL, intel_read},
    {"run_on_batteries", PREFS, MAX_CPUS, END_PREFS, prefs_read},
    {"run_if_user_active", PREFS, MAX_CPUS, END_PREFS, prefs_read},
    {"run_gpu_if_user_active", PREFS, MAX_CPUS, END_PREFS, prefs_read},
    {"leave_apps_in_memory", PREFS, MAX_CPUS, END_PREFS, prefs_read},
    {"confirm_before_connecting", PREFS, MAX_CPUS, END_PREFS, prefs_read},
    {"hangup_if_dialed", PREFS, MAX_CPUS, END_PREFS, prefs_read},
    {"dont_verify_images", PREFS, MAX_CPUS, END_PREFS, prefs_read},
    {"network_wifi_only", PREFS, MAX_CPUS, END_PREFS, prefs_read},
    {"host_specific", PREFS, MAX_CPUS, END_PREFS, prefs_read},
    {"use_http_proxy", PROXY, PORT, END_PROXY, proxy_read},
    {"use_socks_proxy", PROXY, PORT, END_PROXY, proxy_read},
    {"use_http_auth", PROXY, PORT, END_PROXY, proxy_read},
};

TEST(EmptyFlagElement, TheRestOfTheFileIsStillRead) {
    for (const EmptyFlagCase& c : kEmptyFlags) {
        std::string flag = std::string("<") + c.flag + "></" + c.flag + ">";
        std::string text = std::string("<app_init_data>\n<shm_key>-1</shm_key>\n") + c.open + "\n" + flag + "\n" +
                           c.after + "\n" + c.close + "\n<slot>7</slot>\n</app_init_data>\n";
        SCOPED_TRACE(text);
        APP_INIT_DATA a;
        EXPECT_EQ(read_init_data(text, a), 0);
        EXPECT_TRUE(c.later_field_read(a));
        EXPECT_EQ(a.slot, 7);
        EXPECT_EQ(a.shm_key, -1);
    }
}

// ---- escaped texts ----

// A text field that its record writes escaped.
struct EscapedField {
    const char* name;
    char* (*field)(APP_INIT_DATA&);
    size_t size;
};

// The field's accessor and size.
#define NESTED(expr) [](APP_INIT_DATA& a) -> char* { return a.expr; }, sizeof(((APP_INIT_DATA*)nullptr)->expr)

const EscapedField kEscapedFields[] = {
    {"user_name", NESTED(user_name)},
    {"team_name", NESTED(team_name)},
    {"p_vendor", NESTED(host_info.p_vendor)},
    {"p_model", NESTED(host_info.p_model)},
    {"os_name", NESTED(host_info.os_name)},
    {"os_version", NESTED(host_info.os_version)},
    {"virtualbox_version", NESTED(host_info.virtualbox_version)},
    {"socks5_user_name", NESTED(proxy_info.socks5_user_name)},
    {"socks5_user_passwd", NESTED(proxy_info.socks5_user_passwd)},
    {"http_user_name", NESTED(proxy_info.http_user_name)},
    {"http_user_passwd", NESTED(proxy_info.http_user_passwd)},
};

// A value of n bytes made of characters that escape to 5, 4 and 6 bytes.
std::string escape_heavy(size_t n) {
    const char pattern[] = "&<\xe9";
    std::string s;
    for (size_t i = 0; i < n; i++) s += pattern[i % 3];
    return s;
}

// Written to init_data.xml and read back.
int round_trip(APP_INIT_DATA& a, APP_INIT_DATA& back) {
    FILE* f = tmpfile();
    if (!f) return -1;
    write_init_data_file(f, a);
    rewind(f);
    int retval = parse_init_data_file(f, back);
    fclose(f);
    return retval;
}

TEST(EscapedText, ReadsBackUnchangedUpToItsStoredLength) {
    for (const EscapedField& c : kEscapedFields) {
        for (size_t n : {size_t(52), c.size - 1}) {
            SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(n));
            APP_INIT_DATA a, back;
            std::string value = escape_heavy(n);
            snprintf(c.field(a), c.size, "%s", value.c_str());
            ASSERT_EQ(round_trip(a, back), 0);
            EXPECT_EQ(std::string(c.field(back)), value);
        }
    }
}

// p_features is read back in lower case; its length is the longest.
TEST(EscapedText, LongestFeatureListReadsBack) {
    APP_INIT_DATA a, back;
    std::string value = escape_heavy(sizeof(a.host_info.p_features) - 1);
    snprintf(a.host_info.p_features, sizeof(a.host_info.p_features), "%s", value.c_str());
    ASSERT_EQ(round_trip(a, back), 0);
    EXPECT_EQ(std::string(back.host_info.p_features), value);
}

// Fifty-two ampersands: 260 bytes escaped, more than the field holds.
TEST(EscapedText, LongProxyPasswordSurvives) {
    APP_INIT_DATA a, back;
    std::string value(52, '&');
    snprintf(a.proxy_info.http_user_passwd, sizeof(a.proxy_info.http_user_passwd), "%s", value.c_str());
    ASSERT_EQ(round_trip(a, back), 0);
    EXPECT_EQ(std::string(back.proxy_info.http_user_passwd), value);
}

// ---- preference documents ----

TEST(PreferenceDocument, LeadingXmlDeclarationIsPassedOver) {
    for (const char* declaration : {"<?xml version=\"1.0\"?>", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"}) {
        SCOPED_TRACE(declaration);
        std::string text = std::string(declaration) + "\n<global_preferences>\n<max_cpus>5</max_cpus>\n" +
                           "<run_on_batteries>1</run_on_batteries>\n</global_preferences>\n";
        MIOFILE mf;
        mf.init_buf_read(text.c_str());
        XML_PARSER xp(&mf);
        GLOBAL_PREFS gp;
        GLOBAL_PREFS_MASK mask;
        bool found = false;
        EXPECT_EQ(gp.parse(xp, "", found, mask), 0);
        EXPECT_EQ(gp.max_cpus, 5);
        EXPECT_TRUE(gp.run_on_batteries);
        EXPECT_TRUE(mask.max_cpus);
    }
}

}  // namespace
