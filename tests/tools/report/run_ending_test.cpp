// The headline of a run and the lines under it tell one story: a table of
// endings, each with its log and markers, the words the headline and the
// explanations must hold and the words the headline must not. Then the
// task's own stderr file after a failure.
#include "run_reports.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/sim_test_support.h"

namespace {

// Takes the place of a leading "+" in the tables' log lines. A line that has to reach the code
// without it is written with no "+".
const char kPrefix[] = "16:00:00 (4242): ";

// The smallest job the explanations can name: number 1 and application prepare.sh give the words
// "task 1 (prepare.sh)" that the table and the stderr tests look for, so a change here breaks
// those strings.
JobCheck one_task() {
    JobCheck job;
    CheckedTask a;
    a.number = 1;
    a.application = "prepare.sh";
    a.command_line = "--fast";
    job.tasks = {a};
    return job;
}

// Ends every line with a newline, the last one too, so a test can tie its text to the start or the
// end of a line by putting "\n" into the search. No lines give an empty string.
std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += x + "\n";
    return s;
}

// One way a run can end. The log, exit status, flags and request of a row have to fit together,
// because headline and explanation are both worked out from the same set.
struct EndingCase {
    const char* name;
    std::vector<std::string> log;  // a leading "+" gets the log prefix
    int exit_status;
    bool finish_called;
    bool temporary_exit;
    // Must not be a null pointer, since the test reads its first character to tell whether there
    // is a request.
    const char* sent;       // a request on the timeline, or ""
    const char* headline;   // the headline holds this
    // Must not be empty: an empty string is found in every headline, at position 0, and the row
    // would fail.
    const char* not_said;   // ... and never this
    // Left as "", it asks for more than no check: the run must then have no explanation at all.
    const char* line;       // an explanation holds this
};

// Some numbers are tied together within a row. Wait status 0x300 holds exit code 3 in its high
// byte (0x300 >> 8), and exit status 143 is 128 + 15, as 130 is 128 + 2. The row
// EndingSignalInTheLockWait spells out its prefix instead of using "+".
const std::vector<EndingCase> kEndings = {
    {"TimeLimit", {"+wrapper: running /p/prepare.sh (--fast)", "+task prepare.sh reached time limit 10"},
     0, true, false, "", "one was ended at its time limit", "every task ended well",
     "task 1 (prepare.sh) reached its time limit of 10 s"},
    {"Abort", {"+wrapper: running /p/prepare.sh (--fast)",
               "+abort request carried out while task prepare.sh ran: ending the job"},
     0, false, false, "<abort/>", "aborted", "quit", "aborted: the abort request reached the job"},
    {"Quit", {"+wrapper: running /p/prepare.sh (--fast)",
              "+quit request carried out while task prepare.sh ran: ending the job"},
     0, false, false, "<quit/>", "the quit request ended the job", "client was lost",
     "stopped on the quit request of"},
    {"TooManyArguments",
     {"+task 1 of 1 (prepare.sh) has 300 arguments, more than 254; the job is not started"},
     144, false, false, "", "a command line does not fit", "unexpected XML tag",
     "task 1 of 1 (prepare.sh) has 300 arguments, more than 254: the job was refused before its first task"},
    {"SlotNotWritable",
     {"+Can't acquire lockfile (-121) - waiting 35s", "+Can't acquire lockfile (-121) - exiting"},
     0, false, true, "", "could not take the slot's lock", "quit",
     "could not take the slot's lock file (error -121)"},
    {"EndingSignal", {"+wrapper: running /p/prepare.sh (--fast)",
                      "+wrapper ended by signal 15 (SIGTERM): ending the job"},
     143, false, false, "", "signal 15 (SIGTERM) sent to the wrapper", "hostname",
     "signal 15 (SIGTERM) and ended the job's processes; its exit status 143 is 128 + 15"},
    {"EndingSignalInTheLockWait", {"16:00:00 (4242): wrapper ended by signal 2 (SIGINT) before the job started"},
     130, false, false, "", "signal 2 (SIGINT)", "error", "while it waited for the slot's lock"},
    {"ClientLost", {"+wrapper: running /p/prepare.sh (--fast)", "+ No heartbeat from client for 30 sec - exiting"},
     0, false, false, "", "lost the client", "quit", "no heartbeat for 30 s"},
    {"TaskFailed", {"+wrapper: running /p/prepare.sh (--fast)", "+app exit status: 0x300"},
     195, false, false, "", "a task failed", "finished", "task 1 (prepare.sh) failed: exit code 3"},
    {"Finished", {"+wrapper: running /p/prepare.sh (--fast)", "+called nubra_finish(0)"},
     0, true, false, "", "finished: every task ended well", "limit", ""},
};

class RunEndingTable : public ::testing::TestWithParam<EndingCase> {};

// Builds the log and the result from one row, asks for the headline and the explanations
// separately, and holds both against the row, so a change that makes only one of them tell another
// story fails here.
TEST_P(RunEndingTable, HeadlineAndLinesAgree) {
    const EndingCase& c = GetParam();
    std::string log;
    // "+app exit status: 0x300" becomes "16:00:00 (4242): app exit status: 0x300" and a newline.
    // Only the "+" is dropped, so the blank that follows it in the heartbeat line stays.
    for (const std::string& l : c.log) log += (l[0] == '+' ? kPrefix + l.substr(1) : l) + "\n";
    SimResult r;
    r.exit_status = c.exit_status;
    r.finish_called = c.finish_called;
    r.temporary_exit = c.temporary_exit;
    // Set for every row, though only SlotNotWritable raises the flag; the other rows must get
    // their headline right with this text present.
    r.temporary_exit_text = "600\nWaiting to acquire lock\n";
    // Rows without a request keep an empty timeline, so their ending has to be recognised from the
    // log, the exit status and the flags alone.
    if (c.sent[0]) r.timeline = {sim_test::event(1, SimEventType::start), sim_test::event(2, SimEventType::sent, c.sent)};
    std::string headline = describe_run_end(r, log);
    std::vector<std::string> lines = explain_run(r, one_task(), log);
    EXPECT_NE(headline.find(c.headline), std::string::npos) << headline;
    EXPECT_EQ(headline.find(c.not_said), std::string::npos) << headline;
    if (c.line[0]) {
        EXPECT_NE(joined(lines).find(c.line), std::string::npos) << joined(lines);
    } else {
        EXPECT_TRUE(lines.empty()) << joined(lines);
    }
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Endings, RunEndingTable, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<EndingCase>& i) { return std::string(i.param.name); });

// Gives each test a slot directory of its own on disk, since the tail of a task's stderr is read
// from a file there and not from the log passed in.
class OwnStderrFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/nubra_ending_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        r_.slot_dir = tmpl;
        r_.exit_status = 195;
        job_ = one_task();
        // A name relative to the slot; the tests write their file to the same name under slot_dir.
        job_.tasks[0].stderr_filename = "err.txt";
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(r_.slot_dir, ec);
    }
    // Takes the wait status in hex without "0x": "100" is exit code 1, and "6c00" is exit code
    // 108, as 0x6c is 108.
    std::vector<std::string> explain(const std::string& status_hex) {
        std::string log = std::string(kPrefix) + "wrapper: running /p/prepare.sh (--fast)\n" + kPrefix +
                          "app exit status: 0x" + status_hex + "\n";
        return explain_run(r_, job_, log);
    }
    SimResult r_;
    JobCheck job_;
};

// A Python traceback stays in the task's own file: its tail is shown.
TEST_F(OwnStderrFile, TailOfAFailingTasksFileIsShown) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before explain reads it.
    std::ofstream(r_.slot_dir + "/err.txt") << "early noise\n" << std::string(300, 'n') << "\n"
                                             << "Traceback (most recent call last):\n"
                                             << "  File \"run.py\", line 3, in <module>\n"
                                             << "ZeroDivisionError: division by zero\n";
    std::vector<std::string> out = explain("100");
    std::string all = joined(out);
    EXPECT_NE(all.find("task 1 (prepare.sh) failed: exit code 1"), std::string::npos) << all;
    EXPECT_NE(all.find("the last lines of its own stderr file err.txt:\n"), std::string::npos) << all;
    // The newline and four blanks check that the tail is indented below its heading.
    EXPECT_NE(all.find("\n    ZeroDivisionError: division by zero"), std::string::npos) << all;
    // Looks for 250 of the 300 letters, so the test leaves the exact cut open but fails if the
    // line is shown whole or nearly so.
    EXPECT_EQ(all.find(std::string(250, 'n')), std::string::npos) << "a long line is cut";
}

// A program that cannot start under a redirected stderr: the reason is in
// the task's file, and 108 is a failed start either way.
TEST_F(OwnStderrFile, ExitCode108IsAFailedStart) {
    // The reason stands only in this file; the log that explain makes has just the start of the
    // task and its status.
    std::ofstream(r_.slot_dir + "/err.txt") << "execv() failed: : Permission denied\n";
    std::string all = joined(explain("6c00"));
    EXPECT_NE(all.find("failed: could not start: exec failed (Permission denied)"), std::string::npos) << all;
    // The file is emptied, not removed: with no reason to quote, the explanation must fall back to
    // general words for the same status.
    std::ofstream(r_.slot_dir + "/err.txt", std::ios::trunc) << "";
    all = joined(explain("6c00"));
    EXPECT_NE(all.find("failed: could not start: its program could not be executed"), std::string::npos) << all;
    EXPECT_EQ(all.find("stderr file"), std::string::npos) << "an empty file shows no tail: " << all;
}

}  // namespace
