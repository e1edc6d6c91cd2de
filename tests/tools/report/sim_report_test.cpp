// The client simulator's own pieces: scripted actions, status messages, the
// meaning of exit statuses, and its one-line errors.
#include "client_sim.h"
#include "param_name.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// One argument text and what it should parse to. For a refused text the last three fields are not
// looked at.
struct ActionCase {
    const char* text;
    bool ok;
    double at;
    const char* what;
    const char* arg;
};

class SimActionTest : public ::testing::TestWithParam<ActionCase> {};

TEST_P(SimActionTest, Parses) {
    const ActionCase& c = GetParam();
    SimAction a;
    // A marker value: a refused text must leave the caller's action as it was, which the else
    // branch checks.
    a.what = "unchanged";
    EXPECT_EQ(parse_sim_action(c.text, a), c.ok) << c.text;
    if (c.ok) {
        EXPECT_DOUBLE_EQ(a.at, c.at);
        EXPECT_EQ(a.what, c.what);
        EXPECT_EQ(a.arg, c.arg);
    } else {
        EXPECT_EQ(a.what, "unchanged");
    }
}

// A valid text is a time of 0 or more, a colon and a known action. trickle_down also needs a file
// after a second colon, so the same text without one is refused, as are an empty, negative or
// non-numeric time.
INSTANTIATE_TEST_SUITE_P(
    Table, SimActionTest,
    ::testing::Values(ActionCase{"5:suspend", true, 5, "suspend", ""},
                      ActionCase{"2.5:quit", true, 2.5, "quit", ""},
                      ActionCase{"0:kill", true, 0, "kill", ""},
                      ActionCase{"3:trickle_down:/tmp/msg.xml", true, 3, "trickle_down", "/tmp/msg.xml"},
                      ActionCase{"3:trickle_down", false, 0, "", ""},
                      ActionCase{"x:suspend", false, 0, "", ""},
                      ActionCase{"-1:suspend", false, 0, "", ""},
                      ActionCase{"5:explode", false, 0, "", ""},
                      ActionCase{"suspend", false, 0, "", ""},
                      ActionCase{":suspend", false, 0, "", ""}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.text);
                         });

// Like the timed actions, but with a file name before the colon in place of a time.
struct TriggerCase {
    const char* text;
    bool ok;
    const char* file;
    const char* what;
};

class SimTriggerTest : public ::testing::TestWithParam<TriggerCase> {};

// The path rule looks at whole path steps: "a..b" is an ordinary name and passes, while "..",
// "../x" and "a/../../x" are refused, as is an absolute path.
TEST_P(SimTriggerTest, Parses) {
    const TriggerCase& c = GetParam();
    SimAction a;
    a.what = "unchanged";
    EXPECT_EQ(parse_sim_trigger(c.text, a), c.ok) << c.text;
    if (c.ok) {
        EXPECT_EQ(a.when_file, c.file);
        EXPECT_EQ(a.what, c.what);
    } else {
        // On refusal neither field may change, so a text with a good file but an unknown action
        // must not leave the file name behind.
        EXPECT_EQ(a.what, "unchanged");
        EXPECT_EQ(a.when_file, "");
    }
}

// The file stays a path inside the slot; the action follows the --at rules.
INSTANTIATE_TEST_SUITE_P(
    Table, SimTriggerTest,
    ::testing::Values(TriggerCase{"c.started:kill", true, "c.started", "kill"},
                      TriggerCase{"out/ckpt.dat:quit_restart", true, "out/ckpt.dat", "quit_restart"},
                      TriggerCase{"a..b:suspend", true, "a..b", "suspend"},
                      TriggerCase{"c.started:explode", false, "", ""},
                      TriggerCase{"c.started:trickle_down", false, "", ""},
                      TriggerCase{":kill", false, "", ""},
                      TriggerCase{"kill", false, "", ""},
                      TriggerCase{"/etc/passwd:kill", false, "", ""},
                      TriggerCase{"../x:kill", false, "", ""},
                      TriggerCase{"a/../../x:kill", false, "", ""},
                      TriggerCase{"..:kill", false, "", ""}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.text);
                         });

TEST(StatusMessage, ReadsTheReportForm) {
    const char* msg =
        "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
        "<fraction_done>2.500000e-01</fraction_done>\n";
    // Starts from values the message does not hold, so a field the parser failed to set would show
    // up.
    double cpu = -1, ck = -1, f = -1;
    ASSERT_TRUE(parse_status_message(msg, cpu, ck, f));
    EXPECT_DOUBLE_EQ(cpu, 10);
    EXPECT_DOUBLE_EQ(ck, 5);
    EXPECT_DOUBLE_EQ(f, 0.25);
}

// CPU time alone makes a valid report. A missing fraction comes back as -1, which keeps it apart
// from a true 0, and without CPU time the message is refused.
TEST(StatusMessage, MissingFractionIsMinusOneAndNoCpuIsRefused) {
    double cpu = 0, ck = 0, f = 0;
    ASSERT_TRUE(parse_status_message("<current_cpu_time>2</current_cpu_time>", cpu, ck, f));
    EXPECT_DOUBLE_EQ(f, -1);
    // 7 shows that a refused message does not overwrite the caller's CPU time.
    cpu = 7;
    EXPECT_FALSE(parse_status_message("<fraction_done>0.5</fraction_done>", cpu, ck, f));
    EXPECT_DOUBLE_EQ(cpu, 7);
}

// The parts of a process's end that the description is chosen from, with words it has to contain.
struct ExitCase {
    int status;
    int signal;
    bool finish;
    bool temporary;
    const char* needle;
};

class DescribeExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(DescribeExitTest, SaysWhatHappened) {
    const ExitCase& c = GetParam();
    // The two-line text goes in for every row, and the temporary row expects it joined into one
    // line, "600 Waiting to acquire lock".
    std::string m = describe_exit(c.status, c.signal, c.finish, c.temporary, "600\nWaiting to acquire lock\n");
    EXPECT_NE(m.find(c.needle), std::string::npos) << m;
}

// The first three rows share status 0, so the flags alone have to tell them apart. 148 is error
// -108 cut to eight bits (256 - 108), and the description must turn it back. The last row has a
// signal and a status of -1.
INSTANTIATE_TEST_SUITE_P(
    Table, DescribeExitTest,
    ::testing::Values(ExitCase{0, 0, true, false, "finished"},
                      ExitCase{0, 0, false, true, "600 Waiting to acquire lock"},
                      ExitCase{0, 0, false, false, "quit"},
                      ExitCase{194, 0, false, false, "aborted"},
                      ExitCase{195, 0, false, false, "task failed"},
                      ExitCase{193, 0, false, false, "fatal signal"},
                      ExitCase{1, 0, false, false, "own check"},
                      ExitCase{148, 0, false, false, "-108 (fopen() failed)"},
                      ExitCase{-1, 9, false, false, "signal 9"}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             // Status, signal and both flags go into the name, as the status alone
                             // would not tell the first three rows apart.
                             return test_support::param_name(info.index, p.status, p.signal, p.finish ? "finish" : "", p.temporary ? "temporary" : "");
                         });

// The quotes and the newline in the meaning must come out as JSON escapes, and numbers with six
// decimals: 1.5 is written as 1.500000.
TEST(SimResultJson, EscapesTextsAndListsTheTimeline) {
    SimResult r;
    r.exit_status = 0;
    r.meaning = "say \"hi\"\n";
    SimEvent e;
    e.type = SimEventType::status;
    e.cpu = 1.5;
    e.fraction_done = 0.25;
    r.timeline.push_back(e);
    std::string j = sim_result_json(r);
    EXPECT_NE(j.find("\"meaning\": \"say \\\"hi\\\"\\n\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"cpu_time\": 1.500000"), std::string::npos) << j;
    EXPECT_NE(j.find("\"fraction_done\": 0.250000"), std::string::npos) << j;
}

// Keeps the job, the wrapper and the work directory of each test under one temporary directory, so
// a single removal clears them all.
class SimErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nubra_sim_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    // A job directory with an empty job.xml, run by the named wrapper.
    SimConfig job_config(const std::string& wrapper) {
        // Makes the job directory and job.xml but not the wrapper, only its path. A test that
        // wants one has to write it first or afterwards, and NoWrapper relies on its absence.
        mkdir((dir_ + "/job").c_str(), 0755);
        std::ofstream(dir_ + "/job/job.xml") << "<job_desc></job_desc>\n";
        SimConfig cfg;
        cfg.job_dir = dir_ + "/job";
        cfg.wrapper_path = dir_ + "/" + wrapper;
        cfg.work_dir = dir_ + "/work";
        return cfg;
    }
    void write(const std::string& name, const std::string& text, mode_t mode = 0644) {
        std::ofstream(dir_ + "/" + name) << text;
        // The mode is set after writing because a file made by a stream is not executable, which
        // the wrappers need.
        chmod((dir_ + "/" + name).c_str(), mode);
    }
    std::string dir_;
};

// Errors of prepare are kept in the simulator and must be a single line without a newline.
TEST_F(SimErrorTest, NoSuchJobDirectory) {
    SimConfig cfg;
    cfg.job_dir = dir_ + "/missing";
    ClientSim sim(cfg);
    EXPECT_EQ(sim.prepare(), -1);
    EXPECT_NE(sim.error().find("no such job directory"), std::string::npos) << sim.error();
    EXPECT_EQ(sim.error().find('\n'), std::string::npos);
}

TEST_F(SimErrorTest, NoWrapper) {
    SimConfig cfg = job_config("no_such_wrapper");
    ClientSim sim(cfg);
    EXPECT_EQ(sim.prepare(), -1);
    EXPECT_NE(sim.error().find("no wrapper to start"), std::string::npos) << sim.error();
}

TEST_F(SimErrorTest, WrapperThatCannotBeStarted) {
    // Executable but neither a binary nor a script with a "#!" line, so prepare accepts it and
    // only the start itself fails. That error is returned in the result, not through sim.error().
    write("bad_wrapper", "this is not a program\n", 0755);
    SimConfig cfg = job_config("bad_wrapper");
    ClientSim sim(cfg);
    ASSERT_EQ(sim.prepare(), 0) << sim.error();
    SimResult r;
    EXPECT_EQ(sim.run(r), -1);
    EXPECT_NE(r.error.find("can't start the wrapper"), std::string::npos) << r.error;
}

TEST_F(SimErrorTest, LaysOutSoftLinksIntoTheProjectDirectory) {
    write("wrapper", "#!/bin/sh\nexit 0\n", 0755);
    SimConfig cfg = job_config("wrapper");
    // Added after job_config, which makes the directory, and before prepare, which lays the files
    // out.
    std::ofstream(dir_ + "/job/input.dat") << "data\n";
    ClientSim sim(cfg);
    ASSERT_EQ(sim.prepare(), 0) << sim.error();
    std::ifstream link(sim.slot_dir() + "/input.dat");
    std::string line;
    std::getline(link, line);
    // The slot holds a small text file that names the real one, not a symbolic link, so reading it
    // gives the tag and the path; the data is then read from the project directory.
    EXPECT_EQ(line, "<soft_link>" + sim.project_dir() + "/input.dat</soft_link>");
    std::ifstream real(sim.project_dir() + "/input.dat");
    std::getline(real, line);
    EXPECT_EQ(line, "data");
    struct stat st;
    ASSERT_EQ(stat((sim.slot_dir() + "/nubra_mmap_file").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8192);
    ASSERT_EQ(stat((sim.slot_dir() + "/init_data.xml").c_str(), &st), 0);
    SimResult r;
    // Two separate results: run returns 0 because the simulation worked, and exit_status is what
    // the script ended with. The script ends without reporting a finish, and one run is still all
    // that is counted.
    EXPECT_EQ(sim.run(r), 0) << r.error;
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.runs, 1);
}

// The report's JSON names each type as the table does, and a name reads
// back as its type; other spellings are refused.
TEST(SimEventTypes, NamedAndParsedFromOneTable) {
    // Written out by hand, so a new event type is checked only once it is added here.
    const SimEventType all[] = {SimEventType::action, SimEventType::status,     SimEventType::trickle_up,
                                SimEventType::upload, SimEventType::trickle_down, SimEventType::sent,
                                SimEventType::graphics, SimEventType::start,    SimEventType::exit,
                                SimEventType::kill};
    for (SimEventType t : all) {
        SimEventType back = SimEventType::action;
        ASSERT_TRUE(parse_sim_event_type(sim_event_type_name(t), back)) << sim_event_type_name(t);
        EXPECT_EQ(back, t) << sim_event_type_name(t);
    }
    EXPECT_STREQ(sim_event_type_name(SimEventType::trickle_up), "trickle_up");
    SimEventType kept = SimEventType::kill;
    // Covers an empty name, a different case, a mere beginning of a name and a trailing blank:
    // only an exact spelling is accepted.
    for (const char* bad : {"", "Status", "stat", "sent "}) EXPECT_FALSE(parse_sim_event_type(bad, kept)) << bad;
    // After four refusals the caller's value must still be the one it started with.
    EXPECT_EQ(kept, SimEventType::kill);
}

}  // namespace
