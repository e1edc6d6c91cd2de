// Helpers shared by the coprocessor record files (internal to them).
#ifndef NUBRA_COPROC_INTERNAL_H
#define NUBRA_COPROC_INTERNAL_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coproc.h"
#include "miofile.h"
#include "xml_parser.h"

namespace coproc_detail {

constexpr double MEGA = 1048576.0;

// A figure as an int: a cast of a value beyond int's range, or of NaN, is
// undefined, so it is clamped (NaN reads as 0).
inline int clamped_int(double v) {
    if (v != v) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// Bounded copy that always terminates dst.
inline void copy_text(char* dst, const char* src, size_t size) {
    if (size == 0) return;
    snprintf(dst, size, "%s", src);
}

// Appends src to dst, keeping dst within len bytes.
inline void append_text(char* dst, int len, const char* src) {
    if (len <= 0) return;
    size_t used = strnlen(dst, static_cast<size_t>(len));
    if (used >= static_cast<size_t>(len)) { dst[len - 1] = 0; return; }
    snprintf(dst + used, static_cast<size_t>(len) - used, "%s", src);
}

// units x clock of the device's OpenCL figures, in 32-bit unsigned arithmetic.
inline double units_times_clock(const OPENCL_DEVICE_PROP& p) {
    uint32_t product = p.max_compute_units * p.max_clock_frequency;
    return static_cast<double>(product);
}

// The device version with one trailing blank dropped.
inline void trimmed_device_version(const OPENCL_DEVICE_PROP& p, char* out, size_t size) {
    copy_text(out, p.opencl_device_version, size);
    size_t n = strlen(out);
    if (n >= 2 && out[n - 1] == ' ') out[n - 1] = 0;
}

// Reads "a b c" into v[0..2]; each later number only when its blank exists.
inline void parse_three_ints(const char* text, int v[3]) {
    v[0] = atoi(text);
    const char* p = strchr(text, ' ');
    if (!p) return;
    v[1] = atoi(++p);
    p = strchr(p, ' ');
    if (!p) return;
    v[2] = atoi(++p);
}

inline void set_device_nums_in_order(int* nums, int count) {
    for (int i = 0; i < count && i < MAX_COPROC_INSTANCES; i++) nums[i] = i;
}

inline void write_request_block(MIOFILE& out, const COPROC& c) {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        c.req_secs, c.req_instances, c.estimated_delay);
}

// Reads one of the elements that every vendor record shares. True when the
// element was one of them; retval then holds the nested OpenCL reader's error.
inline bool parse_vendor_field(XML_PARSER& xp, COPROC& c, int& retval) {
    retval = 0;
    if (xp.parse_int("count", c.count)) return true;
    if (xp.parse_double("peak_flops", c.peak_flops)) return true;
    if (xp.parse_bool("have_opencl", c.have_opencl)) return true;
    if (xp.parse_double("available_ram", c.available_ram)) return true;
    if (xp.parse_double("req_secs", c.req_secs)) return true;
    if (xp.parse_double("req_instances", c.req_instances)) return true;
    if (xp.parse_double("estimated_delay", c.estimated_delay)) return true;
    if (xp.match_tag("coproc_opencl")) {
        retval = c.opencl_prop.parse(xp, "/coproc_opencl");
        return true;
    }
    return false;
}

// Opens a vendor element with the lines every vendor writes first; the
// vendor's own runtime flag (have_cuda, have_cal) comes before have_opencl
// when flag_tag is given.
inline void write_vendor_head(MIOFILE& out, const char* tag, COPROC& c, const char* name,
                       const char* flag_tag, bool flag, bool include_request) {
    out.printf(
        "<%s>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n",
        tag, c.count, name, c.available_ram);
    if (flag_tag) out.printf("   <%s>%d</%s>\n", flag_tag, flag ? 1 : 0, flag_tag);
    out.printf("   <have_opencl>%d</have_opencl>\n", c.have_opencl ? 1 : 0);
    if (include_request) c.write_request(out);
}

}  // namespace coproc_detail

#endif
