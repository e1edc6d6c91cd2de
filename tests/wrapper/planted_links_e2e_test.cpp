// Links that a task (or an earlier run's task) leaves at the names of the
// files the wrapper makes in the slot, end to end through the wrapper
// binary: every one is replaced by a file of the wrapper's own, nothing is
// written where a link points, and the job ends as it would without them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_support.h"

namespace {

using hostile::JAIL;
using hostile::OUTCOME;

// Made before the wrapper starts: the log, the lock, the first listing.
const char* const PLANTED_BEFORE[] = {"stderr.txt", "nubra_lockfile", "initial_file_list_temp"};
// Made by the task while it runs, before the wrapper writes them: the
// checkpoint's and the archive's temporary names, the trickle-up file and
// the finish marker.
const char* const PLANTED_BY_TASK[] = {"wrapper_checkpoint_temp.txt", "temp.zip", "trickle_up.xml",
                                       "nubra_finish_called"};

bool is_link(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode);
}

TEST(PlantedLinks, NothingIsWrittenThroughThem) {
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    // Dangling links into the root's tmp/, which the jail reports as
    // written outside the slot as soon as anything lands there.
    for (const char* name : PLANTED_BEFORE) {
        ASSERT_EQ(symlink((j.tmp + "/" + name).c_str(), j.path(name).c_str()), 0) << name;
    }
    std::string plant;
    for (const char* name : PLANTED_BY_TASK) {
        plant += std::string("ln -sf ") + j.tmp + "/" + name + " " + name + "; ";
    }
    // Plants the links, then checkpoints once the wrapper has had a look
    // at the checkpoint file, and leaves an output for the archive.
    j.script("t.sh", "touch ck; " + plant + "sleep 1.5; touch ck; sleep 1.5; echo r > result.dat");
    j.write("job.xml",
            "<job_desc>\n<task><application>t.sh</application>"
            "<checkpoint_filename>ck</checkpoint_filename></task>\n"
            "<zip_output><zipfilename>out.zip</zipfilename><filename>result\\.dat</filename></zip_output>\n"
            "</job_desc>\n");
    hostile::RUN_OPTIONS run_opts;
    run_opts.args = {"--trickle", "1"};
    OUTCOME o = hostile::run(j, run_opts, 60);
    std::string where = hostile::tail(o.log);
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, 0) << where;
    EXPECT_TRUE(hostile::contains(o.log, "output archive out.zip holds")) << where;
    EXPECT_TRUE(hostile::contains(o.log, "wrapper (")) << "start-up line in the log\n" << where;
    // The files the wrapper made stand at their names as its own.
    for (const char* name : {"stderr.txt", "wrapper_checkpoint.txt", "initial_file_list", "out.zip",
                             "nubra_finish_called"}) {
        EXPECT_TRUE(j.exists(name) && !is_link(j.path(name))) << name << "\n" << where;
    }
    EXPECT_NE(j.read("wrapper_checkpoint.txt").find("1 "), std::string::npos) << where;
}

}  // namespace
