// Host description: reading (full and benchmarks only), writing with its
// options, clearing, and the stand-alone benchmark block.
#include "host_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "lib/record_xml.h"

namespace {

// Feeds a document string through an XmlSource, opens the host_info element, and hands the live
// parser to HOST_INFO::parse, whose code comes back unchanged; -1 means the element could not be
// opened and parse never ran. The reading tests below go through here with a fresh object, so a
// value they find was set by the parser or is the object's starting value. The writing tests
// capture text from HOST_INFO::write and compare it or parse it back, and the benchmark tests run
// against a temporary file the fixture owns.
int parse_host(const std::string& doc, HOST_INFO& h, bool benchmarks_only = false) {
    XmlSource src(doc);
    if (!src.open("host_info")) return -1;
    return h.parse(src.xp, benchmarks_only);
}

// Shared by the full and the benchmarks-only read, so the two can be compared on identical input.
// It mixes in values that change on the way in: an escaped ampersand, upper-case features and a
// negative speed. Changing an element here affects both tests.
const char* const kHostDoc =
    "<host_info>\n"
    "    <timezone>3600</timezone>\n"
    "    <domain_name>box.lan</domain_name>\n"
    "    <ip_addr>10.0.0.2</ip_addr>\n"
    "    <host_cpid>abc123</host_cpid>\n"
    "    <p_ncpus>8</p_ncpus>\n"
    "    <p_vendor>GenuineIntel</p_vendor>\n"
    "    <p_model>Core &amp; More</p_model>\n"
    "    <p_features>FPU SSE2 AVX</p_features>\n"
    "    <p_fpops>-5e9</p_fpops>\n"
    "    <p_iops>7e9</p_iops>\n"
    "    <p_membw>1e9</p_membw>\n"
    "    <p_calculated>1700000000</p_calculated>\n"
    "    <p_vm_extensions_disabled>1</p_vm_extensions_disabled>\n"
    "    <m_nbytes>8e9</m_nbytes>\n"
    "    <os_name>Linux</os_name>\n"
    "    <os_version>6.1</os_version>\n"
    "    <product_name>Laptop</product_name>\n"
    "    <mac_address>00:11:22:33:44:55</mac_address>\n"
    "    <virtualbox_version>7.0.10</virtualbox_version>\n"
    "    <coprocs><coproc_cuda><count>1</count></coproc_cuda></coprocs>\n"
    "</host_info>\n";

// Text is transformed as well as copied: the entity in p_model is decoded to a plain ampersand and
// p_features is folded to lower case. The coproc_cuda element ends up in coprocs.nvidia.
TEST(HostInfoParse, FullRead) {
    HOST_INFO h;
    ASSERT_EQ(parse_host(kHostDoc, h), 0);
    EXPECT_EQ(h.timezone, 3600);
    EXPECT_STREQ(h.domain_name, "box.lan");
    EXPECT_STREQ(h.ip_addr, "10.0.0.2");
    EXPECT_STREQ(h.host_cpid, "abc123");
    EXPECT_EQ(h.p_ncpus, 8);
    EXPECT_STREQ(h.p_model, "Core & More");
    EXPECT_STREQ(h.p_features, "fpu sse2 avx");
    EXPECT_DOUBLE_EQ(h.p_fpops, 5e9);  // a negative speed is taken by its magnitude
    EXPECT_DOUBLE_EQ(h.p_iops, 7e9);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_DOUBLE_EQ(h.m_nbytes, 8e9);
    EXPECT_STREQ(h.os_version, "6.1");
    EXPECT_STREQ(h.virtualbox_version, "7.0.10");
    EXPECT_STREQ(h.product_name, "");   // never read from XML
    EXPECT_STREQ(h.mac_address, "");
    EXPECT_EQ(h.coprocs.nvidia.count, 1);
}

// The flag filters which elements are stored, not whether the document is read to its end, so the
// result is still 0. The host_cpid and the VM extensions flag are kept along with the figures,
// while p_ncpus is skipped despite its prefix.
TEST(HostInfoParse, BenchmarksOnlyTakesTheFiguresAndIgnoresTheRest) {
    HOST_INFO h;
    ASSERT_EQ(parse_host(kHostDoc, h, true), 0);
    EXPECT_DOUBLE_EQ(h.p_fpops, 5e9);
    EXPECT_DOUBLE_EQ(h.p_iops, 7e9);
    EXPECT_DOUBLE_EQ(h.p_membw, 1e9);
    EXPECT_DOUBLE_EQ(h.p_calculated, 1700000000);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
    EXPECT_STREQ(h.host_cpid, "abc123");
    EXPECT_EQ(h.timezone, 0);
    EXPECT_STREQ(h.os_name, "");
    EXPECT_EQ(h.p_ncpus, 0);
    EXPECT_EQ(h.coprocs.nvidia.count, 0);
    // A fresh object already has one resource, so 1 here means that no coprocessor was added.
    EXPECT_EQ(h.coprocs.resource_count, 1);
}

// The closing tag is missing. Fields are stored as their elements are met and are not rolled back,
// so a caller that gets an error holds a partly filled object.
TEST(HostInfoParse, InputEndingEarlyFailsAndKeepsWhatWasRead) {
    HOST_INFO h;
    EXPECT_EQ(parse_host("<host_info><p_ncpus>4</p_ncpus>", h), ERR_UNEXPECTED_XML_TAG);
    EXPECT_EQ(h.p_ncpus, 4);
}

// The vendor is pasted in unescaped, so pass only text that is already valid XML.
std::string cpu_prop(const char* vendor) {
    return std::string("<opencl_cpu_prop><platform_vendor>") + vendor +
           "</platform_vendor><opencl_cpu_info><name>cpu</name></opencl_cpu_info></opencl_cpu_prop>";
}

TEST(HostInfoParse, AtMostFourOpenclCpuPlatformsAndFailedOnesNotCounted) {
    std::string doc = "<host_info>" + cpu_prop("a") +
                      "<opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info></opencl_cpu_prop>" +
                      cpu_prop("b") + cpu_prop("c") + cpu_prop("d") +
                      "<opencl_cpu_prop><platform_vendor>e</platform_vendor>"
                      "<os_name>inside</os_name></opencl_cpu_prop>"
                      "<os_name>Linux</os_name></host_info>";
    HOST_INFO h;
    ASSERT_EQ(parse_host(doc, h), 0);
    // Element a takes slot 0 and raises the count to 1. The element with no vendor and an empty
    // info block leaves it at 1, so b lands in slot 1, c in 2 and d in 3. The count is then 4 and
    // e finds no room, which does not make the parse fail.
    EXPECT_EQ(h.opencl_cpu_prop_count, 4);
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "a");
    EXPECT_STREQ(h.opencl_cpu_prop[1].platform_vendor, "b");  // the failed one's slot reused
    EXPECT_STREQ(h.opencl_cpu_prop[3].platform_vendor, "d");
    EXPECT_STREQ(h.os_name, "Linux");  // the fifth element's contents were skipped whole
}

// Clearing resets the OpenCL count but not the slots behind it, so the old vendor text survives
// and only entries below the count are meaningful. The last argument of fake is the device count,
// 2 here, and add raises resource_count from 1 to 2; both outlive the clear.
TEST(HostInfo, ClearLeavesCoprocessorsInPlace) {
    HOST_INFO h;
    h.coprocs.nvidia.fake(1, 1e9, 1e9, 2);
    h.coprocs.add(h.coprocs.nvidia);
    strcpy(h.os_name, "Linux");
    h.opencl_cpu_prop_count = 2;
    strcpy(h.opencl_cpu_prop[0].platform_vendor, "v");
    h.clear_host_info();
    EXPECT_STREQ(h.os_name, "");
    EXPECT_EQ(h.opencl_cpu_prop_count, 0);
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "v");
    EXPECT_EQ(h.coprocs.nvidia.count, 2);
    EXPECT_EQ(h.coprocs.resource_count, 2);
}

// With both options off, the domain name and the faked GPU are set but must not show up. Empty
// p_features and os_version still get their elements, whereas the empty product name, MAC address
// and VirtualBox version get none. Of the markup characters used, & and < are escaped and > is
// left as it is. The whole text is compared, so adding or reordering a field in write breaks this
// test.
TEST(HostInfoWrite, ExactTextWithoutOptions) {
    HOST_INFO h;
    h.timezone = -3600;
    strcpy(h.domain_name, "secret.lan");
    strcpy(h.host_cpid, "id");
    h.p_ncpus = 2;
    strcpy(h.p_vendor, "A&B");
    strcpy(h.p_model, "m<1>");
    h.p_fpops = 1.5;
    strcpy(h.os_name, "Linux");
    h.coprocs.nvidia.fake(1, 1e9, 1e9, 1);
    EXPECT_EQ(written_text([&](MIOFILE& out) { h.write(out, false, false); }),
              "<host_info>\n"
              "    <timezone>-3600</timezone>\n"
              "    <host_cpid>id</host_cpid>\n"
              "    <p_ncpus>2</p_ncpus>\n"
              "    <p_vendor>A&amp;B</p_vendor>\n"
              "    <p_model>m&lt;1></p_model>\n"
              "    <p_features></p_features>\n"
              "    <p_fpops>1.500000</p_fpops>\n"
              "    <p_iops>0.000000</p_iops>\n"
              "    <p_membw>0.000000</p_membw>\n"
              "    <p_calculated>0.000000</p_calculated>\n"
              "    <p_vm_extensions_disabled>0</p_vm_extensions_disabled>\n"
              "    <m_nbytes>0.000000</m_nbytes>\n"
              "    <m_cache>0.000000</m_cache>\n"
              "    <m_swap>0.000000</m_swap>\n"
              "    <d_total>0.000000</d_total>\n"
              "    <d_free>0.000000</d_free>\n"
              "    <os_name>Linux</os_name>\n"
              "    <os_version></os_version>\n"
              "</host_info>\n");
}

TEST(HostInfoWrite, OptionalLinesAndOptions) {
    HOST_INFO h;
    strcpy(h.domain_name, "box.lan");
    strcpy(h.ip_addr, "10.0.0.2");
    strcpy(h.product_name, "P&Q");
    strcpy(h.mac_address, "aa:bb");
    strcpy(h.virtualbox_version, "7<");
    // The GPU is never passed to add, yet its block is expected in the output.
    h.coprocs.intel_gpu.fake(1e9, 1e9, 1);
    h.opencl_cpu_prop_count = 1;
    strcpy(h.opencl_cpu_prop[0].platform_vendor, "pv");
    std::string text = written_text([&](MIOFILE& out) { h.write(out, true, true); });
    // Each search string spans several lines, so it checks the order and adjacency of those
    // elements, not just their presence.
    EXPECT_NE(text.find("    <timezone>0</timezone>\n    <domain_name>box.lan</domain_name>\n"
                        "    <ip_addr>10.0.0.2</ip_addr>\n    <host_cpid>"), std::string::npos);
    EXPECT_NE(text.find("    <os_version></os_version>\n"
                        "    <product_name>P&amp;Q</product_name>\n"
                        "    <mac_address>aa:bb</mac_address>\n"
                        "    <virtualbox_version>7&lt;</virtualbox_version>\n"
                        "    <coprocs>\n<coproc_intel_gpu>\n"), std::string::npos);
    EXPECT_NE(text.find("    </coprocs>\n<opencl_cpu_prop>\n   <platform_vendor>pv</platform_vendor>\n"),
              std::string::npos);
    // The two closing lines are 19 and 13 characters with their newlines, 32 together. If the
    // expected ending changes, this number must change too; a text shorter than 32 would make the
    // subtraction wrap and substr throw.
    EXPECT_EQ(text.substr(text.size() - 32), "</opencl_cpu_prop>\n</host_info>\n");
}

TEST(HostInfoWrite, RoundTripExceptTheWriteOnlyFields) {
    HOST_INFO h;
    h.timezone = 7200;
    strcpy(h.domain_name, "box");
    strcpy(h.ip_addr, "1.2.3.4");
    strcpy(h.host_cpid, "cp");
    h.p_ncpus = 16;
    strcpy(h.p_vendor, "V & W");
    strcpy(h.p_model, "M <x>");
    // Lower case on purpose, since reading folds the case and upper-case features would not come
    // back equal.
    strcpy(h.p_features, "fpu sse");
    h.p_fpops = 3e9;
    h.p_iops = 4e9;
    h.p_membw = 5e9;
    h.p_calculated = 1.7e9;
    h.m_nbytes = 1.6e10;
    h.m_cache = 8e6;
    h.m_swap = 2e9;
    h.d_total = 5e11;
    h.d_free = 1e11;
    strcpy(h.os_name, "Linux");
    strcpy(h.os_version, "6.1");
    strcpy(h.product_name, "P");
    strcpy(h.virtualbox_version, "7.0");
    std::string text = written_text([&](MIOFILE& out) { h.write(out, true, true); });
    // A second, fresh object, so that whatever matches below can only have come through the text.
    // The vendor and model also show that escaping on write is undone on read.
    HOST_INFO b;
    ASSERT_EQ(parse_host(text, b), 0);
    EXPECT_EQ(b.timezone, 7200);
    EXPECT_STREQ(b.domain_name, "box");
    EXPECT_STREQ(b.ip_addr, "1.2.3.4");
    EXPECT_STREQ(b.host_cpid, "cp");
    EXPECT_EQ(b.p_ncpus, 16);
    EXPECT_STREQ(b.p_vendor, "V & W");
    EXPECT_STREQ(b.p_model, "M <x>");
    EXPECT_STREQ(b.p_features, "fpu sse");
    EXPECT_DOUBLE_EQ(b.p_membw, 5e9);
    EXPECT_DOUBLE_EQ(b.m_cache, 8e6);
    EXPECT_DOUBLE_EQ(b.d_free, 1e11);
    EXPECT_STREQ(b.os_version, "6.1");
    EXPECT_STREQ(b.virtualbox_version, "7.0");
    EXPECT_STREQ(b.product_name, "");  // written, never read
}

// ---- benchmark block ----

class CpuBenchmarks : public ::testing::Test {
protected:
    // The assertion is fatal, so a failed tmpfile skips the test body. TearDown still runs then,
    // which is why it checks for null.
    void SetUp() override { f = tmpfile(); ASSERT_NE(f, nullptr); }
    // The fixture owns the stream. The code under test must leave it open, as the tests go on
    // using it after a write and it is closed here.
    void TearDown() override { if (f) fclose(f); }
    // C requires a repositioning call between writing and reading the same stream; the rewind
    // provides it and puts the parser at the first line.
    void load(const char* text) { fputs(text, f); rewind(f); }
    FILE* f = nullptr;
};

TEST_F(CpuBenchmarks, WrittenBlockReadsBack) {
    HOST_INFO h;
    h.p_fpops = 1.25e9;
    h.p_iops = 2.5e9;
    h.p_membw = 3e9;
    h.p_calculated = 1700000000;
    h.m_cache = 4096;
    h.write_cpu_benchmarks(f);
    rewind(f);
    // Zero-filled and read one byte short, so the text is terminated whatever its length.
    char text[512] = {0};
    fread(text, 1, sizeof(text) - 1, f);
    EXPECT_STREQ(text,
                 "<cpu_benchmarks>\n"
                 "    <p_fpops>1250000000.000000</p_fpops>\n"
                 "    <p_iops>2500000000.000000</p_iops>\n"
                 "    <p_membw>3000000000.000000</p_membw>\n"
                 "    <p_calculated>1700000000.000000</p_calculated>\n"
                 "    <m_cache>4096.000000</m_cache>\n"
                 "</cpu_benchmarks>\n");
    // The fread above left the position at the end of the text, and the parser reads from wherever
    // the stream stands.
    rewind(f);
    HOST_INFO b;
    EXPECT_EQ(b.parse_cpu_benchmarks(f), 0);
    EXPECT_DOUBLE_EQ(b.p_fpops, 1.25e9);
    EXPECT_DOUBLE_EQ(b.p_iops, 2.5e9);
    EXPECT_DOUBLE_EQ(b.p_membw, 3e9);
    EXPECT_DOUBLE_EQ(b.p_calculated, 1700000000);
    EXPECT_DOUBLE_EQ(b.m_cache, 4096);
}

// The first line is dropped unseen, as it normally holds the opening tag, so the 9 is lost and
// p_fpops stays 0. Reading stops at the closing tag, so the later p_iops of 5 is not taken either.
TEST_F(CpuBenchmarks, FirstLineIsAlwaysDiscardedAndBadFiguresLeftAlone) {
    load("<p_fpops>9</p_fpops>\n"
         "<p_iops>inf</p_iops>\n"
         "<p_membw>nan</p_membw>\n"
         "<p_calculated>x</p_calculated><m_cache>12</m_cache>\n"
         "</cpu_benchmarks>\n"
         "<p_iops>5</p_iops>\n");
    HOST_INFO h;
    // Non-zero starting values tell a field that was left alone from one reset to zero: inf and
    // nan must leave 1 and 2 standing.
    h.p_iops = 1;
    h.p_membw = 2;
    EXPECT_EQ(h.parse_cpu_benchmarks(f), 0);
    EXPECT_DOUBLE_EQ(h.p_fpops, 0);
    EXPECT_DOUBLE_EQ(h.p_iops, 1);
    EXPECT_DOUBLE_EQ(h.p_membw, 2);
    EXPECT_DOUBLE_EQ(h.p_calculated, 0);
    EXPECT_DOUBLE_EQ(h.m_cache, 12);  // the search goes on along the line
}

// An empty stream and a null one both return 0, so a zero result does not tell the caller that any
// figures were read.
TEST_F(CpuBenchmarks, EmptyFileIsNoFailure) {
    HOST_INFO h;
    EXPECT_EQ(h.parse_cpu_benchmarks(f), 0);
    EXPECT_EQ(h.parse_cpu_benchmarks(nullptr), 0);
}

}  // namespace
