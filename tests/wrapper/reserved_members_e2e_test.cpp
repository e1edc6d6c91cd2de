// Input archives whose members would replace the wrapper's or the client's
// files in the slot, or plant a link out of it, end to end through the
// wrapper binary, for a confined and an unconfined job: the archive is not
// unpacked at all, one line names it and the member, the job ends as for a
// corrupt archive (exit status 1) and no task runs.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "hostile_support.h"
#include "zip/lying_archive.h"
#include "zip_kit.h"

namespace {

using hostile::JAIL;
using hostile::OUTCOME;
using ziptest::ARCHIVE;

// One member to plant in the input archive. The text in what also becomes part of the test name,
// so it must differ from row to row.
struct RESERVED_CASE {
    const char* what;
    const char* member;
    const char* link_target;  // null: a file member
};

// Most rows use a name that the wrapper, the client or this job's own output needs. The last one
// has an ordinary name, so only its link target, an absolute path outside the slot, can get it
// refused.
const RESERVED_CASE CASES[] = {
    {"job file", "job.xml", nullptr},
    {"init data", "init_data.xml", nullptr},
    {"lock file", "nubra_lockfile", nullptr},
    {"log", "stderr.txt", nullptr},
    {"message block as a link to the client", "nubra_mmap_file", "../client_state.xml"},
    {"checkpoint", "wrapper_checkpoint.txt", nullptr},
    {"output archive", "out.zip", nullptr},
    {"link to a file of the volunteer", "key.txt", "/etc/passwd"},
};

// The two jobs differ only in <isolate/>. Their task creates the file "ran", which therefore shows
// whether a task was started.
const char* const JOB_XML_PLAIN =
    "<job_desc>\n<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
    "<task><application>t.sh</application></task>\n"
    "<zip_output><zipfilename>out.zip</zipfilename><filename>ran</filename></zip_output>\n</job_desc>\n";
const char* const JOB_XML_CONFINED =
    "<job_desc>\n<isolate/>\n<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
    "<task><application>t.sh</application></task>\n"
    "<zip_output><zipfilename>out.zip</zipfilename><filename>ran</filename></zip_output>\n</job_desc>\n";

// The parameter is an index into CASES and whether the job is confined.
class ReservedMembers : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(ReservedMembers, ArchiveIsNotUnpackedAndTheJobEndsAsForACorruptOne) {
    const RESERVED_CASE& c = CASES[std::get<0>(GetParam())];
    bool confined = std::get<1>(GetParam());
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    {
        // The inner scope ends the archive object's life before the wrapper opens the file.
        ARCHIVE a(j.path("in.zip"));
        // The harmless member goes in first: an unpacker that checked members one at a time would
        // already have written good.txt when it met the refused one.
        ASSERT_TRUE(a.add("good.txt", "harmless"));
        // The file content is itself a job description, so a planted job.xml would differ from the
        // real one and show up in the comparison below.
        ASSERT_TRUE(c.link_target ? a.add_link(c.member, c.link_target)
                                  : a.add(c.member, "<job_desc><task><application>/bin/sh</application>"
                                                    "</task></job_desc>\n"));
        ASSERT_TRUE(a.close());
    }
    // Kept for the end of the test, where job.xml must still hold exactly this text.
    const std::string job = confined ? JOB_XML_CONFINED : JOB_XML_PLAIN;
    j.script("t.sh", "echo ran > ran");
    j.write("job.xml", job);
    OUTCOME o = hostile::run(j, hostile::RUN_OPTIONS(), 60);
    std::string where = std::string(c.what) + (confined ? " (confined)\n" : "\n") + hostile::tail(o.log);
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, 1) << where;
    // The newline after the code keeps a longer number that begins with the same digits from
    // passing.
    EXPECT_TRUE(hostile::contains(o.log, "nubra_unzip() error: " + std::to_string(KIT_UNZIP_UNSAFE_MEMBER) + "\n"))
        << where;
    EXPECT_TRUE(hostile::contains(o.log, "input archive in.zip not unpacked: ")) << where;
    // Together with the check before it, this asks for both the archive and the member to be
    // named; the closing quote and newline rule out a longer member name.
    EXPECT_TRUE(hostile::contains(o.log, "; member \"" + std::string(c.member) + "\"\n")) << where;
    EXPECT_FALSE(j.exists("good.txt")) << "nothing of the archive is unpacked\n" << where;
    EXPECT_FALSE(j.exists("ran")) << "no task runs\n" << where;
    // In the "job file" row this is the direct proof that the member did not replace the job; in
    // the others it shows that the refusal leaves the file alone.
    EXPECT_EQ(j.read("job.xml"), job) << where;
    EXPECT_TRUE(j.exists("in.zip")) << "a refused archive is kept\n" << where;
}

// Each row runs confined and unconfined, 8 x 2 = 16 tests. The range comes from the size of CASES,
// so a new row is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, ReservedMembers,
                         ::testing::Combine(::testing::Range<size_t>(0, sizeof(CASES) / sizeof(CASES[0])),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, bool>>& info) {
                             // The suffix keeps the two runs of one row apart, since gtest
                             // requires unique names within a suite.
                             return hostile::case_name(CASES[std::get<0>(info.param)].what) +
                                    (std::get<1>(info.param) ? "Confined" : "Unconfined");
                         });

}  // namespace
