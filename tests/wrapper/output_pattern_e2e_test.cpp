// A whole job whose output pattern makes plain backtracking explode on some
// of the names in its slot: every matching file is in the archive, the rest
// are not, and the job ends normally.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slot_support.h"
#include "zip/test_support.h"

using namespace slot_support;

namespace {

// Names a project could well give its results; the long word before the
// first dot is what makes "(\w+-?)*\.dat" slow to rule out.
const char* const MAKES_OUTPUTS =
    "touch simulationresultsfinal.2024.dat run-a-b-c.dat x.dat "
    "simulationresults_dat.2024.dax notes.txt "
    "averyveryverylongsimulationresultsname.v2.1.dat";

TEST(OutputPatternJob, PathologicalPatternPacksEveryMatchingFile) {
    SLOT slot;
    slot.script("t.sh", MAKES_OUTPUTS);
    slot.write("job.xml",
               "<job_desc>\n<task><application>t.sh</application></task>\n"
               "<zip_output><zipfilename>out.zip</zipfilename>"
               "<filename>(\\w+-?)*\\.dat</filename></zip_output>\n"
               "</job_desc>\n");
    WRAPPER_RUN run = run_wrapper(slot);
    ASSERT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    std::vector<std::string> members = ziptest::member_names(slot.path("out.zip"));
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, std::vector<std::string>({"averyveryverylongsimulationresultsname.v2.1.dat", "run-a-b-c.dat",
                                                 "simulationresultsfinal.2024.dat", "x.dat"}))
        << wrapper_log(slot);
    EXPECT_EQ(wrapper_log(slot).find("REGEXP ERROR"), std::string::npos) << wrapper_log(slot);
}

// Entries that match but that the archive cannot hold (a directory, a FIFO)
// are named as left out, and the archive's line names only what it holds.
TEST(OutputPatternJob, MatchingEntriesThatAreNoFilesAreNamedAsNotArchived) {
    SLOT slot;
    slot.script("t.sh", "echo 1 > result_1; mkdir outdir; mkfifo outpipe");
    slot.write("job.xml",
               "<job_desc>\n<task><application>t.sh</application></task>\n"
               "<zip_output><zipfilename>out.zip</zipfilename>"
               "<filename>^result_</filename><filename>^out(dir|pipe)$</filename></zip_output>\n"
               "</job_desc>\n");
    WRAPPER_RUN run = run_wrapper(slot);
    std::string log = wrapper_log(slot);
    ASSERT_EQ(run.exit_code(), 0) << log;
    EXPECT_EQ(ziptest::member_names(slot.path("out.zip")), std::vector<std::string>({"result_1"})) << log;
    EXPECT_NE(log.find("output archive out.zip holds 1 file: result_1; compressed on 1 thread\n"), std::string::npos) << log;
    EXPECT_NE(log.find("outdir matches but is a directory; not archived\n"), std::string::npos) << log;
    EXPECT_NE(log.find("outpipe matches but is a FIFO; not archived\n"), std::string::npos) << log;
}

}  // namespace
