// The records of the three GPU vendors: NVIDIA, AMD/ATI and Intel.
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

// ---- COPROC_NVIDIA ----

void COPROC_NVIDIA::clear() {
    // reset() restores the whole inherited part, including type and estimated_delay, so it has to
    // run before those two get their NVIDIA values at the end.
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
    // Counts the pci_info elements met so far, which is also the slot in pci_infos for the next
    // one.
    int pci_index = 0;
    clear();
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/coproc_cuda")) {
            // Defaults wait for the end tag because they draw on fields that may come in any
            // order, among them the nested OpenCL figures. Zero means "not given", so a nonzero
            // speed from the file is kept.
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) available_ram = totalGlobalMem;
            return 0;
        }
        int retval;
        // The shared elements are tried first. The helper sets retval on each call, and it is
        // nonzero only when the nested OpenCL reader failed; the record is then left partly
        // filled.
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
        // "512 512 64" fills all three entries, while "512" alone sets the first and leaves the
        // others at the 0 from clear().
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
            // The element is parsed even when the array is full, so that its inner tags are
            // consumed. The index advances in either case, which keeps the nth element in slot n;
            // elements beyond MAX_COPROC_INSTANCES are dropped.
            if (!pi.parse(xp) && pci_index < MAX_COPROC_INSTANCES) pci_infos[pci_index] = pi;
            pci_index++;
            continue;
        }
    }
    return ERR_UNEXPECTED_XML_TAG;
}

void COPROC_NVIDIA::write_xml(MIOFILE& out, bool include_request) {
    // This opens the element and the matching close is at the end of the method, so everything
    // between them becomes its content.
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
    // The block depends on have_opencl, yet parse() reads a coproc_opencl element whatever that
    // flag says.
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    if (!include_request) {
        // Both limits are needed: count comes from the file or the caller and can exceed the
        // array. A request carries no PCI positions at all.
        for (int i = 0; i < count && i < MAX_COPROC_INSTANCES; i++) pci_infos[i].write(out);
    }
    out.printf("</coproc_cuda>\n");
}

void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    // A nonzero clockRate selects the CUDA figures for good: if multiProcessorCount is then 0, the
    // result is the fallback below and the OpenCL figures are not tried.
    if (clockRate) {
        int cores, flops_per_clock;
        // Cores per multiprocessor and operations per clock follow the compute capability. The
        // minor number matters only for major 2, where 2.0 has 32 cores and the others 48. Any
        // major not listed, 0 included, takes the default.
        switch (major) {
        case 1: cores = 8; flops_per_clock = 3; break;
        case 2: cores = (minor == 0) ? 32 : 48; flops_per_clock = 2; break;
        case 3: cores = 192; flops_per_clock = 2; break;
        default: cores = 128; flops_per_clock = 2; break;
        }
        // clockRate is in kHz, and the factor 1000.0 turns the whole product into double before it
        // can exceed int. With 1250000 kHz, 14 multiprocessors and major 1 this is 1.25e9 * 14 * 8
        // * 3 = 4.2e11, or 420 GFLOPS.
        x = clockRate * 1000.0 * multiProcessorCount * cores * flops_per_clock;
    } else if (opencl_prop.max_compute_units) {
        // Estimates 16 operations per unit and clock, the clock being in MHz: 10 units at 1000 MHz
        // give 1.6e11.
        x = units_times_clock(opencl_prop) * 16 * 1e6;
    }
    // The speed is left positive in every case, as zero or negative figures fall back to 50
    // GFLOPS.
    peak_flops = (x > 0) ? x : 5e10;
}

void COPROC_NVIDIA::description(char* out, int len) {
    if (!out || len <= 0) return;
    char driver[64], cuda[64];
    if (drvVersion) {
        // The driver version is packed with 8 bits for each of the two lower parts and the rest
        // above them: 27416321 is 418 * 65536 + 87 * 256 + 1 and prints as 418.87.1. Zero stands
        // for unknown.
        snprintf(driver, sizeof(driver), "%d.%d.%d",
                 drvVersion >> 16, (drvVersion >> 8) & 0xff, drvVersion & 0xff);
    } else {
        copy_text(driver, "unknown", sizeof(driver));
    }
    if (cudaVersion) {
        // Thousands are the major version and the hundreds and tens the minor one; the last digit
        // is dropped. 5000 prints as 5.0 and 10020 as 10.2.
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
    // Numbers the instances 0 to n-1. Above MAX_COPROC_INSTANCES only the array's size is filled,
    // while count keeps the full n.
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
    // Set by hand because no parse() runs here to derive it. It has to agree with the text above:
    // 3 * 100 + 17 = 317.
    opencl_prop.opencl_device_version_int = 317;
    // Must come after clockRate, major and multiProcessorCount are set; with them still zero it
    // could not reach the 4.2e11 that these figures give.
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
    // The attributes are plain integers, so zero bytes are valid for all of them, including
    // record_size and reserved, which parse() does not read.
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
            // All three parts are required, otherwise version_num stays 0. "1.4.900" becomes
            // 10000000 + 40000 + 900 = 10040900, so versions compare as plain integers while the
            // second part stays below 1000 and the third below 10000.
            if (CALVersion[0] && sscanf(CALVersion, "%d.%d.%d", &a, &b, &c) == 3) {
                // Computed wide so that an absurd version cannot overflow.
                long long v = a * 10000000LL + b * 10000LL + c;
                // A result that does not fit an int is discarded, leaving version_num at 0.
                if (v >= INT_MIN && v <= INT_MAX) version_num = static_cast<int>(v);
            }
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) {
                // localRAM is in MB and available_ram in bytes. Multiplying by the double MEGA
                // avoids 32-bit overflow: 4096 MB gives 4294967296.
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
        // Any nonzero number is stored as 1, which keeps the field to the two values its
        // declaration promises.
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
    // The two runtime flags are written only when true. Leaving one out reads back as false,
    // because parse() clears the record first.
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::set_peak_flops() {
    double x = 0;
    if (attribs.numberOfSIMD) {
        // Unsigned operands make an overflow wrap modulo 2^32, where signed ones would be
        // undefined. 32 SIMDs, wavefront size 32 and 50 MHz give 32 * 32 * 50 * 5 = 256000, which
        // times 1e6 is 256 GFLOPS.
        uint32_t product = static_cast<uint32_t>(attribs.numberOfSIMD)
            * static_cast<uint32_t>(attribs.wavefrontSize) * attribs.engineClock * 5u;
        x = product * 1e6;
    } else if (opencl_prop.max_compute_units) {
        // Without CAL figures each OpenCL compute unit counts for 80 operations per clock: 20
        // units at 850 MHz give 1.36e12.
        x = units_times_clock(opencl_prop) * 80 * 1e6;
    }
    // The same 50 GFLOPS fallback as for NVIDIA; it also catches a product that wrapped to exactly
    // zero.
    peak_flops = (x > 0) ? x : 5e10;
}

void COPROC_ATI::description(char* out, int len) {
    if (!out || len <= 0) return;
    // localRAM is already in MB and is printed as it is, whereas available_ram is in bytes and has
    // to be divided.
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
    // ram is given in bytes and stored as whole MB, with the fraction dropped; the clamp covers
    // amounts too large for an int.
    attribs.localRAM = clamped_int(ram / MEGA);
    attribs.numberOfSIMD = 32;
    attribs.wavefrontSize = 32;
    attribs.engineClock = 50;
    set_device_nums_in_order(device_nums, n);
    // Runs after the three attributes above it, from which it computes 2.56e11.
    set_peak_flops();
}

// ---- COPROC_INTEL ----

void COPROC_INTEL::clear() {
    // As in the other vendor records, the inherited part is reset before type and estimated_delay
    // receive their own values.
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
            // The memory size comes from the nested OpenCL element, so this default can only be
            // taken once the whole record has been read. Without that element it stays 0.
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
    // Intel has no runtime flag of its own, so the null tag makes the helper write have_opencl
    // alone.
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
    // OpenCL is the only source of figures here, at 8 operations per unit and clock: 24 units at
    // 1150 MHz give 2.208e11. Without units the fallback is 45 GFLOPS, lower than for the other
    // two vendors.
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
    // ram must be non-negative and fit 64 bits, since converting any other double to uint64_t is
    // undefined. The speed does not depend on it, so it may follow set_peak_flops().
    opencl_prop.global_mem_size = static_cast<uint64_t>(ram);
}
