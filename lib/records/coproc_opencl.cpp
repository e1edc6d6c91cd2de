// The OpenCL and PCI figures of a coprocessor record.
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

// ---- PCI_INFO ----

int PCI_INFO::parse(XML_PARSER& xp) {
    // Starting from zeros means that an element left out of the file reads as 0, not as whatever a
    // reused or uninitialised record held before.
    clear();
    // get_tag() returns nonzero once no more input can be read, which ends the loop in the error
    // below. Tokens that are not tags, and elements that no branch knows, are passed over.
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    return ERR_UNEXPECTED_XML_TAG;
}

void PCI_INFO::write(MIOFILE& out) {
    out.printf(
        "<pci_info>\n"
        "   <bus_id>%d</bus_id>\n"
        "   <device_id>%d</device_id>\n"
        "   <domain_id>%d</domain_id>\n"
        "</pci_info>\n",
        bus_id, device_id, domain_id);
}

// ---- OPENCL_DEVICE_PROP ----

void OPENCL_DEVICE_PROP::clear() {
    // Zeroing raw bytes works because the struct holds just numbers, character arrays and one
    // opaque pointer. A member with its own constructor, such as a std::string, would be corrupted
    // by this.
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

// Nothing is cleared here, so an element absent from the input leaves its field as it was;
// OPENCL_CPU_PROP::parse clears the record beforehand. Passing the end tag in lets one reader
// serve both coproc_opencl and opencl_cpu_info.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    unsigned long long ull;
    int n;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag(end_tag)) {
            // Both values derive from opencl_device_version, which may stand anywhere in the
            // element, so they wait for the end tag. "OpenCL 1.2 AMD-APP (938.1)" gives 102 and
            // 93810. Their return codes are dropped: a version text in another form does not make
            // the record invalid.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        // The number is read in 64 bits and only its low 32 bits are kept.
        if (xp.parse_ulonglong("vendor_id", ull)) { vendor_id = static_cast<uint32_t>(ull); continue; }
        // Unsigned fields read through a signed int wrap when the text is negative: -1 becomes
        // 4294967295. For this flag any nonzero value counts as true when it is written again.
        if (xp.parse_int("available", n)) { available = static_cast<uint32_t>(n); continue; }
        if (xp.parse_ulonglong("half_fp_config", ull)) { half_fp_config = ull; continue; }
        if (xp.parse_ulonglong("single_fp_config", ull)) { single_fp_config = ull; continue; }
        if (xp.parse_ulonglong("double_fp_config", ull)) { double_fp_config = ull; continue; }
        if (xp.parse_int("endian_little", n)) { endian_little = static_cast<uint32_t>(n); continue; }
        if (xp.parse_ulonglong("execution_capabilities", ull)) { execution_capabilities = ull; continue; }
        if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", ull)) { global_mem_size = ull; continue; }
        if (xp.parse_ulonglong("local_mem_size", ull)) { local_mem_size = ull; continue; }
        if (xp.parse_int("max_clock_frequency", n)) { max_clock_frequency = static_cast<uint32_t>(n); continue; }
        if (xp.parse_int("max_compute_units", n)) { max_compute_units = static_cast<uint32_t>(n); continue; }
        if (xp.parse_str("opencl_platform_version", opencl_platform_version, sizeof(opencl_platform_version))) continue;
        if (xp.parse_str("opencl_device_version", opencl_device_version, sizeof(opencl_device_version))) continue;
        if (xp.parse_str("opencl_driver_version", opencl_driver_version, sizeof(opencl_driver_version))) continue;
        if (xp.parse_int("is_used", is_used)) continue;
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
    }
    return ERR_UNEXPECTED_XML_TAG;
}

// The casts make each argument match its format, since uint64_t is unsigned long on some platforms
// and a mismatch in a variadic call is undefined. The device handle, the version number and the
// driver revision are not written; parse() computes the latter two again from the version text.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag, bool include_usage) {
    out.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        tag, name, vendor,
        static_cast<unsigned long>(vendor_id),
        available ? 1 : 0,
        static_cast<unsigned long long>(half_fp_config),
        static_cast<unsigned long long>(single_fp_config),
        static_cast<unsigned long long>(double_fp_config),
        endian_little ? 1 : 0,
        static_cast<unsigned long long>(execution_capabilities),
        extensions,
        static_cast<unsigned long long>(global_mem_size),
        static_cast<unsigned long long>(local_mem_size),
        static_cast<unsigned long>(max_clock_frequency),
        static_cast<unsigned long>(max_compute_units),
        opencl_platform_version, opencl_device_version, opencl_driver_version);
    // The vendor records and the CPU platform in these files pass false. parse() accepts the usage
    // fields whenever they are present, so a reader needs no matching switch.
    if (include_usage) {
        out.printf(
            "      <is_used>%d</is_used>\n"
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n",
            is_used, device_num, peak_flops, opencl_available_ram, opencl_device_index);
    }
    out.printf("   </%s>\n", tag);
}

int OPENCL_DEVICE_PROP::get_device_version_int() {
    int major, minor;
    // Both numbers must be present, and text after them is ignored: "OpenCL 3.0 CUDA" gives 300.
    // Values compare in version order only while minor stays below 100, as 2.100 would also give
    // 300.
    if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) != 2) return ERR_NOT_FOUND;
    opencl_device_version_int = major * 100 + minor;
    return 0;
}

int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    // Set first, so that a text without a bracketed number gives 0 and not the revision of an
    // earlier value.
    opencl_driver_revision = 0;
    // Only the text itself is searched: bytes after its end may be left over
    // from an earlier, longer value and must not count.
    int n = static_cast<int>(strnlen(opencl_device_version, sizeof(opencl_device_version)));
    // Searching backwards finds the last "(" first. An empty text starts at -1 and skips the loop,
    // and a "(" at position 0 is not considered.
    for (int i = n - 1; i >= 1; i--) {
        if (opencl_device_version[i] != '(') continue;
        float v;
        if (sscanf(opencl_device_version + i, "(%f", &v) == 1) {
            // Adding 0.5 before floor rounds to the nearest whole number, so a float product
            // slightly below one is not cut down. "(1800.11)" gives 180011. The clamp matters
            // because %f also accepts huge values, "inf" and "nan".
            float scaled = v * 100;
            opencl_driver_revision = clamped_int(floor(scaled + 0.5));
        }
        // The last "(" decides even when no number follows it: "OpenCL 1.2 (938.1) (beta)" gives
        // 0.
        break;
    }
    return 0;
}

void OPENCL_DEVICE_PROP::description(char* out, int len, const char* type_name) {
    // This check must precede the casts of len to size_t, where a negative length would turn into
    // an enormous buffer size.
    if (!out || len <= 0) return;
    char version[64], text[256];
    trimmed_device_version(*this, version, sizeof(version));
    // A longer text is cut at 255 characters.
    int n = snprintf(text, sizeof(text),
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS peak)",
             name, opencl_driver_version, version,
             global_mem_size / MEGA, opencl_available_ram / MEGA, peak_flops / 1e9);
    // After a failed snprintf the content of text cannot be relied on, and it is printed again
    // below, so it is emptied.
    if (n < 0) text[0] = 0;
    const char* tn = type_name ? type_name : "";
    // A usage value outside the three constants, possible because is_used is read from the file
    // unchecked, is described as not used.
    switch (is_used) {
    case OPENCL_USAGE_USED:
        snprintf(out, static_cast<size_t>(len), "OpenCL: %s %d: %s", tn, device_num, text);
        break;
    case OPENCL_USAGE_IGNORED_BY_CONFIG:
        snprintf(out, static_cast<size_t>(len), "OpenCL: %s %d (ignored by config): %s", tn, device_num, text);
        break;
    default:
        snprintf(out, static_cast<size_t>(len), "OpenCL: %s %d (not used): %s", tn, device_num, text);
        break;
    }
}

// ---- OPENCL_CPU_PROP ----

void OPENCL_CPU_PROP::clear() {
    // Ending the string at its first byte is enough, and parse() relies on that byte to tell
    // whether a vendor was given.
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/opencl_cpu_prop")) {
            // An empty platform_vendor is treated like a missing one. A missing opencl_cpu_info is
            // accepted and leaves opencl_prop all zero.
            return platform_vendor[0] ? 0 : ERR_UNEXPECTED_XML_TAG;
        }
        if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (xp.match_tag("opencl_cpu_info")) {
            // The nested reader consumes everything through its own end tag, so this loop resumes
            // behind it. On an error the fields read so far stay filled in.
            int retval = opencl_prop.parse(xp, "/opencl_cpu_info");
            if (retval) return retval;
            continue;
        }
    }
    return ERR_UNEXPECTED_XML_TAG;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) {
    out.printf(
        "<opencl_cpu_prop>\n"
        "   <platform_vendor>%s</platform_vendor>\n",
        platform_vendor);
    opencl_prop.write_xml(out, "opencl_cpu_info", false);
    out.printf("</opencl_cpu_prop>\n");
}

void OPENCL_CPU_PROP::description(char* out, int len) {
    if (!out || len <= 0) return;
    char version[64];
    // The trimmed copy keeps a trailing blank from showing before the closing bracket; the stored
    // version stays as reported.
    trimmed_device_version(opencl_prop, version, sizeof(version));
    snprintf(out, static_cast<size_t>(len),
             "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
             opencl_prop.name, platform_vendor, opencl_prop.opencl_driver_version, version);
}
