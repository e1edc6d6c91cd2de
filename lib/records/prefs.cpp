/*
 * Keeps the computing preferences, reads them from global_preferences XML, writes them back whole
 * or in part, and tells from hour windows whether a given moment is suspended. parse resets the
 * record and hands over to parse_override, which lays the elements it meets over the present
 * values and notes them in a mask; write_subset takes such a mask to write just the flagged
 * preferences. A venue that matches the host replaces the general preferences read before it and
 * ends the reading. The processor and the network each have a default window plus windows for
 * single weekdays, and a weekday's window takes the place of the default one.
 */
#include "prefs.h"

#include <cstring>
#include <ctime>

#include "error_numbers.h"
#include "filesys.h"
#include "miofile.h"
#include "util.h"
#include "xml_parser.h"
#include "xml_text.h"

// ---- TIME_SPAN, WEEK_PREFS, TIME_PREFS ----

bool TIME_SPAN::suspended(double hour) const {
    // The two hours bound the time when work is allowed, and the result is true outside it. With
    // 22 to 6, the last line suspends from 6.0 until just before 22.0, so 23.5 and 3.0 are
    // allowed.
    double s = start_hour, e = end_hour;
    // Equal hours mean no restriction, not an empty window; this is what makes the cleared pair 0,
    // 0 allow the whole day.
    if (s == e) return false;
    if (s == 0 && e == 24) return false;
    // The reversed full day is the pair that forbids every hour.
    if (s == 24 && e == 0) return true;
    // Both ends belong to the allowed time: with 9 to 17, hour 17.0 is still allowed and 17.01 is
    // suspended.
    if (e > s) return hour < s || hour > e;
    // The window wraps past midnight; its end hour is already forbidden.
    return hour >= e && hour < s;
}

// Sorts the window by the same special pairs that suspended tests, so the two have to change
// together. A window of 8 to 20 gives SPAN_MODE_BETWEEN.
int TIME_SPAN::mode() const {
    if (start_hour == end_hour || (start_hour == 0 && end_hour == 24)) return SPAN_MODE_ALWAYS;
    if (start_hour == 24 && end_hour == 0) return SPAN_MODE_NEVER;
    return SPAN_MODE_BETWEEN;
}

// Days are numbered as in tm_wday, 0 for Sunday to 6 for Saturday, because TIME_PREFS::suspended
// indexes the table with it. A day outside that range is ignored without notice, and the hours are
// stored unchecked.
void WEEK_PREFS::set(int day, double start, double end) {
    if (day < 0 || day > 6) return;
    days[day].is_set = true;
    days[day].start_hour = start;
    days[day].end_hour = end;
}

// Takes over the hours alone: the day becomes set even if the is_set of the given span is false. A
// null span changes nothing.
void WEEK_PREFS::set(int day, TIME_SPAN* span) {
    if (!span) return;
    set(day, span->start_hour, span->end_hour);
}

// The hours stay in the entry but no longer count, since TIME_PREFS::suspended and write_day_prefs
// look at is_set first.
void WEEK_PREFS::unset(int day) {
    if (day < 0 || day > 6) return;
    days[day].is_set = false;
}

void WEEK_PREFS::clear() {
    // Replaces whole entries, hours included, where unset merely drops the flag.
    for (TIME_SPAN& d : days) d = TIME_SPAN();
}

void TIME_PREFS::clear() {
    start_hour = 0;
    end_hour = 0;
    week.clear();
}

// Takes seconds since the epoch and judges them in local time. If the weekday has its own window,
// that one alone decides; it is not combined with the default window.
bool TIME_PREFS::suspended(double t) const {
    time_t now = static_cast<time_t>(t);
    struct tm tmv;
    // Without a local time the weekday is unknown, so the default window answers as if it were
    // midnight. localtime_r fills the caller's own buffer instead of a static one shared between
    // threads.
    if (!localtime_r(&now, &tmv)) return TIME_SPAN::suspended(0);
    // 14:30:00 gives 52200 / 3600. = 14.5; the floating divisor keeps the minutes from being cut
    // off.
    double hour = (tmv.tm_hour * 3600 + tmv.tm_min * 60 + tmv.tm_sec) / 3600.;
    int wday = tmv.tm_wday;
    // The weekday is that of the moment itself: at 02:00 on Tuesday the entry for Tuesday counts,
    // even if Monday's window wraps past midnight.
    if (wday >= 0 && wday <= 6 && week.days[wday].is_set) {
        return week.days[wday].suspended(hour);
    }
    return TIME_SPAN::suspended(hour);
}

// ---- GLOBAL_PREFS_MASK ----

// The mask is handled as an array of its flags.
static_assert(sizeof(GLOBAL_PREFS_MASK) == 34 * sizeof(bool), "GLOBAL_PREFS_MASK holds only its 34 flags");

// Zeroing the bytes makes each flag false, which holds as long as the struct contains nothing but
// bools, as the assertion above demands.
void GLOBAL_PREFS_MASK::clear() {
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

// Every flag, suspend_cpu_usage included: a mask that claims to cover all
// preferences but drops one would make write_subset lose that preference.
void GLOBAL_PREFS_MASK::set_all() {
    // Walking the struct as an array covers a newly added flag without a change here, once the
    // number in the assertion is raised.
    bool* flags = reinterpret_cast<bool*>(this);
    for (size_t i = 0; i < sizeof(*this) / sizeof(bool); i++) flags[i] = true;
}

// Decides whether write_subset writes anything. Weekday windows have no flag in the mask, so they
// do not make this true.
bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    const bool* flags = reinterpret_cast<const bool*>(this);
    for (size_t i = 0; i < sizeof(*this) / sizeof(bool); i++) {
        if (flags[i]) return true;
    }
    return false;
}

// Names its nine flags one by one, so unlike are_prefs_set it does not notice a new preference
// unless that is added to the list.
bool GLOBAL_PREFS_MASK::are_simple_prefs_set() const {
    return cpu_usage_limit || disk_max_used_gb || end_hour || idle_time_to_run
        || net_end_hour || net_start_hour || run_if_user_active || run_on_batteries
        || start_hour;
}

// ---- GLOBAL_PREFS ----

GLOBAL_PREFS::GLOBAL_PREFS() {
    // Set here because neither init nor defaults touches it; a later parse therefore leaves it as
    // it was.
    override_file_present = false;
    cpu_time_prefs.clear();
    net_time_prefs.clear();
    init();
}

// Sets the preferences but not where they came from: mod_time, the two source texts and
// host_specific are left to init. That lets parse_override start afresh at a matching venue
// without losing the source and time it has already read.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_time_prefs.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_time_prefs.clear();
    network_wifi_only = false;
    // This, the idle limit and vm_max_used_fraction are held as fractions of 1, while the XML
    // carries percent: 0.5 is written as 50 and read back from 50.
    ram_max_used_busy_fraction = 0.5;
    ram_max_used_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

void GLOBAL_PREFS::init() {
    defaults();
    mod_time = 0;
    source_project[0] = 0;
    source_scheduler[0] = 0;
    host_specific = false;
}

// Prepares for text in which a missing flag means false and not its default: run_if_user_active
// and confirm_before_connecting are true after defaults and false after this. It must run after
// defaults, which would undo it. run_gpu_if_user_active is not touched and keeps what defaults
// gave it.
void GLOBAL_PREFS::clear_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    // The exception: a missing network_wifi_only counts as true, although defaults sets it to
    // false.
    network_wifi_only = true;
}

// Starts from a clean record, so preferences missing from the text end up at their defaults or at
// the values of clear_bools. Calling parse_override directly instead keeps the present values of
// whatever the text does not mention, unless a venue matches.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        GLOBAL_PREFS_MASK& mask) {
    init();
    clear_bools();
    return parse_override(xp, host_venue, found_venue, mask);
}

// Gathers the values in locals and stores them at the end tag, because day_of_week may come after
// the hours. An element that breaks off or names no valid day thus leaves the week tables
// unchanged.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day_of_week = -1;
    // One hour is enough to make a window count, and the other then stays 0: start_hour 9 alone
    // gives 9 to 0, which suspends from midnight until just before 9.0.
    bool has_cpu = false, has_net = false;
    double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;

    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/day_prefs")) {
            // The initial -1 marks a day that was never given, so a missing day_of_week is refused
            // in the same way as a 7.
            if (day_of_week < 0 || day_of_week > 6) return ERR_UNEXPECTED_XML_TAG;
            if (has_cpu) cpu_time_prefs.week.set(day_of_week, start_hour, end_hour);
            if (has_net) net_time_prefs.week.set(day_of_week, net_start_hour, net_end_hour);
            return 0;
        }
        if (xp.parse_int("day_of_week", day_of_week)) continue;
        if (xp.parse_double("start_hour", start_hour)) { has_cpu = true; continue; }
        if (xp.parse_double("end_hour", end_hour)) { has_cpu = true; continue; }
        if (xp.parse_double("net_start_hour", net_start_hour)) { has_net = true; continue; }
        if (xp.parse_double("net_end_hour", net_end_hour)) { has_net = true; continue; }
        xp.skip_unexpected(xp.token, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_UNEXPECTED_XML_TAG;
}

namespace {

// Reads a double preference and sets its flag; true when the element was read.
bool read_flagged(XML_PARSER& xp, const char* name, double& value, bool& flag) {
    // The flag is touched only when the element was there, so a preference that is absent keeps
    // its mask entry false.
    if (!xp.parse_double(name, value)) return false;
    flag = true;
    return true;
}

// The type of value picks the overload. There is none for int, which is why max_cpus and
// daily_xfer_period_days set their mask entries by hand.
bool read_flagged(XML_PARSER& xp, const char* name, bool& value, bool& flag) {
    if (!xp.parse_bool(name, value)) return false;
    flag = true;
    return true;
}

double not_negative(double x) { return x < 0 ? 0 : x; }

}  // namespace

// Reads up to the end of global_preferences, or to the end of the matching venue if that comes
// first. Outside a venue, values go straight into the record; inside a venue with another name,
// tags are passed over; at the venue named host_venue, the record is reset and filled from there.
// If no venue matches, the general values stand and found_venue is false. On input that ends too
// soon, what was read so far remains in the record and the mask.
int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 GLOBAL_PREFS_MASK& mask) {
    char attrs[256], venue_name[256];
    bool in_venue = false, in_correct_venue = false;
    double dtemp;
    int itemp;
    // The name comparison below uses strcmp, which must not be given a null pointer.
    if (!host_venue) host_venue = "";

    // Both outputs are set before anything can return, so they are valid even for empty input.
    found_venue = false;
    mask.clear();

    while (!xp.get_tag(attrs, sizeof(attrs))) {
        if (!xp.token_is_tag) continue;
        // An XML declaration (or other processing instruction) has no end
        // tag: skipping it as an element would run on to the end of input.
        if (xp.token[0] == '?') continue;
        // The start tag may still lie ahead, as it does when parse_file begins at the top of a
        // file, or the caller may have consumed it already.
        if (xp.match_tag("global_preferences")) continue;
        if (xp.match_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.match_tag("/venue")) {
                // Nothing after the matching venue is read, so later general preferences cannot
                // overwrite its values.
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            // This comes before the readers below, so values of a venue that does not match never
            // reach the record or the mask.
            if (!in_correct_venue) continue;
        } else if (strstr(xp.token, "venue")) {
            in_venue = true;
            parse_attr(attrs, "name", venue_name, sizeof(venue_name));
            if (!strcmp(venue_name, host_venue)) {
                // A venue stands on its own and does not build on the general part: a general
                // cpu_usage_limit of 50 goes back to 100 unless the venue repeats it. The mask is
                // emptied along with the values, so that it does not claim preferences that were
                // just dropped.
                defaults();
                clear_bools();
                mask.clear();
                in_correct_venue = true;
                found_venue = true;
            } else {
                in_correct_venue = false;
            }
            continue;
        }

        if (xp.parse_str("source_project", source_project, sizeof(source_project))) continue;
        if (xp.parse_str("source_scheduler", source_scheduler, sizeof(source_scheduler))) continue;
        if (xp.parse_double("mod_time", mod_time)) {
            // A stamp ahead of the local clock is pulled back to the present.
            double now = dtime();
            if (mod_time > now) mod_time = now;
            continue;
        }
        if (read_flagged(xp, "battery_charge_min_pct", battery_charge_min_pct, mask.battery_charge_min_pct)) continue;
        if (read_flagged(xp, "battery_max_temperature", battery_max_temperature, mask.battery_max_temperature)) continue;
        if (read_flagged(xp, "run_on_batteries", run_on_batteries, mask.run_on_batteries)) continue;
        if (read_flagged(xp, "run_if_user_active", run_if_user_active, mask.run_if_user_active)) continue;
        if (read_flagged(xp, "run_gpu_if_user_active", run_gpu_if_user_active, mask.run_gpu_if_user_active)) continue;
        if (read_flagged(xp, "idle_time_to_run", idle_time_to_run, mask.idle_time_to_run)) continue;
        if (read_flagged(xp, "suspend_if_no_recent_input", suspend_if_no_recent_input, mask.suspend_if_no_recent_input)) continue;
        if (read_flagged(xp, "suspend_cpu_usage", suspend_cpu_usage, mask.suspend_cpu_usage)) continue;
        // The same four names also occur inside day_prefs, but parse_day consumes them there; here
        // they set the default windows.
        if (read_flagged(xp, "start_hour", cpu_time_prefs.start_hour, mask.start_hour)) continue;
        if (read_flagged(xp, "end_hour", cpu_time_prefs.end_hour, mask.end_hour)) continue;
        if (read_flagged(xp, "net_start_hour", net_time_prefs.start_hour, mask.net_start_hour)) continue;
        if (read_flagged(xp, "net_end_hour", net_time_prefs.end_hour, mask.net_end_hour)) continue;
        if (xp.match_tag("day_prefs")) {
            // The result is not used: a day with an invalid number is dropped, and reading goes on
            // behind its end tag.
            parse_day(xp);
            continue;
        }
        if (read_flagged(xp, "leave_apps_in_memory", leave_apps_in_memory, mask.leave_apps_in_memory)) continue;
        if (read_flagged(xp, "confirm_before_connecting", confirm_before_connecting, mask.confirm_before_connecting)) continue;
        if (read_flagged(xp, "hangup_if_dialed", hangup_if_dialed, mask.hangup_if_dialed)) continue;
        if (read_flagged(xp, "dont_verify_images", dont_verify_images, mask.dont_verify_images)) continue;
        if (read_flagged(xp, "work_buf_min_days", work_buf_min_days, mask.work_buf_min_days)) {
            work_buf_min_days = not_negative(work_buf_min_days);
            continue;
        }
        if (read_flagged(xp, "work_buf_additional_days", work_buf_additional_days, mask.work_buf_additional_days)) {
            work_buf_additional_days = not_negative(work_buf_additional_days);
            continue;
        }
        // Held within 0 to 100: -5 becomes 0 and 250 becomes 100. The mask entry is set either
        // way, because the element was read.
        if (read_flagged(xp, "max_ncpus_pct", max_ncpus_pct, mask.max_ncpus_pct)) {
            max_ncpus_pct = not_negative(max_ncpus_pct);
            if (max_ncpus_pct > 100) max_ncpus_pct = 100;
            continue;
        }
        if (xp.parse_int("max_cpus", max_cpus)) {
            if (max_cpus < 0) max_cpus = 0;
            mask.max_cpus = true;
            continue;
        }
        if (read_flagged(xp, "disk_interval", disk_interval, mask.disk_interval)) {
            disk_interval = not_negative(disk_interval);
            continue;
        }
        if (read_flagged(xp, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes,
                         mask.cpu_scheduling_period_minutes)) {
            // A zero, negative or tiny period is replaced by the default of 60, not raised to the
            // smallest accepted value.
            if (cpu_scheduling_period_minutes < 0.0001) cpu_scheduling_period_minutes = 60;
            continue;
        }
        if (read_flagged(xp, "disk_max_used_gb", disk_max_used_gb, mask.disk_max_used_gb)) continue;
        if (read_flagged(xp, "disk_max_used_pct", disk_max_used_pct, mask.disk_max_used_pct)) continue;
        if (read_flagged(xp, "disk_min_free_gb", disk_min_free_gb, mask.disk_min_free_gb)) continue;
        // Arrives as percent, so 75 is stored as 0.75. A 0 stays 0 here, unlike in the two memory
        // limits that follow.
        if (read_flagged(xp, "vm_max_used_pct", dtemp, mask.vm_max_used_pct)) {
            vm_max_used_fraction = dtemp / 100;
            continue;
        }
        if (read_flagged(xp, "ram_max_used_busy_pct", dtemp, mask.ram_max_used_busy_pct)) {
            // A 0 is taken as 100 percent and gives the fraction 1.0; the idle limit below does
            // the same.
            if (dtemp == 0) dtemp = 100;
            ram_max_used_busy_fraction = dtemp / 100;
            continue;
        }
        if (read_flagged(xp, "ram_max_used_idle_pct", dtemp, mask.ram_max_used_idle_pct)) {
            if (dtemp == 0) dtemp = 100;
            ram_max_used_idle_fraction = dtemp / 100;
            continue;
        }
        if (read_flagged(xp, "max_bytes_sec_up", max_bytes_sec_up, mask.max_bytes_sec_up)) {
            max_bytes_sec_up = not_negative(max_bytes_sec_up);
            continue;
        }
        if (read_flagged(xp, "max_bytes_sec_down", max_bytes_sec_down, mask.max_bytes_sec_down)) {
            max_bytes_sec_down = not_negative(max_bytes_sec_down);
            continue;
        }
        // Read into a temporary because a value out of range is ignored, not clamped: 0 or 150
        // leaves both the present limit and the mask entry as they were. The two daily_xfer values
        // work likewise, except that they accept 0.
        if (xp.parse_double("cpu_usage_limit", dtemp)) {
            if (dtemp > 0 && dtemp <= 100) {
                cpu_usage_limit = dtemp;
                mask.cpu_usage_limit = true;
            }
            continue;
        }
        if (xp.parse_double("daily_xfer_limit_mb", dtemp)) {
            if (dtemp >= 0) {
                daily_xfer_limit_mb = dtemp;
                mask.daily_xfer_limit_mb = true;
            }
            continue;
        }
        if (xp.parse_int("daily_xfer_period_days", itemp)) {
            if (itemp >= 0) {
                daily_xfer_period_days = itemp;
                mask.daily_xfer_period_days = true;
            }
            continue;
        }
        if (read_flagged(xp, "network_wifi_only", network_wifi_only, mask.network_wifi_only)) continue;
        // Has no mask entry, and neither write nor write_subset puts it out.
        if (xp.parse_bool("host_specific", host_specific)) continue;
        // An unknown element is passed over with its contents, so that tags nested in it are not
        // taken for preferences. The override_file_present element from write ends up here too.
        xp.skip_unexpected(xp.token, false, "GLOBAL_PREFS::parse_override");
    }
    return ERR_UNEXPECTED_XML_TAG;
}

// A null name and a file that cannot be opened give the same error, and then the record and
// found_venue are untouched. The mask is local and lost on return; a caller who needs it has to
// call parse or parse_override with a parser of its own.
int GLOBAL_PREFS::parse_file(const char* filename, const char* host_venue, bool& found_venue) {
    GLOBAL_PREFS_MASK mask;
    FILE* f = filename ? nubra_fopen(filename, "r") : nullptr;
    if (!f) return ERR_FOPEN_FAILED;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    int retval = parse(xp, host_venue, found_venue, mask);
    // The file is opened and closed here; mf and xp only read through it, so it must stay open
    // until parse has returned.
    fclose(f);
    return retval;
}

// Writes without regard to any mask. Flags go out even when false, because parse does not give a
// missing flag its default but the value from clear_bools.
int GLOBAL_PREFS::write(MIOFILE& f) {
    // The arguments follow the order of the format line by line, so a new element needs its value
    // at the same place in the list below.
    f.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%f</mod_time>\n"
        "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
        "   <battery_max_temperature>%f</battery_max_temperature>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
        "   <start_hour>%f</start_hour>\n"
        "   <end_hour>%f</end_hour>\n"
        "   <net_start_hour>%f</net_start_hour>\n"
        "   <net_end_hour>%f</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%f</work_buf_min_days>\n"
        "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%f</disk_interval>\n"
        "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%f</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
        run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
        suspend_if_no_recent_input, suspend_cpu_usage,
        cpu_time_prefs.start_hour, cpu_time_prefs.end_hour,
        net_time_prefs.start_hour, net_time_prefs.end_hour,
        leave_apps_in_memory ? 1 : 0, confirm_before_connecting ? 1 : 0,
        hangup_if_dialed ? 1 : 0, dont_verify_images ? 1 : 0,
        work_buf_min_days, work_buf_additional_days, max_ncpus_pct,
        cpu_scheduling_period_minutes, disk_interval, disk_max_used_gb,
        disk_max_used_pct, disk_min_free_gb,
        vm_max_used_fraction * 100, ram_max_used_busy_fraction * 100,
        ram_max_used_idle_fraction * 100, idle_time_to_run,
        max_bytes_sec_up, max_bytes_sec_down, cpu_usage_limit,
        daily_xfer_limit_mb, daily_xfer_period_days,
        override_file_present ? 1 : 0, network_wifi_only ? 1 : 0);
    // Left out when 0, which is also what parse starts from, so reading the text back gives 0
    // again.
    if (max_cpus) f.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_day_prefs(f);
    f.printf("</global_preferences>\n");
    return 0;
}

// Shared by write and write_subset. A day's processor and network windows go into one element, and
// each pair of hours appears only if that window is set, which is how parse_day tells them apart.
void GLOBAL_PREFS::write_day_prefs(MIOFILE& f) {
    for (int i = 0; i < 7; i++) {
        const TIME_SPAN& cpu = cpu_time_prefs.week.days[i];
        const TIME_SPAN& net = net_time_prefs.week.days[i];
        if (!cpu.is_set && !net.is_set) continue;
        f.printf("   <day_prefs>\n");
        f.printf("      <day_of_week>%d</day_of_week>\n", i);
        if (cpu.is_set) {
            // Two decimals are kept: 8:20, held as 8.3333, is written as 8.33 and comes back 12
            // seconds earlier.
            f.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                     cpu.start_hour, cpu.end_hour);
        }
        if (net.is_set) {
            f.printf("      <net_start_hour>%.02f</net_start_hour>\n      <net_end_hour>%.02f</net_end_hour>\n",
                     net.start_hour, net.end_hour);
        }
        f.printf("   </day_prefs>\n");
    }
}

namespace {

void write_double(MIOFILE& f, bool flag, const char* name, double value) {
    if (flag) f.printf("   <%s>%f</%s>\n", name, value, name);
}

void write_int(MIOFILE& f, bool flag, const char* name, int value) {
    if (flag) f.printf("   <%s>%d</%s>\n", name, value, name);
}

// The two bools are easy to swap: flag says whether the line is written at all, value is what it
// says, as 1 or 0.
void write_flag(MIOFILE& f, bool flag, const char* name, bool value) {
    write_int(f, flag, name, value ? 1 : 0);
}

}  // namespace

// Writes the flagged preferences in the form parse_override reads, so the text can be laid over
// another set without disturbing the rest of it. With an empty mask there is no output at all, not
// even an empty element.
int GLOBAL_PREFS::write_subset(MIOFILE& f, GLOBAL_PREFS_MASK& mask) {
    if (!mask.are_prefs_set()) return 0;
    f.printf("<global_preferences>\n");
    write_flag(f, mask.run_on_batteries, "run_on_batteries", run_on_batteries);
    write_flag(f, mask.run_if_user_active, "run_if_user_active", run_if_user_active);
    write_flag(f, mask.run_gpu_if_user_active, "run_gpu_if_user_active", run_gpu_if_user_active);
    write_double(f, mask.idle_time_to_run, "idle_time_to_run", idle_time_to_run);
    write_double(f, mask.suspend_if_no_recent_input, "suspend_if_no_recent_input", suspend_if_no_recent_input);
    write_double(f, mask.suspend_cpu_usage, "suspend_cpu_usage", suspend_cpu_usage);
    write_double(f, mask.start_hour, "start_hour", cpu_time_prefs.start_hour);
    write_double(f, mask.end_hour, "end_hour", cpu_time_prefs.end_hour);
    write_double(f, mask.net_start_hour, "net_start_hour", net_time_prefs.start_hour);
    write_double(f, mask.net_end_hour, "net_end_hour", net_time_prefs.end_hour);
    write_flag(f, mask.leave_apps_in_memory, "leave_apps_in_memory", leave_apps_in_memory);
    write_double(f, mask.battery_charge_min_pct, "battery_charge_min_pct", battery_charge_min_pct);
    write_double(f, mask.battery_max_temperature, "battery_max_temperature", battery_max_temperature);
    write_flag(f, mask.confirm_before_connecting, "confirm_before_connecting", confirm_before_connecting);
    write_flag(f, mask.hangup_if_dialed, "hangup_if_dialed", hangup_if_dialed);
    write_flag(f, mask.dont_verify_images, "dont_verify_images", dont_verify_images);
    write_double(f, mask.work_buf_min_days, "work_buf_min_days", work_buf_min_days);
    write_double(f, mask.work_buf_additional_days, "work_buf_additional_days", work_buf_additional_days);
    write_double(f, mask.max_ncpus_pct, "max_ncpus_pct", max_ncpus_pct);
    // Unlike in write, a flagged 0 is written, since it may have to replace a nonzero value in the
    // record it is read into.
    write_int(f, mask.max_cpus, "max_cpus", max_cpus);
    write_double(f, mask.cpu_scheduling_period_minutes, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes);
    write_double(f, mask.disk_interval, "disk_interval", disk_interval);
    write_double(f, mask.disk_max_used_gb, "disk_max_used_gb", disk_max_used_gb);
    write_double(f, mask.disk_max_used_pct, "disk_max_used_pct", disk_max_used_pct);
    write_double(f, mask.disk_min_free_gb, "disk_min_free_gb", disk_min_free_gb);
    // Fractions are turned back into percent here and in the next two lines, to match the division
    // in parse_override.
    write_double(f, mask.vm_max_used_pct, "vm_max_used_pct", vm_max_used_fraction * 100);
    write_double(f, mask.ram_max_used_busy_pct, "ram_max_used_busy_pct", ram_max_used_busy_fraction * 100);
    write_double(f, mask.ram_max_used_idle_pct, "ram_max_used_idle_pct", ram_max_used_idle_fraction * 100);
    write_double(f, mask.max_bytes_sec_up, "max_bytes_sec_up", max_bytes_sec_up);
    write_double(f, mask.max_bytes_sec_down, "max_bytes_sec_down", max_bytes_sec_down);
    write_double(f, mask.cpu_usage_limit, "cpu_usage_limit", cpu_usage_limit);
    write_double(f, mask.daily_xfer_limit_mb, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    write_int(f, mask.daily_xfer_period_days, "daily_xfer_period_days", daily_xfer_period_days);
    write_flag(f, mask.network_wifi_only, "network_wifi_only", network_wifi_only);
    // Not governed by the mask: once at least one flag is set, the windows of all days that have
    // one are written.
    write_day_prefs(f);
    f.printf("</global_preferences>\n");
    return 0;
}
