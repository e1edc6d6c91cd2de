// End to end: what a project admin sees in the first hour with the
// simulator. Failed runs are explained in words; subfolders reach the
// project directory; --nthreads reaches $NTHREADS; the wrapper starts with
// default signal state; a control request waits for a full channel; every
// scripted event is in the timeline.
#include "app_ipc.h"
#include "client_sim.h"
#include "nubra_zip.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using sim_test::read_text;
using sim_test::script;

// Runs small shell-script jobs under the client simulator and checks what comes back: the
// explanations, the outputs, the timeline and files left in the slot. The fixture makes a fresh
// directory and a configuration; a test then writes its scripts and job.xml, adjusts the
// configuration and calls run(), which returns once the job has ended. Scripts and settings
// therefore have to be in place before run(). Where the simulator's own behaviour is in question,
// a fake wrapper script stands in for the real one.
const std::string kBin = NUBRA_BIN_DIR;

class FirstHour : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/nubra_first_hour_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        job_dir_ = dir_ + "/job";
        std::filesystem::create_directories(job_dir_);
        cfg_.job_dir = job_dir_;
        cfg_.work_dir = dir_ + "/run";
        cfg_.wrapper_path = kBin + "/nubra_wrapper";
        cfg_.timeout = 60;
    }
    void TearDown() override {
        // With an error code remove_all reports failure instead of throwing, and the code is
        // ignored: a directory that cannot be removed does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void write_job(const std::string& body) { sim_test::write_job(job_dir_, body); }
    SimResult run() { return sim_test::run_to_end(cfg_); }
    static std::string explained(const SimResult& r) {
        std::string s;
        for (const std::string& x : r.explanations) s += x + "\n";
        return s;
    }
    std::string dir_, job_dir_;
    SimConfig cfg_;
};

struct FailureCase {
    // Becomes part of the test's name, so it must be unique among the cases and hold only letters,
    // digits or underscores.
    const char* name;
    const char* program;     // the body of t.sh; "@" for a file that is no program
    // XML placed inside the task element, after multi_process; empty for a plain task.
    const char* task_extra;
    // Entries of the form "seconds:action", such as "1:abort", in the syntax parse_sim_action
    // reads.
    std::vector<std::string> actions;
    // Matched as a substring of the joined explanations, so a case can leave out text that varies,
    // as Abort does by stopping before the time.
    const char* says;
};

class ExplainedFailure : public FirstHour, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExplainedFailure, SaysWhatHappenedToTheTask) {
    const FailureCase& c = GetParam();
    if (std::string(c.program) == "@") {
        // script() would put a valid "#!/bin/sh" first, so the file is written directly. It exists
        // and is executable, which leaves the missing interpreter as the reason the start fails.
        std::ofstream(job_dir_ + "/t.sh") << "#!/no/such/interpreter\n";
        chmod((job_dir_ + "/t.sh").c_str(), 0755);
    } else {
        script(job_dir_ + "/t.sh", c.program);
    }
    write_job("<task><application>t.sh</application><multi_process/>" + std::string(c.task_extra) +
              "</task>\n");
    for (const std::string& a : c.actions) {
        SimAction act;
        ASSERT_TRUE(parse_sim_action(a, act)) << a;
        cfg_.actions.push_back(act);
    }
    SimResult r = run();
    EXPECT_NE(explained(r).find(c.says), std::string::npos) << explained(r) << r.meaning;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExplainedFailure,
    ::testing::Values(
        FailureCase{"ExitCode", "exit 3", "", {}, "task 1 (t.sh) failed: exit code 3"},
        FailureCase{"Signal", "kill -SEGV $$", "", {}, "task 1 (t.sh) failed: killed by signal 11 (SIGSEGV)"},
        FailureCase{"ExecFailed", "@", "", {},
                    "task 1 (t.sh) failed: could not start: its interpreter /no/such/interpreter, named in its "
                    "first line, does not exist"},
        FailureCase{"TimeLimit", "exec sleep 30", "<time_limit>1</time_limit>", {},
                    "task 1 (t.sh) reached its time limit of 1 s"},
        FailureCase{"Abort", "exec sleep 30", "", {"1:abort"}, "aborted: the abort request reached the job at"}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.name); });

// What the input archive unpacks is no output of the job's; a file the
// task writes is.
TEST_F(FirstHour, OutputsLeaveOutWhatTheInputArchiveUnpacked) {
    // The archive's sources lie outside the job directory, so in.zip is the only way they come
    // with the job.
    test_support::TempDir scratch;
    ASSERT_TRUE(scratch.ok());
    std::ofstream(scratch / "settings.txt") << "x=1\n";
    std::ofstream(scratch / "table.dat") << "1 2\n";
    std::vector<std::string> members = {scratch / "settings.txt", scratch / "table.dat"};
    ASSERT_EQ(nubra_zip(ARCHIVE_ZIP, job_dir_ + "/in.zip", &members), 0);
    script(job_dir_ + "/t.sh", "cat settings.txt table.dat > result.txt");
    write_job("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
              "<task><application>t.sh</application><multi_process/></task>\n");
    SimResult r = run();
    // Also proves that the archive was unpacked: without either file cat, and with it the script,
    // would fail, and the output check below would mean little.
    ASSERT_EQ(r.exit_status, 0) << explained(r);
    EXPECT_EQ(r.outputs, std::vector<std::string>{"result.txt"});
}

TEST_F(FirstHour, SubfolderProgramRunsWithNthreadsAsGiven) {
    std::filesystem::create_directories(job_dir_ + "/bin");
    // The shell does not expand a variable name that arrives inside an argument, so the 3 in
    // args.txt shows that $NTHREADS was replaced before the script started.
    script(job_dir_ + "/bin/tool.sh", "echo \"$@\" > args.txt");
    write_job("<task><application>$PROJECT_DIR/bin/tool.sh</application><multi_process/>"
              "<command_line>$NTHREADS</command_line></task>\n");
    cfg_.nthreads = 3;
    SimResult r = run();
    EXPECT_EQ(r.exit_status, 0) << r.meaning << "\n" << explained(r);
    EXPECT_TRUE(r.finish_called);
    EXPECT_EQ(read_text(r.slot_dir + "/args.txt"), "3\n");
    EXPECT_EQ(access((r.project_dir + "/bin/tool.sh").c_str(), X_OK), 0);
    // The closing tag is left out so that a value written with decimals matches too.
    EXPECT_NE(read_text(r.slot_dir + "/init_data.xml").find("<ncpus>3"), std::string::npos);
    EXPECT_TRUE(r.explanations.empty()) << explained(r);
}

// The signal state of the process the simulator starts, in place of the
// wrapper.
TEST_F(FirstHour, WrapperStartsWithDefaultSignalsAndEmptyMask) {
    // Ignored signals and the blocked mask survive fork and exec, so grep, reading its own status,
    // shows what the script was started with.
    script(dir_ + "/fake_wrapper", "grep -E '^Sig(Ign|Blk)' /proc/self/status > signals.txt");
    write_job("");
    cfg_.wrapper_path = dir_ + "/fake_wrapper";
    SimResult r;
    {
        test_support::InheritedSignals inherited;  // the simulator's own
        r = run();
    }
    EXPECT_EQ(read_text(r.slot_dir + "/signals.txt"), test_support::default_signal_lines());
}

TEST_F(FirstHour, ControlRequestWaitsForAFullChannelAndEveryActionIsInTheTimeline) {
    // A "wrapper" that never reads its channels: the first request fills
    // the control channel; the test empties it later, as an application
    // would.
    script(dir_ + "/fake_wrapper", "sleep 4");
    write_job("");
    cfg_.wrapper_path = dir_ + "/fake_wrapper";
    for (const char* a : {"0.2:reread_app_info", "0.5:suspend", "0.7:stop_heartbeat", "0.9:start_heartbeat"}) {
        SimAction act;
        ASSERT_TRUE(parse_sim_action(a, act));
        cfg_.actions.push_back(act);
    }
    std::string taken;
    double emptied_at = -1;
    cfg_.on_tick = [&](ClientSim& sim, double t) {
        // A negative emptied_at means not yet emptied, so the channel is read once. Waiting until
        // 1.5 s leaves the suspend of 0.5 s pending for about a second.
        if (emptied_at >= 0 || t < 1.5) return;
        void* p = nullptr;
        // A failed ASSERT here leaves only the callback: the test is marked failed, but the run
        // goes on and the next tick tries again.
        ASSERT_EQ(attach_shmem_mmap((sim.slot_dir() + "/nubra_mmap_file").c_str(), &p), 0);
        char msg[MSG_CHANNEL_TEXT_SIZE];
        if (static_cast<CHANNEL_BLOCK*>(p)->control_request.get_msg(msg)) taken = msg;
        munmap(p, sizeof(CHANNEL_BLOCK));
        emptied_at = t;
    };
    SimResult r = run();
    EXPECT_EQ(taken, "<reread_app_info/>");
    const SimEvent* suspend = nullptr;
    std::vector<std::string> actions;
    for (const SimEvent& e : r.timeline) {
        // Points into r.timeline, so r must stay alive and unchanged while suspend is used.
        if (e.type == SimEventType::sent && e.text == "<suspend/>") suspend = &e;
        if (e.type == SimEventType::action) actions.push_back(e.text);
    }
    ASSERT_NE(suspend, nullptr) << sim_result_json(r);
    // With the channel emptied at 1.5 s, the suspend must be sent at 1.5 s or later yet keep a
    // request time from 0.5 s up to 1.5 s, which shows that it waited.
    EXPECT_GE(suspend->t, emptied_at);
    EXPECT_GE(suspend->requested, 0.5);
    EXPECT_LT(suspend->requested, emptied_at);
    EXPECT_EQ(actions, (std::vector<std::string>{"reread_app_info", "suspend", "stop_heartbeat", "start_heartbeat"}));
    std::string json = sim_result_json(r);
    EXPECT_NE(json.find("\"type\": \"action\", \"text\": \"stop_heartbeat\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"requested_at\": "), std::string::npos) << json;
}

}  // namespace
