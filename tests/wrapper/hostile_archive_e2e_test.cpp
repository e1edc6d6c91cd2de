// Hostile input archives, end to end through the wrapper binary: members
// that would land outside the slot, broken archives and compression bombs
// are refused with the "nubra_unzip() error" line and exit status 1 before
// any task runs, and nothing of them stays in the slot or lands outside it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "zip/lying_archive.h"
#include "zip_kit.h"

namespace {

using hostile::JAIL;
using hostile::OUTCOME;
using ziptest::ARCHIVE;

// The files a case may leave in the slot: those it was given.
// What the slot may hold after a refused archive: what was given, and the
// wrapper's log with the refusal in it.
const std::set<std::string> GIVEN = {"job.xml", "t.sh", "in.zip", "stderr.txt"};

std::set<std::string> slot_entries(const JAIL& j) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(j.slot, ec)) names.insert(e.path().filename().string());
    return names;
}

const size_t MB = 1024 * 1024;
// Files the wrapper may write while a case runs; a bomb that is not
// stopped meets this limit and ends the wrapper by SIGXFSZ.
const rlim_t FILE_SIZE_LIMIT = 16 * MB;

struct ARCHIVE_CASE {
    const char* what;
    std::function<bool(ARCHIVE&, const JAIL&)> build;
    std::function<void(const JAIL&)> after;  // may change the written archive
    int status;                              // the kit's status in the line
    const char* member = nullptr;            // the refused member the next line names
};

bool good_first(ARCHIVE& a) { return a.add("good.txt", "harmless"); }

const ARCHIVE_CASE CASES[] = {
    {"a member climbing out with ../",
     [](ARCHIVE& a, const JAIL&) { return good_first(a) && a.add("../escape.txt", "x"); }, nullptr,
     KIT_UNZIP_UNSAFE_MEMBER, "../escape.txt"},
    {"an absolute member naming a file beside the slot",
     [](ARCHIVE& a, const JAIL& j) { return good_first(a) && a.add(j.root + "/escape.txt", "x"); }, nullptr,
     KIT_UNZIP_UNSAFE_MEMBER},
    {"a link out of the slot, then a file through it",
     [](ARCHIVE& a, const JAIL&) {
         return good_first(a) && a.add_link("ln", "..") && a.add("ln/escape.txt", "x");
     },
     nullptr, KIT_UNZIP_UNSAFE_MEMBER, "ln"},
    {"a member name of 300 bytes",
     [](ARCHIVE& a, const JAIL&) { return good_first(a) && a.add(std::string(300, 'n'), "x"); }, nullptr,
     KIT_UNZIP_NAME_TOO_LONG},
    {"a member with a wrong CRC",
     [](ARCHIVE& a, const JAIL&) { return good_first(a) && a.add_bad_crc("bad.txt", "data"); }, nullptr,
     KIT_UNZIP_BAD_ARCHIVE},
    {"a truncated archive",
     [](ARCHIVE& a, const JAIL&) { return good_first(a) && a.add("second.txt", std::string(5000, 's')); },
     [](const JAIL& j) {
         std::string bytes = j.read("in.zip");
         j.write("in.zip", bytes.substr(0, bytes.size() / 2));
     },
     KIT_UNZIP_BAD_ARCHIVE},
    {"bytes that are no archive",
     [](ARCHIVE&, const JAIL&) { return true; },
     [](const JAIL& j) { j.write("in.zip", "PK\x03\x04" + std::string(3000, '\xff')); }, KIT_UNZIP_BAD_ARCHIVE},
    {"a compression bomb: 1 KB claimed, 64 MB inside",
     [](ARCHIVE& a, const JAIL&) { return good_first(a) && a.add_lying_size("bomb.bin", 64 * MB, 1024); },
     nullptr, KIT_UNZIP_BAD_ARCHIVE},
    {"a member claiming 1 PB, more than the disk holds",
     [](ARCHIVE& a, const JAIL&) {
         return good_first(a) && a.add_lying_size("huge.bin", 1024, 1ULL << 50);
     },
     nullptr, KIT_UNZIP_WRITE_FAILED},
    {"a member claiming 1 MB more than it holds",
     [](ARCHIVE& a, const JAIL&) { return good_first(a) && a.add_lying_size("short.bin", 1024, 1024 * 1024); },
     nullptr, KIT_UNZIP_BAD_ARCHIVE},
};

class HostileArchiveEndToEnd : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileArchiveEndToEnd, RefusedBeforeTheFirstTask) {
    const ARCHIVE_CASE& c = CASES[GetParam()];
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    {
        ARCHIVE a(j.path("in.zip"));
        ASSERT_TRUE(c.build(a, j)) << c.what;
        ASSERT_TRUE(a.close()) << c.what;
    }
    if (c.after) c.after(j);
    j.script("t.sh", "echo ran > ran.txt");
    j.write("job.xml",
            "<job_desc>\n<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
            "<task><application>t.sh</application></task>\n</job_desc>\n");
    hostile::RUN_OPTIONS run_opts;
    run_opts.max_file_size = FILE_SIZE_LIMIT;
    OUTCOME o = hostile::run(j, run_opts, 120);
    std::string where = std::string(c.what) + "\n" + hostile::tail(o.log);
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, 1) << where;
    EXPECT_TRUE(hostile::contains(o.log, "nubra_unzip() error: " + std::to_string(c.status) + "\n")) << where;
    if (c.member) {
        EXPECT_TRUE(hostile::contains(o.log, "; member \"" + std::string(c.member) + "\"\n")) << where;
    }
    std::set<std::string> left = slot_entries(j);
    for (const std::string& name : left) EXPECT_TRUE(GIVEN.count(name)) << "left in the slot: " << name << "\n" << where;
    EXPECT_TRUE(j.exists("in.zip")) << "a refused archive is kept\n" << where;
    EXPECT_TRUE(hostile::contains(j.read("stderr.txt"), "nubra_unzip() error: ")) << where;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileArchiveEndToEnd,
                         ::testing::Range<size_t>(0, sizeof(CASES) / sizeof(CASES[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return hostile::case_name(CASES[info.param].what);
                         });

}  // namespace
