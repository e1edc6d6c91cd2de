// Global computing preferences (element global_preferences): time-of-day
// windows for computing and network use, per-weekday overrides, and limits
// on processors, memory, disk, network and batteries. A preference document
// may hold several venues; the reader picks the one matching the host's venue.
// GLOBAL_PREFS_MASK records which preferences a document actually set.
#ifndef NUBRA_PREFS_H
#define NUBRA_PREFS_H

class XML_PARSER;
class MIOFILE;

// Window modes returned by TIME_SPAN::mode.
#define SPAN_MODE_ALWAYS 7000
#define SPAN_MODE_NEVER 7001
#define SPAN_MODE_BETWEEN 7002

// One daily window of allowed activity, in hours of the day (0..24).
struct TIME_SPAN {
    bool is_set;        // used by the per-day windows
    double start_hour;
    double end_hour;

    TIME_SPAN() : is_set(false), start_hour(0), end_hour(0) {}
    TIME_SPAN(double start, double end) : is_set(true), start_hour(start), end_hour(end) {}

    // Whether activity is forbidden at hour h (fractions allowed).
    // Equal hours, or 0..24, allow everything; 24..0 forbids everything;
    // a normal window allows its end hour, a window wrapping past midnight
    // forbids its end hour.
    bool suspended(double hour) const;

    // SPAN_MODE_ALWAYS, SPAN_MODE_NEVER or SPAN_MODE_BETWEEN.
    int mode() const;
};

// Per-weekday windows, index 0 = Sunday .. 6 = Saturday.
struct WEEK_PREFS {
    TIME_SPAN days[7];

    // Marks that day as set with these hours; a day outside 0..6 is ignored.
    void set(int day, double start, double end);
    // Same, copying the hours of span (ignored when span is null).
    void set(int day, TIME_SPAN* span);
    // Marks that day as not set (its hours stay); outside 0..6 ignored.
    void unset(int day);
    // Every day not set, hours 0.
    void clear();
};

// The window for every day plus the per-day windows that replace it.
struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS week;

    // Hours 0, every day of week cleared.
    void clear();
    // Whether activity is forbidden at moment t (seconds since the epoch,
    // local time of the host).
    bool suspended(double t) const;
};

// One flag per preference: which ones a document set.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_pct;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_MASK() { clear(); }
    // All flags false.
    void clear();
    // Every flag true except suspend_cpu_usage (see the implementation).
    void set_all();
    // Any of the flags set.
    bool are_prefs_set() const;
    // Any of the nine preferences a simple editor offers set.
    bool are_simple_prefs_set() const;
};

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_time_prefs;
    double cpu_usage_limit;        // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS net_time_prefs;
    bool network_wifi_only;
    double ram_max_used_busy_fraction;   // 0..1; XML carries percent
    double ram_max_used_idle_fraction;   // 0..1; XML carries percent
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_fraction;         // 0..1; XML carries percent
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];          // read, never written
    bool host_specific;                  // read, never written
    bool override_file_present;          // written, never read; set by the owner

    // Clears both time preferences, then init().
    GLOBAL_PREFS();

    // The default values; mod_time, source names, host_specific and
    // override_file_present are left as they are.
    void defaults();
    // defaults(), then mod_time 0, source names "", host_specific false.
    void init();
    // The flags that a document must set explicitly become false,
    // network_wifi_only true.
    void clear_bools();

    // init(), clear_bools(), parse_override(). Returns parse_override's result.
    int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
              GLOBAL_PREFS_MASK& mask);
    // Reads a preference document over the current values, selecting the
    // venue whose name equals host_venue. Returns 0, or
    // ERR_UNEXPECTED_XML_TAG when the input ends before the document's end.
    int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // Reads one day_prefs element (start tag consumed). Returns 0, or
    // ERR_UNEXPECTED_XML_TAG for a missing end or a weekday outside 0..6
    // (nothing changed then).
    int parse_day(XML_PARSER& xp);
    // Opens and parses a preference file. ERR_FOPEN_FAILED when it cannot be
    // opened, else parse's result.
    int parse_file(const char* filename, const char* host_venue, bool& found_venue);

    // Writes the full document. Returns 0.
    int write(MIOFILE& out);
    // Writes only the preferences flagged in mask; nothing at all for an
    // empty mask. Returns 0.
    int write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask);
    // Writes a day_prefs element for every weekday with a window set.
    void write_day_prefs(MIOFILE& out);
};

#endif
