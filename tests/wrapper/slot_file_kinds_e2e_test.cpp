// Slot files that are not regular files, end to end through the wrapper
// binary: a task (or anything else on the host) may leave a FIFO, a
// directory or a dangling link under a name the wrapper reads or writes.
// None of them may stop the wrapper: while the task runs on it reports once
// a second and obeys quit; at start it goes on as if the file were absent,
// or fails with the file's own message where the file is required.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client_support.h"
#include "hostile_support.h"

namespace {

using client_support::CLIENT;
using hostile::JAIL;
using hostile::OUTCOME;

enum class KIND { FIFO, DIRECTORY, DANGLING_LINK };

// Puts an entry of the kind under name in the slot, replacing what is there.
// The dangling link points into a directory that does not exist, so that
// nothing can be created through it.
bool replace_with(const JAIL& j, const std::string& name, KIND kind) {
    std::string path = j.path(name);
    unlink(path.c_str());
    switch (kind) {
    case KIND::FIFO: return mkfifo(path.c_str(), 0644) == 0;
    case KIND::DIRECTORY: return mkdir(path.c_str(), 0755) == 0;
    case KIND::DANGLING_LINK: return symlink("no_such_dir/target", path.c_str()) == 0;
    }
    return false;
}

struct KIND_CASE {
    const char* what;
    KIND kind;
};

const KIND_CASE KINDS[] = {
    {"a FIFO", KIND::FIFO},
    {"a directory", KIND::DIRECTORY},
    {"a dangling link", KIND::DANGLING_LINK},
};

// Read at start: the wrapper's checkpoint. Replaced while the task runs:
// its progress file, the trickle-up file and the checkpoint's temporary
// name (the task checkpoints every second, so it is written at every tick).
const char* const REPLACED_WHILE_RUNNING[] = {"progress.txt", "trickle_up.xml", "wrapper_checkpoint_temp.txt"};

// Records its id, then checkpoints (touches ckpt.txt) until "go" appears.
const char* TASK_BODY =
    "echo $$ > task.pid; "
    "n=0; while [ ! -e go ] && [ $n -lt 600 ]; do touch ckpt.txt; sleep 0.2; n=$((n+1)); done";

class SlotFileKinds : public ::testing::TestWithParam<size_t> {};

TEST_P(SlotFileKinds, WrapperReportsOnAndObeysQuit) {
    const KIND_CASE& c = KINDS[GetParam()];
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    CLIENT client(j.slot);
    ASSERT_NE(client.block, nullptr);
    ASSERT_TRUE(replace_with(j, "wrapper_checkpoint.txt", c.kind));
    j.script("t.sh", TASK_BODY);
    j.write("job.xml",
            "<job_desc>\n<task><application>t.sh</application>"
            "<fraction_done_filename>progress.txt</fraction_done_filename>"
            "<checkpoint_filename>ckpt.txt</checkpoint_filename></task>\n</job_desc>\n");
    hostile::RUN_OPTIONS run_opts;
    run_opts.args = {"--trickle", "1"};
    hostile::STARTED started = hostile::start(j, run_opts);

    bool task_started = test_support::wait_for([&] { return !j.read("task.pid").empty(); }, 20);
    if (task_started) {
        for (const char* name : REPLACED_WHILE_RUNNING) EXPECT_TRUE(replace_with(j, name, c.kind)) << name;
    }
    // Once a second: five reports within twelve seconds, so that most of
    // them come after the wrapper has met the replaced files.
    client.take_status();
    int reports = 0;
    bool reporting = task_started && test_support::wait_for(
                                         [&] {
                                             if (!client.take_status().empty()) reports++;
                                             return reports >= 5;
                                         },
                                         12);
    bool quit_sent = client.send_control("<quit/>");
    OUTCOME o = hostile::finish(j, started, 120);
    std::string where = std::string(c.what) + "\n" + hostile::tail(o.log);
    EXPECT_TRUE(task_started) << where;
    EXPECT_TRUE(reporting) << reports << " reports\n" << where;
    EXPECT_TRUE(quit_sent) << where;
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, 0) << where;
}

INSTANTIATE_TEST_SUITE_P(Kinds, SlotFileKinds, ::testing::Range<size_t>(0, sizeof(KINDS) / sizeof(KINDS[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return hostile::case_name(KINDS[info.param].what);
                         });

// The client may hand the init data as a link to a file it keeps elsewhere:
// the link is followed and the job runs under the client's control.
TEST(InitDataLink, IsFollowedToTheClientsFile) {
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    CLIENT client(j.slot);
    ASSERT_NE(client.block, nullptr);
    ASSERT_EQ(mkdir(j.path("client").c_str(), 0755), 0);
    ASSERT_EQ(rename(j.path("init_data.xml").c_str(), j.path("client/init_data.xml").c_str()), 0);
    ASSERT_EQ(symlink("client/init_data.xml", j.path("init_data.xml").c_str()), 0);
    j.script("t.sh", "n=0; while [ ! -e go ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done; echo done > done.txt");
    j.write("job.xml", "<job_desc>\n<task><application>t.sh</application></task>\n</job_desc>\n");
    hostile::STARTED started = hostile::start(j, hostile::RUN_OPTIONS());
    bool reported = test_support::wait_for([&] { return !client.take_status().empty(); }, 15);
    bool quit_sent = reported && client.send_control("<quit/>");
    OUTCOME o = hostile::finish(j, started, 60);
    std::string where = hostile::tail(o.log);
    EXPECT_TRUE(reported) << where;
    EXPECT_TRUE(quit_sent) << where;
    EXPECT_FALSE(hostile::contains(o.log, "standalone")) << where;
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, 0) << where;
    EXPECT_FALSE(j.exists("done.txt")) << where;  // ended by the quit, not by itself
}

// Project preferences whose end tag follows a long line of text: the init
// data is read whole and the job runs under the client's control.
TEST(InitDataLongPreferenceLine, KeepsTheJobUnderControl) {
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    CLIENT client(j.slot);
    ASSERT_NE(client.block, nullptr);
    j.write("init_data.xml", "<app_init_data>\n<project_preferences>\n" + std::string(240, 'p') +
                                 "</project_preferences>\n<shm_key>-1</shm_key>\n<client_pid>" +
                                 std::to_string(getpid()) + "</client_pid>\n</app_init_data>\n");
    j.script("t.sh", "n=0; while [ ! -e go ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done; echo done > done.txt");
    j.write("job.xml", "<job_desc>\n<task><application>t.sh</application></task>\n</job_desc>\n");
    hostile::STARTED started = hostile::start(j, hostile::RUN_OPTIONS());
    bool reported = test_support::wait_for([&] { return !client.take_status().empty(); }, 15);
    bool quit_sent = reported && client.send_control("<quit/>");
    OUTCOME o = hostile::finish(j, started, 60);
    std::string where = hostile::tail(o.log);
    EXPECT_TRUE(reported) << where;
    EXPECT_TRUE(quit_sent) << where;
    EXPECT_FALSE(hostile::contains(o.log, "standalone")) << where;
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, 0) << where;
    EXPECT_FALSE(j.exists("done.txt")) << where;
}

// Files read before the task runs, each found as a FIFO nobody writes.
struct START_CASE {
    const char* what;
    const char* name;     // the FIFO in the slot
    const char* job_body;  // inside job_desc
    int exit_code;
    const char* log_part;  // a line the run must log ("" for none)
};

const START_CASE START_CASES[] = {
    {"the job file", "job.xml", "", -108 & 0xff, "can't open job file"},
    {"the init data: the job runs standalone", "init_data.xml",
     "<task><application>t.sh</application></task>\n", 0, "running in standalone mode"},
    {"an input archive's name", "in.zip",
     "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
     "<task><application>t.sh</application></task>\n",
     1, "nubra_unzip() error: "},
    {"the log: the job runs without it", "stderr.txt", "<task><application>t.sh</application></task>\n", 0,
     ""},
};

class StartFileFifo : public ::testing::TestWithParam<size_t> {};

TEST_P(StartFileFifo, IsTakenForAnUnreadableFile) {
    const START_CASE& c = START_CASES[GetParam()];
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    j.script("t.sh", "echo ran > ran.txt");
    j.write("job.xml", std::string("<job_desc>\n") + c.job_body + "</job_desc>\n");
    ASSERT_TRUE(replace_with(j, c.name, KIND::FIFO));
    OUTCOME o = hostile::run(j, hostile::RUN_OPTIONS(), 60);
    std::string where = std::string(c.what) + "\n" + hostile::tail(o.log);
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, c.exit_code) << where;
    EXPECT_TRUE(hostile::contains(o.log, c.log_part)) << where;
    EXPECT_EQ(j.exists("ran.txt"), c.exit_code == 0) << where;
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFileFifo,
                         ::testing::Range<size_t>(0, sizeof(START_CASES) / sizeof(START_CASES[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return hostile::case_name(START_CASES[info.param].what);
                         });

}  // namespace
