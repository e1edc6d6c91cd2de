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

namespace {

const double MEGA = 1048576.0;

// A figure as an int: a cast of a value beyond int's range, or of NaN, is
// undefined, so it is clamped (NaN reads as 0).
int clamped_int(double v) {
    if (v != v) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

// Bounded copy that always terminates dst.
void copy_text(char* dst, const char* src, size_t size) {
    if (size == 0) return;
    snprintf(dst, size, "%s", src);
}

// Appends src to dst, keeping dst within len bytes.
void append_text(char* dst, int len, const char* src) {
    if (len <= 0) return;
    size_t used = strnlen(dst, static_cast<size_t>(len));
    if (used >= static_cast<size_t>(len)) { dst[len - 1] = 0; return; }
    snprintf(dst + used, static_cast<size_t>(len) - used, "%s", src);
}

// units x clock of the device's OpenCL figures, in 32-bit unsigned arithmetic.
double units_times_clock(const OPENCL_DEVICE_PROP& p) {
    uint32_t product = p.max_compute_units * p.max_clock_frequency;
    return static_cast<double>(product);
}

// The device version with one trailing blank dropped.
void trimmed_device_version(const OPENCL_DEVICE_PROP& p, char* out, size_t size) {
    copy_text(out, p.opencl_device_version, size);
    size_t n = strlen(out);
    if (n >= 2 && out[n - 1] == ' ') out[n - 1] = 0;
}

// Reads "a b c" into v[0..2]; each later number only when its blank exists.
void parse_three_ints(const char* text, int v[3]) {
    v[0] = atoi(text);
    const char* p = strchr(text, ' ');
    if (!p) return;
    v[1] = atoi(++p);
    p = strchr(p, ' ');
    if (!p) return;
    v[2] = atoi(++p);
}

void set_device_nums_in_order(int* nums, int count) {
    for (int i = 0; i < count && i < MAX_COPROC_INSTANCES; i++) nums[i] = i;
}

void write_request_block(MIOFILE& out, const COPROC& c) {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        c.req_secs, c.req_instances, c.estimated_delay);
}

// Reads one of the elements that every vendor record shares. True when the
// element was one of them; retval then holds the nested OpenCL reader's error.
bool parse_vendor_field(XML_PARSER& xp, COPROC& c, int& retval) {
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
void write_vendor_head(MIOFILE& out, const char* tag, COPROC& c, const char* name,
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

}  // namespace

// ---- type names ----

const char* proc_type_name_xml(int type) {
    switch (type) {
    case PROCESSOR_CPU: return "CPU";
    case PROCESSOR_NVIDIA: return "NVIDIA";
    case PROCESSOR_ATI: return "ATI";
    case PROCESSOR_INTEL_GPU: return "intel_gpu";
    }
    return "unknown";
}

const char* proc_type_name(int type) {
    switch (type) {
    case PROCESSOR_CPU: return "CPU";
    case PROCESSOR_NVIDIA: return "NVIDIA GPU";
    case PROCESSOR_ATI: return "AMD/ATI GPU";
    case PROCESSOR_INTEL_GPU: return "Intel GPU";
    }
    return "unknown";
}

int coproc_type_name_to_num(const char* name) {
    if (!name) return -1;
    if (!strcmp(name, "CUDA") || !strcmp(name, "NVIDIA")) return PROCESSOR_NVIDIA;
    if (!strcmp(name, "ATI")) return PROCESSOR_ATI;
    if (!strcmp(name, "intel_gpu")) return PROCESSOR_INTEL_GPU;
    return -1;
}

// ---- PCI_INFO ----

int PCI_INFO::parse(XML_PARSER& xp) {
    clear();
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
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    unsigned long long ull;
    int n;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag(end_tag)) {
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        if (xp.parse_ulonglong("vendor_id", ull)) { vendor_id = static_cast<uint32_t>(ull); continue; }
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
    if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) != 2) return ERR_NOT_FOUND;
    opencl_device_version_int = major * 100 + minor;
    return 0;
}

int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    opencl_driver_revision = 0;
    // Only the text itself is searched: bytes after its end may be left over
    // from an earlier, longer value and must not count.
    int n = static_cast<int>(strnlen(opencl_device_version, sizeof(opencl_device_version)));
    for (int i = n - 1; i >= 1; i--) {
        if (opencl_device_version[i] != '(') continue;
        float v;
        if (sscanf(opencl_device_version + i, "(%f", &v) == 1) {
            float scaled = v * 100;
            opencl_driver_revision = clamped_int(floor(scaled + 0.5));
        }
        break;
    }
    return 0;
}

void OPENCL_DEVICE_PROP::description(char* out, int len, const char* type_name) {
    if (!out || len <= 0) return;
    char version[64], text[256];
    trimmed_device_version(*this, version, sizeof(version));
    // A longer text is cut at 255 characters.
    int n = snprintf(text, sizeof(text),
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS peak)",
             name, opencl_driver_version, version,
             global_mem_size / MEGA, opencl_available_ram / MEGA, peak_flops / 1e9);
    if (n < 0) text[0] = 0;
    const char* tn = type_name ? type_name : "";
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
    platform_vendor[0] = 0;
    opencl_prop.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/opencl_cpu_prop")) {
            return platform_vendor[0] ? 0 : ERR_UNEXPECTED_XML_TAG;
        }
        if (xp.parse_str("platform_vendor", platform_vendor, sizeof(platform_vendor))) continue;
        if (xp.match_tag("opencl_cpu_info")) {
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
    trimmed_device_version(opencl_prop, version, sizeof(version));
    snprintf(out, static_cast<size_t>(len),
             "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
             opencl_prop.name, platform_vendor, opencl_prop.opencl_driver_version, version);
}

// ---- COPROC ----

COPROC::COPROC() {
    reset();
}

void COPROC::reset() {
    // Up to the end of the last member only: a derived record may keep its
    // own fields in the tail padding of this base.
    memset(static_cast<void*>(this), 0, offsetof(COPROC, opencl_prop) + sizeof(opencl_prop));
    for (bool& b : instance_may_show) b = true;
}

int COPROC::parse(XML_PARSER& xp) {
    char buf[256];
    reset();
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

// ---- COPROC_NVIDIA ----

void COPROC_NVIDIA::clear() {
    reset();
    cudaVersion = 0;
    drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = 0;
    sharedMemPerBlock = 0;
    regsPerBlock = 0;
    warpSize = 0;
    memPitch = 0;
    maxThreadsPerBlock = 0;
    for (int i = 0; i < 3; i++) maxThreadsDim[i] = maxGridSize[i] = 0;
    clockRate = 0;
    totalConstMem = 0;
    major = 0;
    minor = 0;
    textureAlignment = 0;
    deviceOverlap = 0;
    multiProcessorCount = 0;
    copy_text(type, "NVIDIA", sizeof(type));
    estimated_delay = -1;
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    char buf[256];
    int pci_index = 0;
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coproc_cuda")) {
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) available_ram = totalGlobalMem;
            return 0;
        }
        int retval;
        if (parse_vendor_field(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_int("cudaVersion", cudaVersion)) continue;
        if (xp.parse_int("drvVersion", drvVersion)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.parse_int("warpSize", warpSize)) continue;
        if (xp.parse_double("memPitch", memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) { parse_three_ints(buf, maxThreadsDim); continue; }
        if (xp.parse_str("maxGridSize", buf, sizeof(buf))) { parse_three_ints(buf, maxGridSize); continue; }
        if (xp.parse_int("clockRate", clockRate)) continue;
        if (xp.parse_double("totalConstMem", totalConstMem)) continue;
        if (xp.parse_int("major", major)) continue;
        if (xp.parse_int("minor", minor)) continue;
        if (xp.parse_double("textureAlignment", textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", multiProcessorCount)) continue;
        if (xp.match_tag("pci_info")) {
            PCI_INFO pi;
            if (!pi.parse(xp) && pci_index < MAX_COPROC_INSTANCES) pci_infos[pci_index] = pi;
            pci_index++;
            continue;
        }
    }
    return ERR_UNEXPECTED_XML_TAG;
}

void COPROC_NVIDIA::write_xml(MIOFILE& out, bool include_request) {
    write_vendor_head(out, "coproc_cuda", *this, name, "have_cuda", have_cuda, include_request);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock,
        regsPerBlock, warpSize, memPitch, maxThreadsPerBlock,
        maxThreadsDim[0], maxThreadsDim[1], maxThreadsDim[2],
        maxGridSize[0], maxGridSize[1], maxGridSize[2],
        clockRate, totalConstMem, major, minor, textureAlignment,
        deviceOverlap, multiProcessorCount);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    if (!include_request) {
        for (int i = 0; i < count && i < MAX_COPROC_INSTANCES; i++) pci_infos[i].write(out);
    }
    out.printf("</coproc_cuda>\n");
}

void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    if (clockRate) {
        int cores, flops_per_clock;
        switch (major) {
        case 1: cores = 8; flops_per_clock = 3; break;
        case 2: cores = (minor == 0) ? 32 : 48; flops_per_clock = 2; break;
        case 3: cores = 192; flops_per_clock = 2; break;
        default: cores = 128; flops_per_clock = 2; break;
        }
        x = clockRate * 1000.0 * multiProcessorCount * cores * flops_per_clock;
    } else if (opencl_prop.max_compute_units) {
        x = units_times_clock(opencl_prop) * 16 * 1e6;
    }
    peak_flops = (x > 0) ? x : 5e10;
}

void COPROC_NVIDIA::description(char* out, int len) {
    if (!out || len <= 0) return;
    char driver[64], cuda[64];
    if (drvVersion) {
        snprintf(driver, sizeof(driver), "%d.%d.%d",
                 drvVersion >> 16, (drvVersion >> 8) & 0xff, drvVersion & 0xff);
    } else {
        copy_text(driver, "unknown", sizeof(driver));
    }
    if (cudaVersion) {
        snprintf(cuda, sizeof(cuda), "%d.%d", cudaVersion / 1000, (cudaVersion % 1000) / 10);
    } else {
        copy_text(cuda, "unknown", sizeof(cuda));
    }
    snprintf(out, static_cast<size_t>(len),
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, %.0fMB available, %.0f GFLOPS peak)",
             name, driver, cuda, major, minor,
             totalGlobalMem / MEGA, available_ram / MEGA, peak_flops / 1e9);
}

void COPROC_NVIDIA::fake(int driver_version, double ram, double avail_ram, int n) {
    clear();
    count = n;
    set_device_nums_in_order(device_nums, n);
    available_ram = avail_ram;
    drvVersion = driver_version;
    cudaVersion = 5000;
    have_cuda = true;
    copy_text(name, "Fake NVIDIA GPU", sizeof(name));
    totalGlobalMem = ram;
    sharedMemPerBlock = 100;
    regsPerBlock = 8;
    warpSize = 10;
    memPitch = 10;
    maxThreadsPerBlock = 20;
    for (int i = 0; i < 3; i++) {
        maxThreadsDim[i] = 2;
        maxGridSize[i] = 10;
    }
    clockRate = 1250000;
    totalConstMem = 10;
    major = 1;
    minor = 2;
    textureAlignment = 1000;
    multiProcessorCount = 14;
    have_opencl = true;
    copy_text(opencl_prop.opencl_device_version, "OpenCL 3.17", sizeof(opencl_prop.opencl_device_version));
    opencl_prop.opencl_device_version_int = 317;
    set_peak_flops();
}

// ---- COPROC_ATI ----

void COPROC_ATI::clear() {
    reset();
    name[0] = 0;
    CALVersion[0] = 0;
    version_num = 0;
    atirt_detected = false;
    amdrt_detected = false;
    memset(&attribs, 0, sizeof(attribs));
    copy_text(type, "ATI", sizeof(type));
    estimated_delay = -1;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    int n;
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coproc_ati")) {
            int a, b, c;
            if (CALVersion[0] && sscanf(CALVersion, "%d.%d.%d", &a, &b, &c) == 3) {
                // Computed wide so that an absurd version cannot overflow.
                long long v = a * 10000000LL + b * 10000LL + c;
                if (v >= INT_MIN && v <= INT_MAX) version_num = static_cast<int>(v);
            }
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) {
                available_ram = static_cast<unsigned int>(attribs.localRAM) * MEGA;
            }
            return 0;
        }
        int retval;
        if (parse_vendor_field(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("CALVersion", CALVersion, sizeof(CALVersion))) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_int("target", attribs.target)) continue;
        if (xp.parse_int("localRAM", attribs.localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", attribs.uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", attribs.cachedRemoteRAM)) continue;
        if (xp.parse_int("engineClock", n)) { attribs.engineClock = static_cast<unsigned int>(n); continue; }
        if (xp.parse_int("memoryClock", attribs.memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", attribs.wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", attribs.numberOfSIMD)) continue;
        if (xp.parse_int("doublePrecision", n)) { attribs.doublePrecision = n ? 1 : 0; continue; }
        if (xp.parse_int("pitch_alignment", attribs.pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", attribs.surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", attribs.maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", attribs.maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", attribs.maxResource2DHeight)) continue;
    }
    return ERR_UNEXPECTED_XML_TAG;
}

void COPROC_ATI::write_xml(MIOFILE& out, bool include_request) {
    write_vendor_head(out, "coproc_ati", *this, name, "have_cal", have_cal, include_request);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        peak_flops, CALVersion, attribs.target, attribs.localRAM,
        attribs.uncachedRemoteRAM, attribs.cachedRemoteRAM, attribs.engineClock,
        attribs.memoryClock, attribs.wavefrontSize, attribs.numberOfSIMD,
        attribs.doublePrecision, attribs.pitch_alignment, attribs.surface_alignment,
        attribs.maxResource1DWidth, attribs.maxResource2DWidth, attribs.maxResource2DHeight);
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::set_peak_flops() {
    double x = 0;
    if (attribs.numberOfSIMD) {
        uint32_t product = static_cast<uint32_t>(attribs.numberOfSIMD)
            * static_cast<uint32_t>(attribs.wavefrontSize) * attribs.engineClock * 5u;
        x = product * 1e6;
    } else if (opencl_prop.max_compute_units) {
        x = units_times_clock(opencl_prop) * 80 * 1e6;
    }
    peak_flops = (x > 0) ? x : 5e10;
}

void COPROC_ATI::description(char* out, int len) {
    if (!out || len <= 0) return;
    snprintf(out, static_cast<size_t>(len),
             "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)",
             name, CALVersion, attribs.localRAM, available_ram / MEGA, peak_flops / 1e9);
}

void COPROC_ATI::fake(double ram, double avail_ram, int n) {
    clear();
    copy_text(CALVersion, "1.4.3", sizeof(CALVersion));
    copy_text(name, "foobar", sizeof(name));
    count = n;
    available_ram = avail_ram;
    have_cal = true;
    attribs.localRAM = clamped_int(ram / MEGA);
    attribs.numberOfSIMD = 32;
    attribs.wavefrontSize = 32;
    attribs.engineClock = 50;
    set_device_nums_in_order(device_nums, n);
    set_peak_flops();
}

// ---- COPROC_INTEL ----

void COPROC_INTEL::clear() {
    reset();
    name[0] = 0;
    version[0] = 0;
    copy_text(type, "intel_gpu", sizeof(type));
    estimated_delay = -1;
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coproc_intel_gpu")) {
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) available_ram = static_cast<double>(opencl_prop.global_mem_size);
            return 0;
        }
        int retval;
        if (parse_vendor_field(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
    }
    return ERR_UNEXPECTED_XML_TAG;
}

void COPROC_INTEL::write_xml(MIOFILE& out, bool include_request) {
    write_vendor_head(out, "coproc_intel_gpu", *this, name, nullptr, false, include_request);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <version>%s</version>\n",
        peak_flops, version);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_intel_gpu>\n");
}

void COPROC_INTEL::set_peak_flops() {
    double x = 0;
    if (opencl_prop.max_compute_units) x = units_times_clock(opencl_prop) * 8 * 1e6;
    peak_flops = (x > 0) ? x : 4.5e10;
}

void COPROC_INTEL::fake(double ram, double avail_ram, int n) {
    clear();
    copy_text(version, "1.4.3", sizeof(version));
    copy_text(name, "foobar", sizeof(name));
    count = n;
    available_ram = avail_ram;
    have_opencl = true;
    set_device_nums_in_order(device_nums, n);
    set_peak_flops();
    opencl_prop.global_mem_size = static_cast<uint64_t>(ram);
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
    resource_count = 0;
    COPROC cpu;
    copy_text(cpu.type, "CPU", sizeof(cpu.type));
    add(cpu);
}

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
    COPROC& plain = vendor;
    int retval = cps.add(plain);
    if (retval == ERR_DUPLICATE_COPROC_TYPE) {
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
        if (coproc_type_name_to_num(c.type) > 0) continue;
        c.write_xml(out, include_request);
    }
    out.printf("    </coprocs>\n");
}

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
    type[0] = 0;
    count = 0;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_UNEXPECTED_XML_TAG;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_double("count", count)) continue;
    }
    return ERR_UNEXPECTED_XML_TAG;
}
