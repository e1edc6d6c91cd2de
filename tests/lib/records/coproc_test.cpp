// Coprocessor records: type tables, peak-speed formulas, OpenCL version
// figures, the vendor and generic readers, the list and its writers.
#include "coproc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error_numbers.h"
#include "lib/record_xml.h"
#include "param_name.h"

namespace {

// ---- type tables ----

TEST(ProcTypeNames, TablesAndReverseLookup) {
    // The XML name is the one stored in records, the display name the one shown to people, and
    // they differ for the GPUs. The last two rows lie just past the table and below it (intel_gpu
    // is 3), so an index out of range must give "unknown" instead of reading beyond the table.
    struct { int type; const char* xml; const char* display; } rows[] = {
        {PROCESSOR_CPU, "CPU", "CPU"},
        {PROCESSOR_NVIDIA, "NVIDIA", "NVIDIA GPU"},
        {PROCESSOR_ATI, "ATI", "AMD/ATI GPU"},
        {PROCESSOR_INTEL_GPU, "intel_gpu", "Intel GPU"},
        {4, "unknown", "unknown"},
        {-1, "unknown", "unknown"},
    };
    for (const auto& r : rows) {
        EXPECT_STREQ(proc_type_name_xml(r.type), r.xml) << r.type;
        EXPECT_STREQ(proc_type_name(r.type), r.display) << r.type;
    }
    // Two names lead to type 1, "CUDA" and "NVIDIA". The match is case-sensitive, so "nvidia"
    // fails, and "CPU" gives -1 because it is no coprocessor, although it has a place in the type
    // table above.
    struct { const char* name; int num; } names[] = {
        {"CUDA", 1}, {"NVIDIA", 1}, {"ATI", 2}, {"intel_gpu", 3}, {"CPU", -1}, {"nvidia", -1}, {"", -1},
    };
    for (const auto& n : names) EXPECT_EQ(coproc_type_name_to_num(n.name), n.num) << n.name;
    // A null name is a permitted argument and counts as not found.
    EXPECT_EQ(coproc_type_name_to_num(nullptr), -1);
}

// ---- peak speed ----

struct NvidiaPeakCase {
    // The first four feed the formula on CUDA figures, with the clock in kHz; units and clock feed
    // the OpenCL formula, with the clock in MHz. The factors 1000 and 1e6 in the expected values
    // bring both to Hz.
    int clock_rate, processors, major, minor;
    uint32_t units, clock;
    double expected;
};

class NvidiaPeakFlops : public ::testing::TestWithParam<NvidiaPeakCase> {};

// The record starts from its constructor and gets just these six figures, so a row of zeros really
// stands for a device about which nothing is known.
TEST_P(NvidiaPeakFlops, Formula) {
    const NvidiaPeakCase& c = GetParam();
    COPROC_NVIDIA g;
    g.clockRate = c.clock_rate;
    g.multiProcessorCount = c.processors;
    g.major = c.major;
    g.minor = c.minor;
    g.opencl_prop.max_compute_units = c.units;
    g.opencl_prop.max_clock_frequency = c.clock;
    g.set_peak_flops();
    EXPECT_DOUBLE_EQ(g.peak_flops, c.expected);
}

// Speed is clock in Hz x processors x cores per processor x operations per clock. For 2.1: 1.5e9 x
// 16 x 48 x 2 = 2.304e12. Cores go by compute capability: 8 for major 1, 32 for 2.0, 48 for 2.1,
// 192 for 3.x, 128 for 5.0; operations per clock are 3 for major 1 and 2 for the others here. When
// that product is 0 the OpenCL figures are tried, 10 x 1000 x 16 x 1e6 = 1.6e11, and when they
// give nothing too, the result is 5e10.
INSTANTIATE_TEST_SUITE_P(Cases, NvidiaPeakFlops, ::testing::Values(
    NvidiaPeakCase{1500000, 16, 2, 1, 0, 0, 1500000.0 * 1000 * 16 * 48 * 2},   // 2.304e12
    NvidiaPeakCase{1500000, 16, 2, 0, 0, 0, 1500000.0 * 1000 * 16 * 32 * 2},
    NvidiaPeakCase{1000000, 2, 1, 3, 0, 0, 1000000.0 * 1000 * 2 * 8 * 3},
    NvidiaPeakCase{1000000, 2, 3, 5, 0, 0, 1000000.0 * 1000 * 2 * 192 * 2},
    NvidiaPeakCase{1000000, 2, 5, 0, 0, 0, 1000000.0 * 1000 * 2 * 128 * 2},
    NvidiaPeakCase{0, 0, 0, 0, 10, 1000, 10.0 * 1000 * 16 * 1e6},            // from OpenCL figures
    NvidiaPeakCase{0, 0, 0, 0, 0, 0, 5e10},                                  // nothing known
    NvidiaPeakCase{1000000, 0, 2, 0, 0, 0, 5e10}),
                         [](const auto& info) {
                             // Two rows have the same version and processor count (all 0), so the
                             // index is what keeps their test names apart; gtest refuses duplicate
                             // names in one suite.
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.major, p.minor, p.processors);
                         });                          // product 0

// With the card's own figures the speed is SIMDs x wavefront size x MHz x 5 x 1e6: 20 x 64 x 850 x
// 5 x 1e6 = 5.44e12. With OpenCL figures it is units x MHz x 80 x 1e6, and with neither it is
// 5e10. The clear() between the cases removes the figures of the case before, so that each source
// is tested alone.
TEST(AtiPeakFlops, Formulas) {
    COPROC_ATI a;
    a.attribs.numberOfSIMD = 20;
    a.attribs.wavefrontSize = 64;
    a.attribs.engineClock = 850;
    a.set_peak_flops();
    EXPECT_DOUBLE_EQ(a.peak_flops, 5.44e12);
    a.clear();
    a.opencl_prop.max_compute_units = 14;
    a.opencl_prop.max_clock_frequency = 900;
    a.set_peak_flops();
    EXPECT_DOUBLE_EQ(a.peak_flops, 14.0 * 900 * 80 * 1e6);
    a.clear();
    a.set_peak_flops();
    EXPECT_DOUBLE_EQ(a.peak_flops, 5e10);
}

// Intel devices have the OpenCL figures as their source here: 24 units x 1150 MHz x 8 x 1e6 =
// 2.208e11. Without them the default is 4.5e10, lower than the 5e10 of the other two vendors.
TEST(IntelPeakFlops, Formulas) {
    COPROC_INTEL i;
    i.opencl_prop.max_compute_units = 24;
    i.opencl_prop.max_clock_frequency = 1150;
    i.set_peak_flops();
    EXPECT_DOUBLE_EQ(i.peak_flops, 24.0 * 1150 * 8 * 1e6);
    i.clear();
    i.set_peak_flops();
    EXPECT_DOUBLE_EQ(i.peak_flops, 4.5e10);
}

// ---- OpenCL version figures ----

struct VersionCase {
    // Input text and the outcome of two separate scans of it: the version number, which can fail,
    // and the driver revision, which falls back to 0.
    const char* text;
    int version_result;
    int version_int;   // with 999 as the value before the call
    int revision;
};

class OpenclVersion : public ::testing::TestWithParam<VersionCase> {};

// The field is preset to 999 to show that a failed version scan leaves the old value in place. The
// revision scan returns 0 in each row, even where it finds no revision, so its callers have to
// look at the field.
TEST_P(OpenclVersion, NumberAndDriverRevision) {
    const VersionCase& c = GetParam();
    OPENCL_DEVICE_PROP p;
    p.clear();
    strcpy(p.opencl_device_version, c.text);
    p.opencl_device_version_int = 999;
    EXPECT_EQ(p.get_device_version_int(), c.version_result);
    EXPECT_EQ(p.opencl_device_version_int, c.version_int);
    EXPECT_EQ(p.get_opencl_driver_revision(), 0);
    EXPECT_EQ(p.opencl_driver_revision, c.revision);
}

INSTANTIATE_TEST_SUITE_P(Texts, OpenclVersion, ::testing::Values(
    VersionCase{"OpenCL 1.2 AMD-APP (1445.5)", 0, 102, 144550},
    VersionCase{"OpenCL 2.0 ", 0, 200, 0},
    VersionCase{"OpenCL 1.1 CUDA (3.02)", 0, 101, 302},
    VersionCase{"OpenCL C 1.2", ERR_NOT_FOUND, 999, 0},
    VersionCase{"Open 1.2 (5)", ERR_NOT_FOUND, 999, 500},
    VersionCase{"(77) first byte is not examined", ERR_NOT_FOUND, 999, 0},
    VersionCase{"", ERR_NOT_FOUND, 999, 0}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.text);
                         });

// A scan over the whole array instead of the string would find the stale parentheses and give
// 9950. Index 10 is the space right after "1.2".
TEST(OpenclVersion, BytesLeftAfterTheTextDoNotCount) {
    OPENCL_DEVICE_PROP p;
    p.clear();
    strcpy(p.opencl_device_version, "OpenCL 1.2 X (99.5)");
    p.opencl_device_version[10] = 0;  // "OpenCL 1.2", stale "(99.5)" behind it
    p.get_opencl_driver_revision();
    EXPECT_EQ(p.opencl_driver_revision, 0);
}

// ---- generic coproc ----

TEST(Coproc, DeviceNumsFillTheFirstEntriesAndKeepTheRestInOrder) {
    // The listed numbers go to entries 0 and 1. The others keep their starting value, which is
    // their own index, so entry 2 holds 2 and so on, whatever the list said.
    XmlSource src("<coproc><type>FPGA</type><count>2</count><device_nums>3 1</device_nums>"
                  "<peak_flops>7e9</peak_flops></coproc>");
    // open() has to come first: parse() starts behind the record's start tag and reads up to the
    // matching end tag.
    ASSERT_TRUE(src.open("coproc"));
    COPROC c;
    ASSERT_EQ(c.parse(src.xp), 0);
    EXPECT_STREQ(c.type, "FPGA");
    EXPECT_EQ(c.count, 2);
    EXPECT_DOUBLE_EQ(c.peak_flops, 7e9);
    EXPECT_EQ(c.device_nums[0], 3);
    EXPECT_EQ(c.device_nums[1], 1);
    for (int i = 2; i < MAX_COPROC_INSTANCES; i++) EXPECT_EQ(c.device_nums[i], i);
}

TEST(Coproc, MissingTypeOrEndFails) {
    // The first document is closed but has no type; the second has a type but its text ends before
    // </coproc>. Both give the same code, so a caller cannot tell them apart.
    const char* docs[] = {"<coproc><count>2</count></coproc>", "<coproc><type>X</type>"};
    for (const char* doc : docs) {
        XmlSource src(doc);
        ASSERT_TRUE(src.open("coproc"));
        COPROC c;
        EXPECT_EQ(c.parse(src.xp), ERR_UNEXPECTED_XML_TAG) << doc;
    }
}

TEST(Coproc, WritesTypeCountAndRequestExactly) {
    // The three request figures are set in both calls, and the flag alone decides whether they
    // appear. The peak speed appears in neither text, although parse() accepts it, so it is lost
    // when a generic record is written and read back.
    COPROC c;
    strcpy(c.type, "FPGA");
    c.count = 2;
    c.peak_flops = 1e9;  // not written
    c.req_secs = 1.5;
    c.req_instances = 2;
    c.estimated_delay = 3;
    EXPECT_EQ(written_text([&](MIOFILE& out) { c.write_xml(out, false); }),
              "<coproc>\n   <type>FPGA</type>\n   <count>2</count>\n</coproc>\n");
    EXPECT_EQ(written_text([&](MIOFILE& out) { c.write_xml(out, true); }),
              "<coproc>\n   <type>FPGA</type>\n   <count>2</count>\n"
              "   <req_secs>1.500000</req_secs>\n"
              "   <req_instances>2.000000</req_instances>\n"
              "   <estimated_delay>3.000000</estimated_delay>\n"
              "</coproc>\n");
}

TEST(CoprocReq, ReadsTypeAndCount) {
    // A requirement may ask for a part of a device, hence a count of 0.5 and a floating-point
    // field.
    XmlSource src("<coproc><type>NVIDIA</type><count>0.5</count></coproc>");
    ASSERT_TRUE(src.open("coproc"));
    COPROC_REQ r;
    ASSERT_EQ(r.parse(src.xp), 0);
    EXPECT_STREQ(r.type, "NVIDIA");
    EXPECT_DOUBLE_EQ(r.count, 0.5);
    // r still holds "NVIDIA" from the first reading. The failure shows that a type left over from
    // earlier does not count as one read now.
    XmlSource empty("<coproc><count>1</count></coproc>");
    ASSERT_TRUE(empty.open("coproc"));
    EXPECT_EQ(r.parse(empty.xp), ERR_UNEXPECTED_XML_TAG);
}

TEST(PciInfo, ReadsAndWrites) {
    XmlSource src("<pci_info><bus_id>3</bus_id><device_id>0</device_id><domain_id>1</domain_id></pci_info>");
    ASSERT_TRUE(src.open("pci_info"));
    PCI_INFO p;
    ASSERT_EQ(p.parse(src.xp), 0);
    EXPECT_EQ(written_text([&](MIOFILE& out) { p.write(out); }),
              "<pci_info>\n   <bus_id>3</bus_id>\n   <device_id>0</device_id>\n"
              "   <domain_id>1</domain_id>\n</pci_info>\n");
}

// ---- vendor readers ----

TEST(CoprocNvidia, MissingFiguresAreComputed) {
    // The document gives neither peak speed nor available RAM. The speed comes from the formula
    // (the 2.1 case above, 2.304e12) and the available RAM is taken to be the total.
    XmlSource src("<coproc_cuda><count>1</count><name>GTX</name><clockRate>1500000</clockRate>"
                  "<multiProcessorCount>16</multiProcessorCount><major>2</major><minor>1</minor>"
                  "<totalGlobalMem>1073741824</totalGlobalMem><maxThreadsDim>512 256 64</maxThreadsDim>"
                  "<maxGridSize>65535 7</maxGridSize></coproc_cuda>");
    ASSERT_TRUE(src.open("coproc_cuda"));
    COPROC_NVIDIA g;
    ASSERT_EQ(g.parse(src.xp), 0);
    EXPECT_DOUBLE_EQ(g.peak_flops, 2.304e12);
    EXPECT_DOUBLE_EQ(g.available_ram, 1073741824.0);
    EXPECT_EQ(g.maxThreadsDim[2], 64);
    EXPECT_EQ(g.maxGridSize[0], 65535);
    EXPECT_EQ(g.maxGridSize[1], 7);
    // The document gives two of the three grid sizes; the missing one is 0.
    EXPECT_EQ(g.maxGridSize[2], 0);
    // The type is the fixed vendor name, not the tag: the element is called coproc_cuda.
    EXPECT_STREQ(g.type, "NVIDIA");
    EXPECT_DOUBLE_EQ(g.estimated_delay, -1);
}

TEST(CoprocNvidia, PciInfosStoredInOrderAndOpenclErrorReturned) {
    // The text breaks off inside the OpenCL block. The error of that inner reader becomes the
    // result of the whole reading, while the fields read before it stay in the record; a caller
    // that must not use half a record has to clear it.
    XmlSource src("<coproc_cuda><count>2</count>"
                  "<pci_info><bus_id>4</bus_id></pci_info><pci_info><bus_id>9</bus_id></pci_info>"
                  "<coproc_opencl><name>x</name>");
    ASSERT_TRUE(src.open("coproc_cuda"));
    COPROC_NVIDIA g;
    EXPECT_EQ(g.parse(src.xp), ERR_UNEXPECTED_XML_TAG);
    EXPECT_EQ(g.pci_infos[0].bus_id, 4);
    EXPECT_EQ(g.pci_infos[1].bus_id, 9);
}

TEST(CoprocAti, CalVersionNumberAndComputedFigures) {
    XmlSource src("<coproc_ati><count>1</count><name>HD</name><CALVersion>1.4.1720</CALVersion>"
                  "<numberOfSIMD>20</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
                  "<engineClock>850</engineClock><localRAM>512</localRAM>"
                  "<doublePrecision>7</doublePrecision><atirt_detected/></coproc_ati>");
    ASSERT_TRUE(src.open("coproc_ati"));
    COPROC_ATI a;
    ASSERT_EQ(a.parse(src.xp), 0);
    // The version number is major x 10000000 + minor x 10000 + release: 1.4.1720 gives 10000000 +
    // 40000 + 1720.
    EXPECT_EQ(a.version_num, 10041720);
    EXPECT_DOUBLE_EQ(a.peak_flops, 5.44e12);
    // localRAM is in megabytes and available_ram in bytes: 512 x 1048576 = 536870912.
    EXPECT_DOUBLE_EQ(a.available_ram, 512.0 * 1048576);
    // The element is read as a flag, so the 7 is stored as 1.
    EXPECT_EQ(a.attribs.doublePrecision, 1);
    EXPECT_TRUE(a.atirt_detected);
    EXPECT_FALSE(a.amdrt_detected);
}

// Available RAM is missing, so the OpenCL memory size stands in for it. The block has no compute
// units or clock, which leaves the default speed of 4.5e10. The number 102 is derived from the
// version text during reading, not read from an element.
TEST(CoprocIntel, AvailableRamFromOpencl) {
    XmlSource src("<coproc_intel_gpu><count>1</count><name>HD 4000</name><version>9.17</version>"
                  "<have_opencl>1</have_opencl><coproc_opencl><global_mem_size>2147483648</global_mem_size>"
                  "<opencl_device_version>OpenCL 1.2 </opencl_device_version></coproc_opencl>"
                  "</coproc_intel_gpu>");
    ASSERT_TRUE(src.open("coproc_intel_gpu"));
    COPROC_INTEL i;
    ASSERT_EQ(i.parse(src.xp), 0);
    EXPECT_DOUBLE_EQ(i.available_ram, 2147483648.0);
    EXPECT_DOUBLE_EQ(i.peak_flops, 4.5e10);
    EXPECT_EQ(i.opencl_prop.opencl_device_version_int, 102);
    EXPECT_STREQ(i.version, "9.17");
}

TEST(CoprocIntel, WritesExactText) {
    COPROC_INTEL i;
    i.count = 1;
    strcpy(i.name, "HD");
    i.available_ram = 1024;
    i.peak_flops = 2e9;
    strcpy(i.version, "1.0");
    // No OpenCL block follows, since have_opencl is false. Floating-point figures are written with
    // six decimals, whole numbers or not.
    EXPECT_EQ(written_text([&](MIOFILE& out) { i.write_xml(out, false); }),
              "<coproc_intel_gpu>\n   <count>1</count>\n   <name>HD</name>\n"
              "   <available_ram>1024.000000</available_ram>\n   <have_opencl>0</have_opencl>\n"
              "   <peak_flops>2000000000.000000</peak_flops>\n   <version>1.0</version>\n"
              "</coproc_intel_gpu>\n");
}

TEST(OpenclDeviceProp, WritesExactTextWithAndWithoutUsage) {
    OPENCL_DEVICE_PROP p;
    p.clear();
    strcpy(p.name, "dev");
    p.vendor_id = 4098;
    // A flag: the 5 must come out as 1.
    p.available = 5;
    // 8589934592, beyond 32 bits, so a narrower type or print format on the way would show up in
    // the text.
    p.global_mem_size = 1ULL << 33;
    p.max_compute_units = 8;
    p.is_used = OPENCL_USAGE_USED;
    p.device_num = 1;
    // The end tag is left off on purpose: the usage elements go between this common part and the
    // end tag.
    const std::string body =
        "   <coproc_opencl>\n"
        "      <name>dev</name>\n"
        "      <vendor></vendor>\n"
        "      <vendor_id>4098</vendor_id>\n"
        "      <available>1</available>\n"
        "      <half_fp_config>0</half_fp_config>\n"
        "      <single_fp_config>0</single_fp_config>\n"
        "      <double_fp_config>0</double_fp_config>\n"
        "      <endian_little>0</endian_little>\n"
        "      <execution_capabilities>0</execution_capabilities>\n"
        "      <extensions></extensions>\n"
        "      <global_mem_size>8589934592</global_mem_size>\n"
        "      <local_mem_size>0</local_mem_size>\n"
        "      <max_clock_frequency>0</max_clock_frequency>\n"
        "      <max_compute_units>8</max_compute_units>\n"
        "      <opencl_platform_version></opencl_platform_version>\n"
        "      <opencl_device_version></opencl_device_version>\n"
        "      <opencl_driver_version></opencl_driver_version>\n";
    EXPECT_EQ(written_text([&](MIOFILE& out) { p.write_xml(out, "coproc_opencl", false); }),
              body + "   </coproc_opencl>\n");
    EXPECT_EQ(written_text([&](MIOFILE& out) { p.write_xml(out, "coproc_opencl", true); }),
              body +
              "      <is_used>2</is_used>\n"
              "      <device_num>1</device_num>\n"
              "      <peak_flops>0.000000</peak_flops>\n"
              "      <opencl_available_ram>0.000000</opencl_available_ram>\n"
              "      <opencl_device_index>0</opencl_device_index>\n"
              "   </coproc_opencl>\n");
}

TEST(OpenclCpuProp, PlatformVendorIsRequired) {
    // The inner block is complete, and its name is stored; the reading fails at the end because no
    // platform vendor was given.
    XmlSource src("<opencl_cpu_prop><opencl_cpu_info><name>cpu</name></opencl_cpu_info></opencl_cpu_prop>");
    ASSERT_TRUE(src.open("opencl_cpu_prop"));
    OPENCL_CPU_PROP p;
    EXPECT_EQ(p.parse(src.xp), ERR_UNEXPECTED_XML_TAG);
    EXPECT_STREQ(p.opencl_prop.name, "cpu");
}

// ---- the list ----

TEST(Coprocs, ConstructionHoldsTheCpuOnly) {
    // The vendor members exist from the start, with their type set and a count of 0, but they take
    // no entry in the list until they are added.
    COPROCS cps;
    EXPECT_EQ(cps.resource_count, 1);
    EXPECT_STREQ(cps.entries[0].type, "CPU");
    EXPECT_STREQ(cps.nvidia.type, "NVIDIA");
    EXPECT_EQ(cps.nvidia.count, 0);
    EXPECT_TRUE(cps.entries[3].instance_may_show[63]);
}

TEST(Coprocs, AddRefusesDuplicatesAndAFullList) {
    COPROCS cps;
    COPROC c;
    // Starts at 1 because the CPU holds entry 0, which leaves room for MAX_RSC - 1 others. The
    // same c is changed and added again, so the list has to keep copies.
    for (int i = 1; i < MAX_RSC; i++) {
        snprintf(c.type, sizeof(c.type), "kind%d", i);
        ASSERT_EQ(cps.add(c), 0) << i;
    }
    EXPECT_EQ(cps.resource_count, MAX_RSC);
    strcpy(c.type, "another");
    EXPECT_EQ(cps.add(c), ERR_BUFFER_OVERFLOW);
    // A repeated type is named as such in a full list too.
    strcpy(c.type, "kind3");
    EXPECT_EQ(cps.add(c), ERR_DUPLICATE_COPROC_TYPE);
    COPROCS fresh;
    strcpy(c.type, "kind1");
    ASSERT_EQ(fresh.add(c), 0);
    EXPECT_EQ(fresh.add(c), ERR_DUPLICATE_COPROC_TYPE);
    EXPECT_EQ(fresh.resource_count, 2);
}

TEST(Coprocs, VendorElementListedOnceAndWrittenBackOnce) {
    XmlSource src("<coprocs><coproc_cuda><count>2</count><name>GTX</name>"
                  "<peak_flops>1e12</peak_flops></coproc_cuda></coprocs>");
    ASSERT_TRUE(src.open("coprocs"));
    COPROCS cps;
    ASSERT_EQ(cps.parse(src.xp), 0);
    EXPECT_EQ(cps.resource_count, 2);
    EXPECT_STREQ(cps.entries[1].type, "NVIDIA");
    EXPECT_EQ(cps.entries[1].count, 2);
    EXPECT_TRUE(cps.have_nvidia());
    std::string text = written_text([&](MIOFILE& out) { cps.write_xml(out, false); });
    // First and last position are equal when the tag occurs once, but also when it is absent (npos
    // both times); the next check rules that out.
    EXPECT_EQ(text.find("<coproc_cuda>"), text.rfind("<coproc_cuda>"));
    EXPECT_NE(text.find("<coproc_cuda>"), std::string::npos);
    // The GPU has an entry in the list too, and that entry must not be written a second time as a
    // generic element.
    EXPECT_EQ(text.find("<coproc>"), std::string::npos);
    EXPECT_EQ(text.substr(0, 15), "    <coprocs>\n<");
}

TEST(Coprocs, BadGenericElementIsReportedAndDropped) {
    // The first element has no type. It is reported on stderr and skipped, the reading as a whole
    // still succeeds, and FPGA takes entry 1, so no gap is left.
    XmlSource src("<coprocs><coproc><count>1</count></coproc><coproc><type>FPGA</type></coproc></coprocs>");
    ASSERT_TRUE(src.open("coprocs"));
    COPROCS cps;
    testing::internal::CaptureStderr();
    ASSERT_EQ(cps.parse(src.xp), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to parse <coproc>: -112\n");
    EXPECT_EQ(cps.resource_count, 2);
    EXPECT_STREQ(cps.entries[1].type, "FPGA");
}

TEST(Coprocs, BadVendorElementIsClearedAndReadingGoesOn) {
    XmlSource src("<coprocs><coproc_ati><count>1</count><coproc_opencl></coproc_ati></coprocs>"
                  "<coproc_intel_gpu><count>1</count></coproc_intel_gpu>");
    ASSERT_TRUE(src.open("coprocs"));
    COPROCS cps;
    // The ATI element swallows everything looking for /coproc_opencl.
    EXPECT_EQ(cps.parse(src.xp), ERR_UNEXPECTED_XML_TAG);
    // The count of 1 had been read before the failure; 0 shows that the record was cleared. The
    // Intel element was swallowed as well, so the CPU stays alone in the list.
    EXPECT_EQ(cps.ati.count, 0);
    EXPECT_EQ(cps.resource_count, 1);
}

TEST(Coprocs, AFullListStoresNoMoreThanEight) {
    std::string doc = "<coprocs>";
    // The CPU and k0 to k6 fill the eight entries. k7 to k9 and the GPU are dropped, and parse()
    // still returns 0, so a full list is not an error to the caller.
    for (int i = 0; i < 10; i++) doc += "<coproc><type>k" + std::to_string(i) + "</type></coproc>";
    doc += "<coproc_cuda><count>1</count></coproc_cuda></coprocs>";
    XmlSource src(doc);
    ASSERT_TRUE(src.open("coprocs"));
    COPROCS cps;
    ASSERT_EQ(cps.parse(src.xp), 0);
    EXPECT_EQ(cps.resource_count, MAX_RSC);
    EXPECT_STREQ(cps.entries[7].type, "k6");
    // The vendor that found no room is not half present.
    EXPECT_FALSE(cps.have_nvidia());
}

TEST(Coprocs, RepeatedVendorElementTakesTheLastValue) {
    XmlSource src("<coprocs><coproc_cuda><count>1</count></coproc_cuda>"
                  "<coproc_cuda><count>3</count></coproc_cuda></coprocs>");
    ASSERT_TRUE(src.open("coprocs"));
    COPROCS cps;
    ASSERT_EQ(cps.parse(src.xp), 0);
    EXPECT_EQ(cps.resource_count, 2);
    // The vendor member and its entry in the list are two copies; a repeated element has to update
    // both.
    EXPECT_EQ(cps.nvidia.count, 3);
    EXPECT_EQ(cps.entries[1].count, 3);
}

TEST(Coprocs, TwoVendorsWithOpenclRoundTrip) {
    COPROCS cps;
    cps.nvidia.fake(0x1a2b03, 2147483648.0, 1073741824.0, 2);
    cps.nvidia.pci_infos[1].bus_id = 5;
    strcpy(cps.nvidia.opencl_prop.name, "GTX Fake");
    cps.nvidia.opencl_prop.max_compute_units = 14;
    cps.add(cps.nvidia);
    cps.ati.fake(536870912.0, 268435456.0, 1);
    cps.ati.have_opencl = true;
    strcpy(cps.ati.opencl_prop.opencl_device_version, "OpenCL 1.2 AMD-APP (1445.5)");
    cps.ati.amdrt_detected = true;
    cps.add(cps.ati);
    std::string text = written_text([&](MIOFILE& out) { cps.write_xml(out, false); });

    XmlSource src(text);
    ASSERT_TRUE(src.open("coprocs"));
    COPROCS back;
    ASSERT_EQ(back.parse(src.xp), 0);
    EXPECT_EQ(back.resource_count, 3);
    EXPECT_EQ(back.nvidia.count, 2);
    EXPECT_STREQ(back.nvidia.name, "Fake NVIDIA GPU");
    EXPECT_EQ(back.nvidia.drvVersion, 0x1a2b03);
    EXPECT_DOUBLE_EQ(back.nvidia.peak_flops, cps.nvidia.peak_flops);
    EXPECT_DOUBLE_EQ(back.nvidia.available_ram, 1073741824.0);
    EXPECT_EQ(back.nvidia.maxGridSize[2], 10);
    EXPECT_EQ(back.nvidia.pci_infos[1].bus_id, 5);
    EXPECT_STREQ(back.nvidia.opencl_prop.name, "GTX Fake");
    EXPECT_EQ(back.nvidia.opencl_prop.max_compute_units, 14u);
    // The written text has no element for this number nor for the driver revision checked below.
    // The reader derives both again from the version text, for example 1445.5 to 144550.
    EXPECT_EQ(back.nvidia.opencl_prop.opencl_device_version_int, 317);
    EXPECT_EQ(back.ati.count, 1);
    // fake() takes bytes and this field holds megabytes: 536870912 / 1048576 = 512.
    EXPECT_EQ(back.ati.attribs.localRAM, 512);
    EXPECT_EQ(back.ati.attribs.engineClock, 50u);
    EXPECT_STREQ(back.ati.CALVersion, "1.4.3");
    EXPECT_EQ(back.ati.version_num, 10040003);
    EXPECT_TRUE(back.ati.amdrt_detected);
    EXPECT_EQ(back.ati.opencl_prop.opencl_driver_revision, 144550);
    // The request figures are not part of the host's description.
    EXPECT_DOUBLE_EQ(back.nvidia.estimated_delay, -1);
}

// ---- descriptions and summary ----

TEST(CoprocDescriptions, NvidiaAtiAndOpencl) {
    char out[512];
    COPROC_NVIDIA g;
    // The driver version has one byte per part: 0x05, 0x0a, 0x03 read as 5.10.3. The speed is
    // 1.25e9 Hz x 14 x 8 x 3 = 4.2e11, shown as 420 GFLOPS.
    g.fake(0x050a03, 1073741824.0, 536870912.0, 1);
    g.description(out, sizeof(out));
    EXPECT_STREQ(out, "Fake NVIDIA GPU (driver version 5.10.3, CUDA version 5.0, compute capability 1.2, "
                      "1024MB, 512MB available, 420 GFLOPS peak)");
    // A version of 0 means not known and is put into words instead of being printed as 0.
    g.drvVersion = 0;
    g.cudaVersion = 0;
    g.description(out, sizeof(out));
    EXPECT_NE(strstr(out, "(driver version unknown, CUDA version unknown,"), nullptr);

    COPROC_ATI a;
    a.fake(268435456.0, 134217728.0, 1);
    a.description(out, sizeof(out));
    EXPECT_STREQ(out, "foobar (CAL version 1.4.3, 256MB, 128MB available, 256 GFLOPS peak)");

    OPENCL_DEVICE_PROP p;
    p.clear();
    strcpy(p.name, "Tahiti");
    strcpy(p.opencl_driver_version, "1.4");
    // The blank at the end of the version text is dropped in the description, as the expected
    // "OpenCL 1.2," shows.
    strcpy(p.opencl_device_version, "OpenCL 1.2 ");
    p.global_mem_size = 2147483648ULL;
    p.opencl_available_ram = 1073741824.0;
    p.peak_flops = 3e12;
    p.device_num = 0;
    struct { int used; const char* prefix; } modes[] = {
        {OPENCL_USAGE_USED, "OpenCL: ATI 0: "},
        {OPENCL_USAGE_IGNORED_BY_CONFIG, "OpenCL: ATI 0 (ignored by config): "},
        {OPENCL_USAGE_NOT_USED, "OpenCL: ATI 0 (not used): "},
    };
    for (const auto& m : modes) {
        p.is_used = m.used;
        p.description(out, sizeof(out), "ATI");
        EXPECT_EQ(std::string(out), std::string(m.prefix) +
                  "Tahiti (driver version 1.4, device version OpenCL 1.2, 2048MB, 1024MB available, 3000 GFLOPS peak)");
    }

    OPENCL_CPU_PROP cpu;
    cpu.clear();
    strcpy(cpu.platform_vendor, "Vendor X");
    strcpy(cpu.opencl_prop.name, "Core");
    strcpy(cpu.opencl_prop.opencl_driver_version, "2.1");
    strcpy(cpu.opencl_prop.opencl_device_version, "OpenCL 2.0 ");
    cpu.description(out, sizeof(out));
    EXPECT_STREQ(out, "OpenCL CPU: Core (OpenCL driver vendor: Vendor X, driver version 2.1, device version OpenCL 2.0)");
}

TEST(CoprocDescriptions, BoundedByTheCallersLength) {
    char out[16];
    memset(out, 'x', sizeof(out));
    COPROC_NVIDIA g;
    g.fake(1, 1e9, 1e9, 1);
    g.description(out, 10);
    // The length includes the terminator: 10 allows nine characters. The byte at index 10 still
    // holds its 'x', so nothing was written past the limit.
    EXPECT_EQ(strlen(out), 9u);
    EXPECT_EQ(out[10], 'x');
    COPROCS cps;
    // The device is not added to the list; the summary works from the vendor member itself.
    cps.nvidia.fake(1, 1e9, 1e9, 1);
    cps.summary_string(out, 12);
    EXPECT_EQ(strlen(out), 11u);
    EXPECT_EQ(out[12], 'x');
    OPENCL_DEVICE_PROP p;
    p.clear();
    p.description(out, 5, "NVIDIA");
    EXPECT_STREQ(out, "Open");
}

// A GPU, six generic entries (the list is full), then the GPU's element
// again: the repeat replaces its entry and the GPU stays in both writers.
TEST(Coprocs, RepeatedVendorElementInAFullListKeepsTheGpu) {
    std::string doc = "<coprocs><coproc_cuda><count>1</count><name>G1</name></coproc_cuda>";
    // Six and not seven: with the CPU and the GPU they make exactly eight, so the second GPU
    // element meets a full list in which it already has its place.
    for (int i = 0; i < 6; i++) doc += "<coproc><type>k" + std::to_string(i) + "</type></coproc>";
    doc += "<coproc_cuda><count>2</count><name>G2</name></coproc_cuda></coprocs>";
    XmlSource src(doc);
    ASSERT_TRUE(src.open("coprocs"));
    COPROCS cps;
    ASSERT_EQ(cps.parse(src.xp), 0);
    EXPECT_EQ(cps.resource_count, MAX_RSC);
    EXPECT_TRUE(cps.have_nvidia());
    EXPECT_EQ(cps.nvidia.count, 2);
    EXPECT_STREQ(cps.entries[1].type, "NVIDIA");
    EXPECT_EQ(cps.entries[1].count, 2);
    std::string text = written_text([&](MIOFILE& out) { cps.write_xml(out, false); });
    EXPECT_NE(text.find("<name>G2</name>"), std::string::npos) << text;
    char summary[512];
    cps.summary_string(summary, sizeof summary);
    EXPECT_EQ(std::string(summary).find("[CUDA|G2|2|"), 0u) << summary;
}

// Figures far beyond int's range are clamped, never cast undefined.
TEST(CoprocSummary, HugeFiguresAreClamped) {
    COPROCS cps;
    // 1e30 bytes are about 9.5e23 MB, far above int's maximum of 2147483647.
    cps.nvidia.fake(1234, 1e30, 1e9, 1);
    // Just below 2^64 (about 1.845e19), so the size still fits an unsigned 64-bit integer; the
    // overflow comes with its megabytes, about 1.7e13, in an int.
    cps.intel_gpu.fake(1.8e19, 1e8, 1);
    char out[512];
    cps.summary_string(out, sizeof(out));
    EXPECT_NE(std::string(out).find("|2147483647MB|"), std::string::npos) << out;
    // The value an out-of-range conversion to int commonly yields on x86.
    EXPECT_EQ(std::string(out).find("-2147483648"), std::string::npos) << out;
    EXPECT_NE(std::string(out).find("[INTEL|foobar|1|2147483647MB|"), std::string::npos) << out;
    COPROC_ATI ati;
    ati.fake(1e30, 1e8, 1);
    EXPECT_EQ(ati.attribs.localRAM, 2147483647);
}

TEST(CoprocSummary, AllThreeVendors) {
    COPROCS cps;
    cps.summary_string(nullptr, 0);  // no buffer: nothing written, no crash
    char out[512];
    cps.summary_string(out, sizeof(out));
    // Vendors with a count of 0 are left out, so a host without GPUs gets an empty string.
    EXPECT_STREQ(out, "");
    cps.nvidia.fake(1234, 1073741824.0, 1e9, 2);
    cps.ati.fake(536870912.0, 1e8, 1);
    cps.intel_gpu.fake(268435456.0, 1e8, 1);
    cps.summary_string(out, sizeof(out));
    // One bracket per vendor, in this fixed order: name, count, RAM in MB, driver or CAL version,
    // and the OpenCL version number, which is 0 for the ATI and Intel fakes.
    EXPECT_STREQ(out, "[CUDA|Fake NVIDIA GPU|2|1024MB|1234|317][CAL|foobar|1|512MB|1.4.3|0]"
                      "[INTEL|foobar|1|256MB|1.4.3|0]");
}

TEST(CoprocFake, DevicesForTests) {
    COPROC_NVIDIA g;
    g.fake(0, 1e9, 5e8, 3);
    EXPECT_EQ(g.count, 3);
    EXPECT_EQ(g.device_nums[2], 2);
    EXPECT_DOUBLE_EQ(g.peak_flops, 1250000.0 * 1000 * 14 * 8 * 3);
    EXPECT_TRUE(g.have_cuda);
    EXPECT_TRUE(g.have_opencl);
    COPROC_ATI a;
    a.fake(1e9, 5e8, 2);
    // 1e9 / 1048576 is 953.67, and the fraction is cut off, not rounded.
    EXPECT_EQ(a.attribs.localRAM, 953);
    EXPECT_DOUBLE_EQ(a.peak_flops, 32.0 * 32 * 50 * 5 * 1e6);
    COPROC_INTEL i;
    i.fake(1e9, 5e8, 1);
    // The default for an Intel device without compute units and clock.
    EXPECT_DOUBLE_EQ(i.peak_flops, 4.5e10);
    EXPECT_EQ(i.opencl_prop.global_mem_size, 1000000000ULL);
    EXPECT_STREQ(i.type, "intel_gpu");
}

}  // namespace
