// A fully populated init-data record (host, coprocessors, preferences and
// proxy nested in it) and its file text, for the hostile-input and secrets
// tests. Header only.
#ifndef NUBRA_TESTS_WRAPPER_INIT_DATA_SAMPLE_H
#define NUBRA_TESTS_WRAPPER_INIT_DATA_SAMPLE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/init_data_text.h"
#include "init_data.h"
#include "miofile.h"
#include "xml_parser.h"

namespace init_sample {

// Credentials of the sample; each appears nowhere else in the record.
struct SECRETS {
    // The values are letters and digits alone, so writing them into XML escapes nothing and a
    // search for the exact string finds them in the file text.
    std::string authenticator = "AUTHMARKER7f3a9c";
    std::string http_passwd = "HTTPMARKER51d0e2";
    std::string socks_passwd = "SOCKSMARKER9b44c1";
};

// Fills the record from cleared state, so what is not set below keeps whatever clear() gives it.
// Each character array is written by snprintf with the size of that same array: a project_dir or
// credential that is too long is cut short but still terminated, and a search for the full
// credential would then miss.
inline void populate(APP_INIT_DATA& a, const std::string& project_dir, const SECRETS& s = SECRETS()) {
    a.clear();
    a.major_version = 7;
    a.minor_version = 5;
    a.release = 1;
    a.app_version = 312;
    snprintf(a.app_name, sizeof a.app_name, "%s", "uppercase");
    // This field is a pointer, unlike the character arrays around it, so it gets a heap copy of
    // its own and not the address of a literal.
    a.project_preferences = strdup("<project_preferences>\n<color>red</color>\n</project_preferences>\n");
    a.userid = 11;
    a.teamid = 12;
    a.hostid = 13;
    // Holds &, < and >, which have a meaning in XML: the name comes back from the file text
    // unchanged just when it was escaped on the way out.
    snprintf(a.user_name, sizeof a.user_name, "%s", "Ann & <Bob>");
    snprintf(a.team_name, sizeof a.team_name, "%s", "Team");
    snprintf(a.project_dir, sizeof a.project_dir, "%s", project_dir.c_str());
    snprintf(a.nubra_dir, sizeof a.nubra_dir, "%s", "/var/lib/nubra");
    snprintf(a.wu_name, sizeof a.wu_name, "%s", "wu_42");
    snprintf(a.result_name, sizeof a.result_name, "%s", "wu_42_0");
    snprintf(a.authenticator, sizeof a.authenticator, "%s", s.authenticator.c_str());
    a.slot = 3;
    a.client_pid = 0;
    a.user_total_credit = 1000.5;
    a.resource_share_fraction = 0.25;
    a.rsc_fpops_est = 1e13;
    a.rsc_disk_bound = 1e9;
    a.fraction_done_start = 0;
    a.fraction_done_end = 1;
    snprintf(a.gpu_type, sizeof a.gpu_type, "%s", "NVIDIA");
    a.gpu_device_num = 1;
    a.gpu_opencl_dev_index = 0;
    a.ncpus = 2;
    a.checkpoint_period = 300;
    a.shm_key = -1;  // the memory-mapped file of the slot, when there is one
    a.wu_cpu_time = 12.75;

    HOST_INFO& h = a.host_info;
    h.timezone = 3600;
    snprintf(h.domain_name, sizeof h.domain_name, "%s", "box.lan");
    h.p_ncpus = 8;
    snprintf(h.p_vendor, sizeof h.p_vendor, "%s", "GenuineIntel");
    h.p_fpops = 4e9;
    h.m_nbytes = 1.6e10;
    h.d_free = 2.5e11;
    snprintf(h.os_name, sizeof h.os_name, "%s", "Linux");
    // Each coprocessor is filled in before it is passed to add(), and have_opencl is set on the
    // second one before its own add(), so add() sees the finished values whether it copies them or
    // not.
    h.coprocs.nvidia.fake(0x0a0b0c, 4294967296.0, 3221225472.0, 2);
    h.coprocs.add(h.coprocs.nvidia);
    h.coprocs.ati.fake(2147483648.0, 1073741824.0, 1);
    h.coprocs.ati.have_opencl = true;
    h.coprocs.add(h.coprocs.ati);
    // The count has to agree with the entries set up: entry 0 alone is cleared and given a vendor.
    h.opencl_cpu_prop_count = 1;
    h.opencl_cpu_prop[0].clear();
    snprintf(h.opencl_cpu_prop[0].platform_vendor, sizeof h.opencl_cpu_prop[0].platform_vendor, "%s",
             "Vendor");

    PROXY_INFO& px = a.proxy_info;
    // HTTP with authentication and SOCKS are switched on together, so that both proxy passwords
    // are part of one record.
    px.use_http_proxy = true;
    px.use_http_auth = true;
    px.use_socks_proxy = true;
    snprintf(px.http_server_name, sizeof px.http_server_name, "%s", "proxy.lan");
    px.http_server_port = 3128;
    snprintf(px.http_user_name, sizeof px.http_user_name, "%s", "ann");
    snprintf(px.http_user_passwd, sizeof px.http_user_passwd, "%s", s.http_passwd.c_str());
    snprintf(px.socks_server_name, sizeof px.socks_server_name, "%s", "socks.lan");
    px.socks_server_port = 1080;
    snprintf(px.socks5_user_name, sizeof px.socks5_user_name, "%s", "sock");
    snprintf(px.socks5_user_passwd, sizeof px.socks5_user_passwd, "%s", s.socks_passwd.c_str());

    // The general hours run from 22 to 6, a start greater than the end, so the window passes
    // midnight; day 1 has its own window from 9 to 10 within the same day.
    std::string prefs =
        "<global_preferences>\n"
        "<max_cpus>1</max_cpus>\n"
        "<venue name=\"\">\n"
        "<start_hour>22</start_hour><end_hour>6</end_hour>\n"
        "<day_prefs><day_of_week>1</day_of_week><start_hour>9</start_hour><end_hour>10</end_hour></day_prefs>\n"
        "<max_ncpus_pct>75</max_ncpus_pct><cpu_usage_limit>60</cpu_usage_limit>\n"
        "</venue>\n"
        "</global_preferences>\n";
    // The preferences go through the text parser and are not set field by field, so the nested
    // record holds what the parser makes of these elements.
    init_data_text::parse_prefs(a.global_prefs, prefs);
}

// The text of the record as init_data.xml.
using init_data_text::file_text;

// Builds a new record on each call, so one text does not depend on an earlier one. A caller that
// passes its own SECRETS can search the result for those same values.
inline std::string sample_text(const std::string& project_dir, const SECRETS& s = SECRETS()) {
    APP_INIT_DATA a;
    populate(a, project_dir, s);
    return file_text(a);
}

}  // namespace init_sample

#endif
