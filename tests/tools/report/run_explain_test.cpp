// Explanations after a run, from a log, a timeline and a slot made up for
// each case; the wait-status words; the wrapper's arguments.
#include "client_sim.h"
#include "driver.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Put before the log lines that a table marks with "+"; lines without the mark go into the log as
// they are.
const char kPrefix[] = "16:00:00 (4242): ";

// Two tasks, so that a test can tell whether the right one is blamed. The second is named through
// $PROJECT_DIR while the logs show it as /p/bin/compute, and the explanations are expected to use
// the job's spelling.
JobCheck two_tasks() {
    JobCheck job;
    CheckedTask a;
    a.number = 1;
    a.application = "prepare.sh";
    a.command_line = "--fast";
    CheckedTask b;
    b.number = 2;
    b.application = "$PROJECT_DIR/bin/compute";
    b.command_line = "--steps 5";
    // Only this task has a progress file; the test of a file that holds a percentage writes to
    // this name in the slot.
    b.fraction_done_filename = "progress.txt";
    job.tasks = {a, b};
    return job;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += x + "\n";
    return s;
}

// Searches the lines as one text, so an expected string may be any part of a line, and an empty
// list holds nothing.
bool has(const std::vector<std::string>& v, const std::string& text) {
    return joined(v).find(text) != std::string::npos;
}

using sim_test::event;

// Fixes the checkpoint time at 0, as the tests here turn only on CPU time and fraction done.
SimEvent status(double t, double cpu, double fraction) { return sim_test::status_event(t, cpu, 0, fraction); }

// The statuses are put together by hand in the layout that wait() uses on Linux: the exit code in
// the second byte, or a signal in the low seven bits. 3 << 8 is 768 and reads as exit code 3.
TEST(WaitStatusWords, DecodeEachKind) {
    EXPECT_EQ(describe_wait_status(3 << 8), "exit code 3");
    EXPECT_EQ(describe_wait_status(SIGSEGV), "killed by signal 11 (SIGSEGV)");
    EXPECT_EQ(describe_wait_status(SIGKILL), "killed by signal 9 (SIGKILL)");
    // Bit 0x80 marks a core dump: 6 | 0x80 is 134, which must still read as signal 6.
    EXPECT_EQ(describe_wait_status(SIGABRT | 0x80), "killed by signal 6 (SIGABRT), core dumped");
    // A low byte of 0x7f means stopped, not ended, and the signal then sits in the second byte,
    // where an exit code would be.
    EXPECT_EQ(describe_wait_status(SIGSTOP << 8 | 0x7f), "stopped by signal 19 (SIGSTOP)");
}

// A log and an exit status, with a piece of text that some explanation must hold. Further
// explanations do not fail a row.
struct LogCase {
    const char* name;
    std::vector<std::string> log;  // lines; a leading "+" gets the log prefix
    int exit_status;
    const char* says;
};

// Raw lines and "+" lines are mixed on purpose, since the reason for a failed start stands on a
// raw line just before the status. 0x6c00 is exit code 108, 0x9400 is 148 and 0x100 is 1. In
// JobFileNotRead, 144 is error -112 cut to eight bits (256 - 112). The first row has both tasks
// started, so the failure must go to the one that started last.
const std::vector<LogCase> kLogCases = {
    {"ExitCodeOfTheSecondTask",
     {"+wrapper: running /p/prepare.sh (--fast)", "+prepare.sh exited; CPU time 0.1",
      "+wrapper: running /p/bin/compute (--steps 5)", "+$PROJECT_DIR/bin/compute exited; CPU time 2",
      "+app exit status: 0x300"},
     195,
     "task 2 ($PROJECT_DIR/bin/compute) failed: exit code 3"},
    {"KilledBySignal",
     {"+wrapper: running /p/prepare.sh (--fast)", "+app exit status: 0xb"},
     195,
     "task 1 (prepare.sh) failed: killed by signal 11 (SIGSEGV)"},
    {"ExecFailed",
     {"+wrapper: running /p/prepare.sh (--fast)", "execv() failed: : Exec format error",
      "+app exit status: 0x6c00"},
     195,
     "task 1 (prepare.sh) failed: could not start: exec failed (Exec format error)"},
    {"InterpreterMissing",
     {"+wrapper: running /p/prepare.py (--fast)", "execv() failed: : No such file or directory",
      "can't run program /p/prepare.py: its interpreter /usr/bin/python2, named in its first line, does not exist",
      "+app exit status: 0x6c00"},
     195,
     "failed: could not start: its interpreter /usr/bin/python2, named in its first line, does not exist"},
    {"RedirectionFileNotOpened",
     {"+wrapper: running /p/prepare.sh (--fast)", "Can't open /p/in.txt for stdin; exiting",
      "+app exit status: 0x9400"},
     195,
     "could not start: can't open /p/in.txt for stdin"},
    {"ExecDirNotEntered",
     {"+wrapper: running /p/prepare.sh (--fast)", "+chdir() to work failed", "+app exit status: 0x100"},
     195,
     "could not start: can't enter its exec_dir work"},
    {"TimeLimit",
     {"+wrapper: running /p/prepare.sh (--fast)", "+task prepare.sh reached time limit 10"},
     0,
     "task 1 (prepare.sh) reached its time limit of 10 s"},
    {"MissingProgram", {"application /p/nosuch missing"}, 1, "a task could not start: its program /p/nosuch is missing"},
    {"MissingProgramOfATask", {"application /p/bin/compute missing"}, 1,
     "task 2 ($PROJECT_DIR/bin/compute) could not start: its program /p/bin/compute is missing"},
    {"JobFileNotRead", {"+can't parse job file: -112"}, 144, "job.xml could not be read (error -112)"},
    {"NoHeartbeat", {"+ No heartbeat from client for 30 sec - exiting"}, 0, "no heartbeat for 30 s"},
};

class LogExplanation : public ::testing::TestWithParam<LogCase> {};

// Sets nothing in the result but the exit status; the timeline and the slot play no part, so the
// words must come from the log.
TEST_P(LogExplanation, SaysWhatWentWrong) {
    std::string log;
    // "+chdir() to work failed" gets the prefix in place of its "+", while "execv() failed: ..."
    // is copied unchanged.
    for (const std::string& l : GetParam().log) log += (l[0] == '+' ? kPrefix + l.substr(1) : l) + "\n";
    SimResult r;
    r.exit_status = GetParam().exit_status;
    std::vector<std::string> out = explain_run(r, two_tasks(), log);
    EXPECT_TRUE(has(out, GetParam().says)) << joined(out);
}

// Row names end up in the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LogExplanation, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogCase>& i) { return std::string(i.param.name); });

// The log is empty throughout, which leaves the timeline and then the exit status as the only
// sources. Times are expected with one decimal, so 3 reads "3.0 s".
TEST(RunExplanation, AbortAndQuitAreNamed) {
    SimResult r;
    r.exit_status = 0;
    r.timeline = {event(1, SimEventType::start), event(2.5, SimEventType::sent, "<abort/>")};
    EXPECT_TRUE(has(explain_run(r, two_tasks(), ""), "aborted: the abort request reached the job at 2.5 s"));
    r.timeline = {event(1, SimEventType::start), event(3, SimEventType::sent, "<quit/>")};
    EXPECT_TRUE(has(explain_run(r, two_tasks(), ""), "stopped on the quit request of 3.0 s without finishing"));
    // With no request left on the timeline, exit status 194 must be enough by itself to call the
    // run aborted.
    r.timeline.clear();
    r.exit_status = 194;
    EXPECT_TRUE(has(explain_run(r, two_tasks(), ""), "aborted"));
}

TEST(RunExplanation, CpuTimeThatRoseWhileSuspended) {
    SimResult r;
    // Status 0 together with the finish call describes a run that ended well, so what is said
    // comes from the timeline.
    r.exit_status = 0;
    r.finish_called = true;
    // The first rise after the suspend is the sample of the time used
    // before the stop; the second is work done while stopped.
    r.timeline = {status(1, 1, 0.1), event(1.5, SimEventType::sent, "<suspend/>"), status(2, 1.5, 0.1),
                  status(4, 2, 0.1),  status(13, 7, 0.1), event(14, SimEventType::sent, "<resume/>"),
                  status(15, 8, 1)};
    // The 5.0 s is 7 at 13 s less 2 at 4 s. The earlier steps to 1.5 and 2 are left out, and so is
    // the step to 8, which is reported after the resume at 14 s.
    std::vector<std::string> out = explain_run(r, two_tasks(), "");
    EXPECT_TRUE(has(out, "warning: CPU time rose by 5.0 s while the job was suspended (1.5 s to 14.0 s)"))
        << joined(out);
    // A sample before the stop and one catch-up sample after it are no
    // warning.
    r.timeline = {status(1, 1, 0.1), event(1.5, SimEventType::sent, "<suspend/>"), status(2, 1.5, 0.1),
                  status(4, 2, 0.1), status(13, 2, 0.1), event(14, SimEventType::sent, "<resume/>"), status(15, 3, 1)};
    // Here CPU time stays at 2 from 4 s to 13 s, so the same two early steps must pass without a
    // warning.
    EXPECT_FALSE(has(explain_run(r, two_tasks(), ""), "CPU time rose")) << joined(explain_run(r, two_tasks(), ""));
}

// Progress that jumps to 1 while CPU time goes on rising tells the user nothing. The 0 reported at
// 1 s does not count as a first report: the warning is expected to name 2.0 s.
TEST(RunExplanation, ProgressThatReachedOneAtOnce) {
    SimResult r;
    r.exit_status = 0;
    r.finish_called = true;
    r.timeline = {status(1, 0, 0), status(2, 1, 1), status(3, 2, 1), status(4, 3, 1), status(6, 4, 1)};
    EXPECT_TRUE(has(explain_run(r, two_tasks(), ""), "warning: progress reached 1 at its first report (2.0 s)"));
    // The same end value, but reached through 0.2 and 0.6, so no line may mention progress.
    r.timeline = {status(1, 0, 0.2), status(2, 1, 0.6), status(6, 4, 1)};
    EXPECT_FALSE(has(explain_run(r, two_tasks(), ""), "progress"));
}

// For warnings that depend on files left in the slot. The run itself is set up as finished with
// status 0, so the tests start from a good ending and add only the files they need.
class SlotExplanation : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp fills in the X's in place.
        char tmpl[] = "/tmp/nubra_explain_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        r_.slot_dir = tmpl;
        r_.exit_status = 0;
        r_.finish_called = true;
    }
    void TearDown() override {
        // Collects a failure to remove the directory, which would otherwise be thrown during
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(r_.slot_dir, ec);
    }
    SimResult r_;
};

TEST_F(SlotExplanation, ProgressFileHoldingAPercentage) {
    // The last line counts: 10 is above 1, so it cannot be a fraction done, and the warning quotes
    // it rather than the 5 before it.
    std::ofstream(r_.slot_dir + "/progress.txt") << "5\n10\n";
    EXPECT_TRUE(has(explain_run(r_, two_tasks(), ""),
                    "warning: the progress file progress.txt of task 2 ($PROJECT_DIR/bin/compute) ends with 10"));
}

TEST_F(SlotExplanation, EmptyOutputArchiveAndAPatternThatMatchedNothing) {
    // An archive of no members is its end record alone.
    std::string end_record = std::string("PK\x05\x06", 4) + std::string(18, '\0');
    // 22 bytes, 4 of signature and 18 zeros. Both strings are built with explicit lengths and the
    // file is opened as binary, so the zero bytes reach the disk.
    std::ofstream(r_.slot_dir + "/out.zip", std::ios::binary) << end_record;
    // Names what was in the slot before the run. old_result.txt is listed, so it is not new
    // although it is among the outputs and fits the first pattern.
    std::ofstream(r_.slot_dir + "/initial_file_list") << "job.xml\nold_result.txt\n";
    r_.outputs = {"out.zip", "old_result.txt", "log.dat"};
    JobCheck job = two_tasks();
    job.zip_filename = "out.zip";
    job.zip_patterns = {"_result\\.txt$", "\\.dat$"};
    std::vector<std::string> out = explain_run(r_, job, "");
    EXPECT_TRUE(has(out, "warning: the output archive out.zip holds no files")) << joined(out);
    // log.dat is the one new file named: old_result.txt was there before, and the archive does not
    // count as a file to be packed.
    EXPECT_TRUE(has(out, "warning: the output pattern \"_result\\.txt$\" matched no new file (new files: log.dat)"))
        << joined(out);
    // The second pattern matches log.dat, so only the first may be reported.
    EXPECT_FALSE(has(out, "\"\\.dat$\" matched no")) << joined(out);
}

TEST(RunExplanation, FailedRunPointsAtTheFirstErrorOfTheCheck) {
    SimResult r;
    r.exit_status = 1;
    JobCheck job = two_tasks();
    CheckProblem p;
    p.line = 7;
    p.element = "task 2 <application>";
    p.text = "\"bin/prog.sh\" is missing in the slot";
    // The same problem twice: the text must count 2 errors but quote just the first, in the form
    // file, line, element, text.
    job.problems = {p, p};
    EXPECT_TRUE(has(explain_run(r, job, ""), "nubra_client_sim --check finds 2 errors in the job, the first: "
                                             "job.xml:7: error: task 2 <application>: \"bin/prog.sh\" is missing"));
    // The problems stay in the job, but the run now ends well, so the check's errors must no
    // longer be brought up.
    r.exit_status = 0;
    r.finish_called = true;
    EXPECT_FALSE(has(explain_run(r, job, ""), "--check finds"));
}

// Guards against false warnings: progress climbs in steps, CPU time rises with no suspend, and the
// log shows only a normal start. The list must be exactly empty.
TEST(RunExplanation, WellEndedRunHasNone) {
    SimResult r;
    r.exit_status = 0;
    r.finish_called = true;
    r.timeline = {event(0, SimEventType::start), status(1, 1, 0.3), status(2, 2, 0.7), status(3, 3, 1), event(3.1, SimEventType::exit)};
    EXPECT_EQ(explain_run(r, two_tasks(), std::string(kPrefix) + "wrapper: running /p/prepare.sh (--fast)\n"),
              std::vector<std::string>{});
}

// A thread count from the configuration goes in front of the given arguments, 0 adds nothing, and
// an --nthreads among the given arguments wins: with 3 configured and 2 given, only the 2 is
// passed.
TEST(WrapperArguments, NthreadsIsPassedUnlessNamed) {
    struct Case {
        int nthreads;
        std::vector<std::string> given, expected;
    } cases[] = {
        {0, {"-x"}, {"-x"}},
        {3, {}, {"--nthreads", "3"}},
        {3, {"-x"}, {"--nthreads", "3", "-x"}},
        {3, {"--nthreads", "2"}, {"--nthreads", "2"}},
    };
    for (const Case& c : cases) {
        SimConfig cfg;
        cfg.nthreads = c.nthreads;
        cfg.wrapper_args = c.given;
        EXPECT_EQ(wrapper_command_args(cfg), c.expected) << c.nthreads;
    }
}

}  // namespace
