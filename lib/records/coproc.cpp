// Coprocessor records: type names, the generic record, the list of a host's
// coprocessors and a job's request.
#include "coproc.h"

#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "miofile.h"
#include "xml_parser.h"
#include "xml_text.h"
#include "coproc_internal.h"

using namespace coproc_detail;

// ---- type names ----

const char* proc_type_name_xml(int type) {
    // The three GPU spellings returned here are turned back into the same type by
    // coproc_type_name_to_num, so the two must change together. "CPU" and "unknown" give -1 there.
    switch (type) {
    case PROCESSOR_CPU: return "CPU";
    case PROCESSOR_NVIDIA: return "NVIDIA";
    case PROCESSOR_ATI: return "ATI";
    case PROCESSOR_INTEL_GPU: return "intel_gpu";
    }
    return "unknown";
}

// These names cannot be read back: coproc_type_name_to_num gives -1 for "NVIDIA GPU".
const char* proc_type_name(int type) {
    switch (type) {
    case PROCESSOR_CPU: return "CPU";
    case PROCESSOR_NVIDIA: return "NVIDIA GPU";
    case PROCESSOR_ATI: return "AMD/ATI GPU";
    case PROCESSOR_INTEL_GPU: return "Intel GPU";
    }
    return "unknown";
}

// The match is exact and case-sensitive: "CUDA" and "NVIDIA" both give PROCESSOR_NVIDIA, while
// "nvidia", "CPU" and null give -1.
int coproc_type_name_to_num(const char* name) {
    if (!name) return -1;
    if (!strcmp(name, "CUDA") || !strcmp(name, "NVIDIA")) return PROCESSOR_NVIDIA;
    if (!strcmp(name, "ATI")) return PROCESSOR_ATI;
    if (!strcmp(name, "intel_gpu")) return PROCESSOR_INTEL_GPU;
    return -1;
}

// ---- COPROC ----

COPROC::COPROC() {
    reset();
}

void COPROC::reset() {
    // Up to the end of the last member only: a derived record may keep its
    // own fields in the tail padding of this base.
    memset(static_cast<void*>(this), 0, offsetof(COPROC, opencl_prop) + sizeof(opencl_prop));
    // Has to follow the memset, which would turn these flags back to false.
    for (bool& b : instance_may_show) b = true;
}

// Expects the opening tag to have been consumed already. Succeeds only at the closing tag and with
// a non-empty type; a missing count stays 0 and is accepted. On failure the record keeps what was
// read so far.
int COPROC::parse(XML_PARSER& xp) {
    char buf[256];
    reset();
    // Done before the loop so that a device_nums element overrides just the entries it lists and
    // the others keep the values set here.
    set_device_nums_in_order(device_nums, MAX_COPROC_INSTANCES);
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coproc")) {
            return type[0] ? 0 : ERR_UNEXPECTED_XML_TAG;
        }
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_str("device_nums", buf, sizeof(buf))) {
            const char* p = buf;
            // "3 5" sets entries 0 and 1 to 3 and 5. Reading stops at the first text that is not a
            // number, so "3,5" sets entry 0 alone.
            for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
                char* end;
                long v = strtol(p, &end, 10);
                if (end == p) break;
                device_nums[i] = static_cast<int>(v);
                p = end;
            }
            continue;
        }
    }
    return ERR_UNEXPECTED_XML_TAG;
}

void COPROC::write_request(MIOFILE& out) {
    write_request_block(out, *this);
}

void COPROC::write_xml(MIOFILE& out, bool include_request) {
    out.printf(
        "<coproc>\n"
        "   <type>%s</type>\n"
        "   <count>%d</count>\n",
        type, count);
    if (include_request) write_request(out);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc>\n");
}

// ---- COPROCS ----

COPROCS::COPROCS() {
    clear();
}

void COPROCS::clear() {
    for (COPROC& c : entries) c.reset();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    // The count must be 0 before add, which stores at entries[resource_count]: the CPU then lands
    // in slot 0 and the count becomes 1. The loops in add and write_xml start at 1 for this
    // reason.
    resource_count = 0;
    COPROC cpu;
    copy_text(cpu.type, "CPU", sizeof(cpu.type));
    add(cpu);
}

// Stores a copy, so later changes to c do not reach the list. On either error the list is
// unchanged.
int COPROCS::add(COPROC& c) {
    // A repeated type first, full list or not: its caller may replace the
    // entry, which a full list must not prevent.
    for (int i = 1; i < resource_count; i++) {
        if (!strcmp(entries[i].type, c.type)) return ERR_DUPLICATE_COPROC_TYPE;
    }
    if (resource_count >= MAX_RSC) return ERR_BUFFER_OVERFLOW;
    entries[resource_count++] = c;
    return 0;
}

namespace {

// Records a vendor element that was read: a repeated element replaces the
// earlier entry (the last value wins); once the list is full the element is
// dropped and its vendor record cleared, so that "present" always means
// "listed".
template <typename VENDOR>
void add_vendor(COPROCS& cps, VENDOR& vendor) {
    // The list receives the COPROC part alone; the vendor's own fields remain in the vendor
    // record, which is why write_xml and summary_string read that one.
    COPROC& plain = vendor;
    int retval = cps.add(plain);
    if (retval == ERR_DUPLICATE_COPROC_TYPE) {
        // The earlier entry may also come from a generic <coproc> of the same type; it is replaced
        // in place, so its index stays the same.
        for (int i = 1; i < cps.resource_count; i++) {
            if (!strcmp(cps.entries[i].type, plain.type)) cps.entries[i] = plain;
        }
    } else if (retval) {
        vendor.clear();
    }
}

}  // namespace

int COPROCS::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coprocs")) return 0;
        if (xp.match_tag("coproc_cuda")) {
            // A vendor element that fails to parse does not fail the whole list: its record is
            // cleared and reading goes on with the next tag.
            if (nvidia.parse(xp)) nvidia.clear();
            else add_vendor(*this, nvidia);
            continue;
        }
        if (xp.match_tag("coproc_ati")) {
            if (ati.parse(xp)) ati.clear();
            else add_vendor(*this, ati);
            continue;
        }
        if (xp.match_tag("coproc_intel_gpu")) {
            if (intel_gpu.parse(xp)) intel_gpu.clear();
            else add_vendor(*this, intel_gpu);
            continue;
        }
        if (xp.match_tag("coproc")) {
            // Here the first value wins, unlike for vendor elements: of two <coproc> elements of
            // one type with counts 1 and 3, the entry with count 1 stays.
            COPROC c;
            int retval = c.parse(xp);
            if (retval) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            } else {
                // A full list or a repeated type: the element is dropped.
                add(c);
            }
            continue;
        }
    }
    return ERR_UNEXPECTED_XML_TAG;
}

void COPROCS::write_xml(MIOFILE& out, bool include_request) {
    out.printf("    <coprocs>\n");
    if (nvidia.count) nvidia.write_xml(out, include_request);
    if (ati.count) ati.write_xml(out, include_request);
    if (intel_gpu.count) intel_gpu.write_xml(out, include_request);
    for (int i = 1; i < resource_count && i < MAX_RSC; i++) {
        COPROC& c = entries[i];
        // Vendor types are written above from their fuller records, so writing their list entries
        // too would repeat them. Other types give -1 and pass.
        if (coproc_type_name_to_num(c.type) > 0) continue;
        c.write_xml(out, include_request);
    }
    out.printf("    </coprocs>\n");
}

// Gives one bracketed group for each vendor with a nonzero count, in a fixed order, and an empty
// string when there is none. Generic entries do not appear.
void COPROCS::summary_string(char* out, int len) {
    if (!out || len <= 0) return;
    char buf[1024];
    out[0] = 0;
    if (nvidia.count) {
        snprintf(buf, sizeof(buf), "[CUDA|%s|%d|%dMB|%d|%d]",
                 nvidia.name, nvidia.count, clamped_int(nvidia.totalGlobalMem / MEGA),
                 nvidia.drvVersion, nvidia.opencl_prop.opencl_device_version_int);
        append_text(out, len, buf);
    }
    if (ati.count) {
        // localRAM is printed as it stands, while the other two vendors' memory sizes are divided
        // by MEGA first.
        snprintf(buf, sizeof(buf), "[CAL|%s|%d|%dMB|%s|%d]",
                 ati.name, ati.count, ati.attribs.localRAM, ati.CALVersion,
                 ati.opencl_prop.opencl_device_version_int);
        append_text(out, len, buf);
    }
    if (intel_gpu.count) {
        snprintf(buf, sizeof(buf), "[INTEL|%s|%d|%dMB|%s|%d]",
                 intel_gpu.name, intel_gpu.count,
                 clamped_int(static_cast<double>(intel_gpu.opencl_prop.global_mem_size) / MEGA),
                 intel_gpu.version, intel_gpu.opencl_prop.opencl_device_version_int);
        append_text(out, len, buf);
    }
}

// ---- COPROC_REQ ----

int COPROC_REQ::parse(XML_PARSER& xp) {
    // Clearing both fields first keeps an earlier request's values from passing for this one's. A
    // request without a type fails; one without a count succeeds with 0.
    type[0] = 0;
    count = 0;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_UNEXPECTED_XML_TAG;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        // Read as a double, so a fractional request such as 0.5 is kept, whereas COPROC::count is
        // read as an integer.
        if (xp.parse_double("count", count)) continue;
    }
    return ERR_UNEXPECTED_XML_TAG;
}
