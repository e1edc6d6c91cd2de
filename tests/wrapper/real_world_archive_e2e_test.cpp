// Unusual but valid input archives, made the way real projects make them
// (Info-ZIP's zip, Python's zipfile), end to end through the wrapper
// binary: each job runs to its end and the archive's files are where the
// archive says; one holding a link out of the slot is refused whole. And an
// archive failure after the runtime has started ends
// like any other failure, with the slot's lock file released.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "zip/test_support.h"

namespace {

using hostile::JAIL;
using hostile::OUTCOME;

// Five folders of 55-byte names: 288 bytes below the slot, more than one
// name component may hold but well inside the system's path limit.
std::string deep_path() {
    std::string path;
    for (char c = '1'; c <= '5'; c++) path += "d" + std::string(54, c) + "/";
    return path + "file.txt";
}

std::string link_target(const JAIL& j, const std::string& name) {
    char target[4096] = {0};
    ssize_t n = readlink(j.path(name).c_str(), target, sizeof(target) - 1);
    return n > 0 ? std::string(target, (size_t)n) : "";
}

// Writes the archive with Python's zipfile as a host that is not Unix
// writes it (system 0, MS-DOS/Windows): "\" separates the names.
const char* NON_UNIX_WRITER =
    "import sys, zipfile\n"
    "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
    "    for name, data in (('dir\\\\', ''), ('dir\\\\file.txt', 'from windows'),\n"
    "                       ('a\\\\b\\\\c.txt', 'nested')):\n"
    "        info = zipfile.ZipInfo(name, (2024, 3, 1, 12, 0, 0))\n"
    "        info.create_system = 0\n"
    "        info.external_attr = 0x10 if name.endswith('\\\\') else 0x20\n"
    "        z.writestr(info, data)\n";

struct VALID_CASE {
    const char* what;
    const char* tool;  // the command the case needs
    // Builds the archive at `archive` from files made in the scratch `src`.
    std::function<bool(const std::string& src, const std::string& archive)> build;
    // Checks the slot after the run; "" when all is where it should be.
    std::function<std::string(const JAIL&)> check;
    // A link out of the slot: the archive is refused, naming this member.
    const char* refused_member = nullptr;
};

bool run_in(const std::string& dir, const std::vector<std::string>& args) {
    return ziptest::run_command(args, dir) == 0;
}

const VALID_CASE CASES[] = {
    {"a member path of 288 bytes", "zip",
     [](const std::string& src, const std::string& archive) {
         std::string path = deep_path();
         return run_in(src, {"mkdir", "-p", path.substr(0, path.rfind('/'))}) &&
                ziptest::write_file(src + "/" + path, "deep") && run_in(src, {"zip", "-rq", archive, "d" + std::string(54, '1')});
     },
     [](const JAIL& j) { return j.read(deep_path()) == "deep" ? "" : "the deep file is missing"; }},
    {"a link to a file of the slot", "zip",
     [](const std::string& src, const std::string& archive) {
         return symlink("data.txt", (src + "/current").c_str()) == 0 &&
                ziptest::write_file(src + "/data.txt", "data") &&
                run_in(src, {"zip", "-yq", archive, "current", "data.txt"});
     },
     [](const JAIL& j) {
         if (link_target(j, "current") != "data.txt") return std::string("current is not the stored link");
         return std::string(j.read("current") == "data" ? "" : "current does not reach data.txt");
     }},
    // Links out of the slot, as real tools store them: the archive is not
    // unpacked at all (the wrapper would otherwise plant, for the job, a way
    // to a file of the host), and the job ends as for a corrupt archive.
    {"a link to an absolute path outside the slot", "zip",
     [](const std::string& src, const std::string& archive) {
         return symlink("/usr/bin/python3", (src + "/python").c_str()) == 0 &&
                ziptest::write_file(src + "/data.txt", "data") &&
                run_in(src, {"zip", "-yq", archive, "python", "data.txt"});
     },
     nullptr, "python"},
    {"a link climbing out of the slot with dot dot", "zip",
     [](const std::string& src, const std::string& archive) {
         return symlink("../project/file", (src + "/proj").c_str()) == 0 &&
                run_in(src, {"zip", "-yq", archive, "proj"});
     },
     nullptr, "proj"},
    {"backslash names from a host that is not Unix", "python3",
     [](const std::string& src, const std::string& archive) {
         return run_in(src, {"python3", "-c", NON_UNIX_WRITER, archive});
     },
     [](const JAIL& j) {
         if (j.read("dir/file.txt") != "from windows") return std::string("dir/file.txt is missing");
         if (j.read("a/b/c.txt") != "nested") return std::string("a/b/c.txt is missing");
         if (j.exists("dir\\file.txt")) return std::string("a backslash name was written");
         return std::string();
     }},
};

// Builds in.zip in the slot with build (from files it makes in a scratch
// directory) and runs a one-task job that unpacks it; false when the
// archive could not be made.
bool run_job_unpacking(const JAIL& j, const std::function<bool(const std::string&, const std::string&)>& build,
                       OUTCOME& o) {
    test_support::TempDir src("/tmp");
    if (!src.ok() || !build(src.path(), j.path("in.zip"))) return false;
    j.script("t.sh", "echo ran > ran.txt");
    j.write("job.xml",
            "<job_desc>\n<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
            "<task><application>t.sh</application></task>\n</job_desc>\n");
    o = hostile::run(j, hostile::RUN_OPTIONS(), 120);
    return true;
}

class RealWorldArchiveEndToEnd : public ::testing::TestWithParam<size_t> {};

TEST_P(RealWorldArchiveEndToEnd, TheJobRunsWithTheFilesInPlace) {
    const VALID_CASE& c = CASES[GetParam()];
    ASSERT_TRUE(ziptest::have_command(c.tool)) << c.tool << " is needed to make the archive";
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    OUTCOME o;
    ASSERT_TRUE(run_job_unpacking(j, c.build, o)) << c.what;
    std::string where = std::string(c.what) + "\n" + hostile::tail(o.log);
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    if (c.refused_member) {
        EXPECT_EQ(o.exit_code, 1) << where;
        EXPECT_TRUE(hostile::contains(o.log, "leaves the slot; member \"" + std::string(c.refused_member) + "\"\n"))
            << where;
        EXPECT_FALSE(j.exists(c.refused_member)) << where;
        EXPECT_FALSE(j.exists("ran.txt")) << where;
        EXPECT_TRUE(j.exists("in.zip")) << "a refused archive is kept\n" << where;
        return;
    }
    EXPECT_EQ(o.exit_code, 0) << where;
    EXPECT_EQ(j.read("ran.txt"), "ran\n") << where;
    EXPECT_FALSE(j.exists("in.zip")) << "an unpacked archive is deleted\n" << where;
    EXPECT_EQ(c.check(j), "") << where;
}

INSTANTIATE_TEST_SUITE_P(Cases, RealWorldArchiveEndToEnd,
                         ::testing::Range<size_t>(0, sizeof(CASES) / sizeof(CASES[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return hostile::case_name(CASES[info.param].what);
                         });

// The output archive cannot be built (a directory holds its temporary
// name): status 1 as before, and no lock file is left for the next start.
TEST(ArchiveFailureAfterStart, EndsThroughTheRuntimesExit) {
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    ASSERT_EQ(0, mkdir(j.path("temp.zip").c_str(), 0755));
    j.script("t.sh", "echo out > result.txt");
    j.write("job.xml",
            "<job_desc>\n<task><application>t.sh</application></task>\n"
            "<zip_output><zipfilename>out.zip</zipfilename><filename>^result</filename></zip_output>\n"
            "</job_desc>\n");
    OUTCOME o = hostile::run(j, hostile::RUN_OPTIONS(), 60);
    std::string where = hostile::tail(o.log);
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, 1) << where;
    EXPECT_TRUE(hostile::contains(o.log, "nubra_zip() failed: ")) << where;
    EXPECT_TRUE(hostile::contains(o.log, "wrapper (")) << "the runtime had started\n" << where;
    EXPECT_FALSE(j.exists("nubra_lockfile")) << where;
    EXPECT_FALSE(j.exists("nubra_finish_called")) << where;
}

}  // namespace
