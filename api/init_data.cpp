/*
 * Copies, resets, writes and reads an APP_INIT_DATA record, whose text form is a single
 * app_init_data XML element. The writer prints the plain fields itself and lets host_info,
 * proxy_info and global_prefs add their own elements to the same stream. The parser resets the
 * record, then takes the elements in whatever order they come, handling the nested ones itself and
 * passing the others to parse_simple_field. Each record owns its project_preferences text on the
 * heap, and that pointer decides the order in which freeing, resetting and copying may happen.
 */
#include "init_data.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "miofile.h"
#include "xml_parser.h"
#include "xml_text.h"

namespace {

// Bounded copy that always terminates dst.
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
    // N is deduced from the destination array, so the limit follows the field if its declared size
    // changes. A plain char pointer does not compile here.
    snprintf(dst, N, "%s", src);
}

// Reads a text element into a fixed field; a value longer than the field is
// cut to the field's size minus one rather than dropped.
template <size_t N>
bool parse_text(XML_PARSER& xp, const char* name, char (&field)[N]) {
    // The value goes through a string first so that its full length is accepted before the cut: a
    // 300-byte value for a 256-byte field keeps its first 255 bytes. When the element has another
    // name, the field keeps its old content.
    std::string value;
    if (!xp.parse_string(name, value)) return false;
    snprintf(field, N, "%s", value.c_str());
    return true;
}

}  // namespace

// Cleared at once (beyond leaving project_preferences null) so that copying
// a record that was never filled reads no indeterminate values.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    clear();
}

// The pointer has to be null before copy() runs, because copy() frees whatever it finds there, and
// in a new object that would be an indeterminate address.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    clear();
    copy(other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
    if (this != &other) copy(other);
    return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() {
    // The text comes from strdup in copy() or from dup_element in the parser, so it is released
    // with free and not with delete. A null pointer is fine for free.
    free(project_preferences);
    project_preferences = nullptr;
}

// Copies field by field because project_preferences needs a duplicate of its own: sharing the
// pointer would make two destructors free the same text. A field added to the record needs a line
// here as well as in clear(), the writer and the parser, or copies will silently keep the old
// value.
void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
    // Needed for more than speed: on a self-copy the free below would release the very text that
    // strdup is about to read.
    if (this == &a) return;
    major_version = a.major_version;
    minor_version = a.minor_version;
    release = a.release;
    app_version = a.app_version;
    copy_text(app_name, a.app_name);
    copy_text(symstore, a.symstore);
    copy_text(acct_mgr_url, a.acct_mgr_url);
    // The earlier text is released: overwriting the pointer would leak it.
    free(project_preferences);
    // A null source stays null, since strdup must not be given a null pointer. After this line the
    // two records can be changed or destroyed independently.
    project_preferences = a.project_preferences ? strdup(a.project_preferences) : nullptr;
    userid = a.userid;
    teamid = a.teamid;
    hostid = a.hostid;
    copy_text(user_name, a.user_name);
    copy_text(team_name, a.team_name);
    copy_text(project_dir, a.project_dir);
    copy_text(nubra_dir, a.nubra_dir);
    copy_text(wu_name, a.wu_name);
    copy_text(result_name, a.result_name);
    copy_text(authenticator, a.authenticator);
    slot = a.slot;
    client_pid = a.client_pid;
    user_total_credit = a.user_total_credit;
    user_expavg_credit = a.user_expavg_credit;
    host_total_credit = a.host_total_credit;
    host_expavg_credit = a.host_expavg_credit;
    resource_share_fraction = a.resource_share_fraction;
    host_info = a.host_info;
    proxy_info = a.proxy_info;
    global_prefs = a.global_prefs;
    starting_elapsed_time = a.starting_elapsed_time;
    using_sandbox = a.using_sandbox;
    vm_extensions_disabled = a.vm_extensions_disabled;
    rsc_fpops_est = a.rsc_fpops_est;
    rsc_fpops_bound = a.rsc_fpops_bound;
    rsc_memory_bound = a.rsc_memory_bound;
    rsc_disk_bound = a.rsc_disk_bound;
    computation_deadline = a.computation_deadline;
    fraction_done_start = a.fraction_done_start;
    fraction_done_end = a.fraction_done_end;
    copy_text(gpu_type, a.gpu_type);
    gpu_device_num = a.gpu_device_num;
    gpu_opencl_dev_index = a.gpu_opencl_dev_index;
    gpu_usage = a.gpu_usage;
    ncpus = a.ncpus;
    vbox_window = a.vbox_window;
    checkpoint_period = a.checkpoint_period;
    shm_key = a.shm_key;
    wu_cpu_time = a.wu_cpu_time;
}

// Resets the record without releasing anything. A record that may own preferences text must have
// it freed before this call, as parse_init_data_file does; the constructors call it with the
// pointer already null.
void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = 0;
    symstore[0] = 0;
    acct_mgr_url[0] = 0;
    // Only drops the pointer. Freeing here would require every caller to arrive with a valid or
    // null pointer.
    project_preferences = nullptr;
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = 0;
    team_name[0] = 0;
    project_dir[0] = 0;
    nubra_dir[0] = 0;
    wu_name[0] = 0;
    result_name[0] = 0;
    authenticator[0] = 0;
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear_host_info();
    proxy_info.clear();
    global_prefs.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    // With both ends at 0 the range is empty, and format_timer_status would report 0 for every
    // fraction. The parser therefore sets the end to 1 after calling clear().
    fraction_done_end = 0;
    gpu_type[0] = 0;
    // -1 marks the device as not set, which keeps it distinct from device number 0. The same holds
    // for the index below.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

// Writes the record as text, and does nothing but return 0 when f is null. Fractional values are
// printed with %f, so they keep six decimals: 0.1234567 is read back as 0.123457, and anything
// under half a millionth becomes 0.
int write_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    char buf[2048];
    if (!f) return 0;
    fprintf(f,
            "<app_init_data>\n"
            "<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n"
            "<app_version>%d</app_version>\n"
            "<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            ai.major_version, ai.minor_version, ai.release, ai.app_version,
            ai.userid, ai.teamid, ai.hostid);
    // Empty strings get no element here. Nothing is lost by that, because the parser clears the
    // record first and a missing element reads back as an empty string. gpu_type further down is
    // the exception and is written even when empty.
    if (ai.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", ai.app_name);
    if (ai.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", ai.symstore);
    if (ai.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", ai.acct_mgr_url);
    // The text goes out as it stands, without escaping, and the closing tag follows it with no
    // added line break. An empty text is treated like a null one, so after a round trip it comes
    // back as null.
    if (ai.project_preferences && ai.project_preferences[0]) {
        fprintf(f, "<project_preferences>\n%s</project_preferences>\n", ai.project_preferences);
    }
    if (ai.team_name[0]) {
        // buf is shared by both names, so each must be printed before the next is escaped into it.
        xml_escape(ai.team_name, buf, sizeof(buf));
        fprintf(f, "<team_name>%s</team_name>\n", buf);
    }
    if (ai.user_name[0]) {
        xml_escape(ai.user_name, buf, sizeof(buf));
        fprintf(f, "<user_name>%s</user_name>\n", buf);
    }
    if (ai.project_dir[0]) fprintf(f, "<project_dir>%s</project_dir>\n", ai.project_dir);
    if (ai.nubra_dir[0]) fprintf(f, "<nubra_dir>%s</nubra_dir>\n", ai.nubra_dir);
    if (ai.authenticator[0]) fprintf(f, "<authenticator>%s</authenticator>\n", ai.authenticator);
    if (ai.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", ai.wu_name);
    if (ai.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", ai.result_name);
    fprintf(f, "<shm_key>%d</shm_key>\n", ai.shm_key);
    // The missing line break after vm_extensions_disabled is part of the
    // format that readers on the other side have always seen.
    fprintf(f,
            "<slot>%d</slot>\n"
            "<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%f</wu_cpu_time>\n"
            "<starting_elapsed_time>%f</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<vm_extensions_disabled>%d</vm_extensions_disabled>"
            "<user_total_credit>%f</user_total_credit>\n"
            "<user_expavg_credit>%f</user_expavg_credit>\n"
            "<host_total_credit>%f</host_total_credit>\n"
            "<host_expavg_credit>%f</host_expavg_credit>\n"
            "<resource_share_fraction>%f</resource_share_fraction>\n"
            "<checkpoint_period>%f</checkpoint_period>\n"
            "<fraction_done_start>%f</fraction_done_start>\n"
            "<fraction_done_end>%f</fraction_done_end>\n"
            "<gpu_type>%s</gpu_type>\n"
            "<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
            "<gpu_usage>%f</gpu_usage>\n"
            "<ncpus>%f</ncpus>\n"
            "<rsc_fpops_est>%f</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
            "<rsc_memory_bound>%f</rsc_memory_bound>\n"
            "<rsc_disk_bound>%f</rsc_disk_bound>\n"
            "<computation_deadline>%f</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            ai.slot, ai.client_pid, ai.wu_cpu_time, ai.starting_elapsed_time,
            ai.using_sandbox ? 1 : 0, ai.vm_extensions_disabled ? 1 : 0,
            ai.user_total_credit, ai.user_expavg_credit, ai.host_total_credit,
            ai.host_expavg_credit, ai.resource_share_fraction, ai.checkpoint_period,
            ai.fraction_done_start, ai.fraction_done_end, ai.gpu_type,
            ai.gpu_device_num, ai.gpu_opencl_dev_index, ai.gpu_usage, ai.ncpus,
            ai.rsc_fpops_est, ai.rsc_fpops_bound, ai.rsc_memory_bound,
            ai.rsc_disk_bound, ai.computation_deadline, ai.vbox_window ? 1 : 0);
    // mf wraps the same FILE that fprintf uses, so the nested elements land between the plain
    // fields and the closing tag. The calls must stay in this position, since the parser stops at
    // the closing tag.
    MIOFILE mf;
    mf.init_file(f);
    ai.host_info.write(mf, true, true);
    ai.proxy_info.write(mf);
    ai.global_prefs.write(mf);
    fprintf(f, "</app_init_data>\n");
    return 0;
}

namespace {

// The simple fields, tried in order; true when the element was one of them.
bool parse_simple_field(XML_PARSER& xp, APP_INIT_DATA& a) {
    if (xp.parse_int("major_version", a.major_version)) return true;
    if (xp.parse_int("minor_version", a.minor_version)) return true;
    if (xp.parse_int("release", a.release)) return true;
    if (xp.parse_int("app_version", a.app_version)) return true;
    if (parse_text(xp, "app_name", a.app_name)) return true;
    if (parse_text(xp, "symstore", a.symstore)) return true;
    if (parse_text(xp, "acct_mgr_url", a.acct_mgr_url)) return true;
    if (xp.parse_int("userid", a.userid)) return true;
    if (xp.parse_int("teamid", a.teamid)) return true;
    if (xp.parse_int("hostid", a.hostid)) return true;
    // Names are decoded once more: writers of the other side escape them
    // before the element text is escaped again.
    if (parse_text(xp, "user_name", a.user_name)) {
        // Decoding happens in place, after the value was cut to the field size, so the limit
        // applies to the text before this second decoding.
        xml_unescape(a.user_name);
        return true;
    }
    if (parse_text(xp, "team_name", a.team_name)) {
        xml_unescape(a.team_name);
        return true;
    }
    if (parse_text(xp, "project_dir", a.project_dir)) return true;
    if (parse_text(xp, "nubra_dir", a.nubra_dir)) return true;
    if (parse_text(xp, "authenticator", a.authenticator)) return true;
    if (parse_text(xp, "wu_name", a.wu_name)) return true;
    if (parse_text(xp, "result_name", a.result_name)) return true;
    if (xp.parse_int("shm_key", a.shm_key)) return true;
    if (xp.parse_int("slot", a.slot)) return true;
    if (xp.parse_int("client_pid", a.client_pid)) return true;
    if (xp.parse_double("user_total_credit", a.user_total_credit)) return true;
    if (xp.parse_double("user_expavg_credit", a.user_expavg_credit)) return true;
    if (xp.parse_double("host_total_credit", a.host_total_credit)) return true;
    if (xp.parse_double("host_expavg_credit", a.host_expavg_credit)) return true;
    if (xp.parse_double("resource_share_fraction", a.resource_share_fraction)) return true;
    if (xp.parse_double("rsc_fpops_est", a.rsc_fpops_est)) return true;
    if (xp.parse_double("rsc_fpops_bound", a.rsc_fpops_bound)) return true;
    if (xp.parse_double("rsc_memory_bound", a.rsc_memory_bound)) return true;
    if (xp.parse_double("rsc_disk_bound", a.rsc_disk_bound)) return true;
    if (xp.parse_double("computation_deadline", a.computation_deadline)) return true;
    if (xp.parse_double("wu_cpu_time", a.wu_cpu_time)) return true;
    if (xp.parse_double("starting_elapsed_time", a.starting_elapsed_time)) return true;
    if (xp.parse_bool("using_sandbox", a.using_sandbox)) return true;
    if (xp.parse_bool("vm_extensions_disabled", a.vm_extensions_disabled)) return true;
    if (xp.parse_double("checkpoint_period", a.checkpoint_period)) return true;
    if (parse_text(xp, "gpu_type", a.gpu_type)) return true;
    if (xp.parse_int("gpu_device_num", a.gpu_device_num)) return true;
    if (xp.parse_int("gpu_opencl_dev_index", a.gpu_opencl_dev_index)) return true;
    if (xp.parse_double("gpu_usage", a.gpu_usage)) return true;
    if (xp.parse_double("ncpus", a.ncpus)) return true;
    if (xp.parse_double("fraction_done_start", a.fraction_done_start)) return true;
    if (xp.parse_double("fraction_done_end", a.fraction_done_end)) return true;
    if (xp.parse_bool("vbox_window", a.vbox_window)) return true;
    return false;
}

}  // namespace

// Returns 0 only once the closing tag has been seen. Without the start tag the record is left
// untouched; after any later error it has already been reset and holds whatever was read up to
// that point, so a caller should not take it for its earlier content.
int parse_init_data_file(FILE* f, APP_INIT_DATA& ai) {
    if (!f) return ERR_UNEXPECTED_NULL_POINTER;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);

    if (!xp.parse_start("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_UNEXPECTED_XML_TAG;
    }
    // Has to come before clear(), which would overwrite the only pointer to the old text and leak
    // it.
    free(ai.project_preferences);
    ai.project_preferences = nullptr;
    ai.clear();
    ai.fraction_done_start = 0;
    // A file that gives no range gets the whole one, 0 to 1, under which format_timer_status
    // passes a fraction through unchanged: 0 + 0.4 * (1 - 0) = 0.4. Elements in the file replace
    // these values.
    ai.fraction_done_end = 1;

    while (!xp.get_tag()) {
        // Stray text between elements is logged and passed over; it does not make the file fail.
        if (!xp.token_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.token);
            continue;
        }
        if (xp.match_tag("/app_init_data")) return 0;
        if (xp.match_tag("project_preferences")) {
            // The parser reads the stream byte by byte with no read-ahead,
            // so the element's lines can be taken straight from f.
            char* text = nullptr;
            // The start tag has already been consumed, so dup_element begins with the element's
            // content. Any read-ahead added to the parser would swallow part of that content and
            // break this call.
            int retval = dup_element(f, "project_preferences", &text);
            if (retval) return retval;
            // Frees the text of an earlier project_preferences element in the same file, so a
            // repeated element does not leak and the last one counts.
            free(ai.project_preferences);
            ai.project_preferences = text;
            continue;
        }
        if (xp.match_tag("global_preferences")) {
            // mask and found_venue are there because the call needs them; their values are not
            // used afterwards. An error in the preferences ends the whole parse with that error
            // code.
            GLOBAL_PREFS_MASK mask;
            bool found_venue;
            int retval = ai.global_prefs.parse(xp, "", found_venue, mask);
            if (retval) return retval;
            continue;
        }
        if (xp.match_tag("host_info")) {
            ai.host_info.parse(xp, false);
            continue;
        }
        if (xp.match_tag("proxy_info")) {
            ai.proxy_info.parse(xp);
            continue;
        }
        if (parse_simple_field(xp, ai)) continue;
        // Elements with unknown names are skipped rather than refused, so a file that carries
        // additional fields still loads.
        xp.skip_unexpected(xp.token, false, "parse_init_data_file");
    }
    // Reached when get_tag finds no further tag before the closing one, as with a file that was
    // cut short. It counts as an error even if all the fields were read.
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_UNEXPECTED_XML_TAG;
}
