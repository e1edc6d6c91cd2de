/*
 * Checks the crash report from two sides. The fixture tests start a separate program that crashes
 * in a fresh directory, then judge its exit status and the text it left in stderr.txt, with
 * working, absent, useless or silent symbol tools. The other tests call the report's helper
 * functions directly, and anything that changes timers or signal handlers for PrintBacktrace runs
 * in a child process. The report text is compared by position as well as content, so order, first
 * line and last line all count.
 */
#include "crash_report.h"

#include "lib/diag_test_support.h"
#include "param_name.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using diag_test::read_file;
using diag_test::run_in_child;
using diag_test::TempDir;
using diag_test::write_file;

namespace {

// The frame of the test child's crashing function as the C library gives
// it: "object(symbol+0xoffset)[0xaddress]" and nothing else.
const std::regex kPlainCrashFrame(
    R"(^\S+\(_ZN10crash_test15null_deref_hereEi\+0x[0-9a-f]+\)\[0x[0-9a-f]+\]$)");

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Gives the first matching line as a pointer into the caller's vector, so the vector has to be a
// named variable that outlives the pointer. Null means no line matched.
const std::string* find_line(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines) {
        if (line.find(part) != std::string::npos) return &line;
    }
    return nullptr;
}

// Starts the crash child in its own directory; returns its exit status.
int run_crash_child(const TempDir& dir, std::vector<std::string> args) {
    // The program path goes in front to serve as argv[0]; args is a by-value copy, so the caller's
    // list is unaffected.
    args.insert(args.begin(), NUBRA_CRASH_CHILD);
    return run_in_child(dir.path(), [&args] {
        std::vector<char*> argv;
        // These pointers refer to the strings' own storage, so args must not change between here
        // and execv.
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails. 126 is neither the crash status 193 nor one of the codes
        // 2 to 5 that the crash child returns itself, so a failed start can be told apart.
        return 126;
    });
}

// A stand-in for a symbol tool: a script that never answers, or one that
// closes its output at once.
void write_tool(const TempDir& dir, const std::string& name, const std::string& body) {
    // The tools directory must already exist; the tests create it before the first call.
    const std::string path = dir.file("tools/" + name);
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

// The test framework builds a new fixture object for each test, so no test sees the stderr.txt of
// another.
class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string log() const { return read_file(dir_.file("stderr.txt")); }
    TempDir dir_;
};

// The parts every complete report has, in this order.
void expect_complete_report(const std::string& log) {
    const char* parts[] = {"SIGSEGV: segmentation violation\n",
                           "\nCrashed executable name: lib_crash_child\n",
                           "built using NUBRA library version 7.5.0\n",
                           "Machine type ",
                           "-bit executable)\n",
                           "\nThreads of process ",
                           "\"nubra_helper\"",
                           "\nLoaded images:\n",
                           "lib_crash_child\n",
                           "\nExiting...\n"};
    size_t pos = 0;
    for (const char* part : parts) {
        size_t found = log.find(part, pos);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << log;
        // The next search starts behind this match, which enforces the order and stops two parts
        // from sharing the same newline.
        pos = found + strlen(part);
    }
    // With start position 0, rfind can match only at the very beginning, so this is a "starts
    // with" test.
    EXPECT_EQ(log.rfind("SIGSEGV: segmentation violation\n", 0), 0u);
    // After the loop pos is the end of the "Exiting..." line, so equality with the size means that
    // nothing follows it.
    EXPECT_EQ(pos, log.size()) << "text after Exiting...";
    EXPECT_NE(log.find("(this thread)"), std::string::npos);
}

TEST_F(CrashReportTest, NullDereferenceGivesFullReportAndStatus193) {
    if (access("/usr/bin/addr2line", X_OK) != 0 || access("/usr/bin/c++filt", X_OK) != 0) {
        GTEST_SKIP() << "addr2line or c++filt not installed";
    }
    write_file(dir_.file("stderr.txt"), "earlier output\n");
    // Without a second argument the child leaves the tool directories at their default.
    EXPECT_EQ(run_crash_child(dir_, {"segv"}), 193);
    const std::string text = log();
    ASSERT_EQ(text.rfind("earlier output\n", 0), 0u);  // appended, not replaced
    // The seeded line is cut off first because the check wants the signal line at the very start.
    expect_complete_report(text.substr(strlen("earlier output\n")));
    const auto lines = lines_of(text);
    // The readable form of the name appears only if demangling worked; the source file name
    // checked below needs the address lookup as well.
    const std::string* frame = find_line(lines, "(crash_test::null_deref_here(int)+0x");
    ASSERT_NE(frame, nullptr) << text;
    EXPECT_NE(frame->find("crash_child.cpp:"), std::string::npos) << *frame;
}

TEST_F(CrashReportTest, WithoutToolsFrameLinesAreTheLibraryText) {
    // This directory is never created, so no tool can be found in it.
    EXPECT_EQ(run_crash_child(dir_, {"segv", dir_.file("no-tools-here")}), 193);
    const std::string text = log();
    expect_complete_report(text);
    const auto lines = lines_of(text);
    const std::string* frame = find_line(lines, "null_deref_here");
    ASSERT_NE(frame, nullptr) << text;
    EXPECT_TRUE(std::regex_match(*frame, kPlainCrashFrame)) << *frame;
}

TEST_F(CrashReportTest, ToolsThatCloseWithoutAnsweringAreDropped) {
    ASSERT_EQ(mkdir(dir_.file("tools").c_str(), 0755), 0);
    // The redirection lets go of the script's original output, so its reader meets end of file at
    // once, while cat goes on consuming the requests.
    write_tool(dir_, "addr2line", "exec cat >/dev/null");
    write_tool(dir_, "c++filt", "exec cat >/dev/null");
    EXPECT_EQ(run_crash_child(dir_, {"segv", dir_.file("tools")}), 193);
    const std::string text = log();
    expect_complete_report(text);
    const auto lines = lines_of(text);
    const std::string* frame = find_line(lines, "null_deref_here");
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(std::regex_match(*frame, kPlainCrashFrame)) << *frame;
}

TEST_F(CrashReportTest, SilentToolsCannotKeepTheProcessAlivePastTheLimit) {
    ASSERT_EQ(mkdir(dir_.file("tools").c_str(), 0755), 0);
    // Reads each request and keeps its output open without writing, so whoever waits for an answer
    // gets neither data nor end of file.
    write_tool(dir_, "addr2line", "while read line; do :; done");
    write_tool(dir_, "c++filt", "while read line; do :; done");
    EXPECT_EQ(run_crash_child(dir_, {"segv-limit", dir_.file("tools")}), 193);
    const std::string text = log();
    // The opening part must still be there: the limit may cost the later parts of the report, not
    // the first ones.
    EXPECT_NE(text.find("built using NUBRA library version 7.5.0\n"), std::string::npos);
    const std::string tail = "\ncrash report cut short\n\nExiting...\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

TEST(GetNameOfAndPathToThisProcess, NamesThisTestProgram) {
    char name[256], path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    EXPECT_STREQ(name, "lib_diag_crash_report_test");
    const std::string p = path;
    ASSERT_GT(p.size(), strlen("/lib_diag_crash_report_test"));
    EXPECT_EQ(p.substr(p.size() - strlen("/lib_diag_crash_report_test")), "/lib_diag_crash_report_test");
    EXPECT_EQ(p[0], '/');
}

TEST(GetNameOfAndPathToThisProcess, CutsToTheGivenSizes) {
    // One byte of each buffer goes to the terminator, leaving four characters of the name and
    // three of the path.
    char name[5], path[4];
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    EXPECT_STREQ(name, "lib_");
    EXPECT_EQ(strlen(path), 3u);
}

struct FgetsCase {
    const char* content;
    unsigned size;
    std::vector<std::string> reads;  // successive results; "<null>" for null
};

class PersistentFgetsTest : public ::testing::TestWithParam<FgetsCase> {};

TEST_P(PersistentFgetsTest, ReadsLineByLine) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs(GetParam().content, f);
    rewind(f);
    for (const std::string& expected : GetParam().reads) {
        char buf[64];
        // The filler makes sure that a terminator or an emptied buffer seen below was written by
        // the call and not there by chance.
        memset(buf, 'x', sizeof(buf));
        char* r = BT_PersistentFGets(buf, GetParam().size, f);
        if (expected == "<null>") {
            EXPECT_EQ(r, nullptr);
            if (GetParam().size > 0) {
                EXPECT_EQ(buf[0], 0);
            }
        } else {
            ASSERT_EQ(r, buf);
            EXPECT_EQ(std::string(buf), expected);
        }
    }
    fclose(f);
}

// A size counts the terminator: size 4 splits "abcdef\n" into "abc", "def" and "\n". Size 1 has no
// room for a character, so the result is null although data is waiting. A last line without a
// newline is still returned.
INSTANTIATE_TEST_SUITE_P(
    Table, PersistentFgetsTest,
    ::testing::Values(FgetsCase{"one\ntwo", 64, {"one\n", "two", "<null>"}},
                      FgetsCase{"abcdef\n", 4, {"abc", "def", "\n", "<null>"}},
                      FgetsCase{"abc\n", 1, {"<null>"}},
                      FgetsCase{"", 64, {"<null>"}}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.content, p.size);
                         });

// Does nothing, but has to be installed: the default action of SIGALRM would end the test program,
// and an ignored signal would not interrupt the read.
void note_alarm(int) {}

// A line that arrives in two parts, with a signal (no SA_RESTART) between
// them: the part read before the interruption is kept.
TEST(PersistentFgets, InterruptedReadKeepsTheStartOfTheLine) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(fds[0]);
        if (write(fds[1], "abc", 3) != 3) _exit(1);
        // The alarm comes 150 ms after it is set, well inside this 400 ms pause, when "abc" has
        // been sent and the reader is waiting for the rest.
        usleep(400 * 1000);
        if (write(fds[1], "def\n", 4) != 4) _exit(1);
        _exit(0);
    }
    // Without this the reader would hold a write end itself and never see end of file if the
    // writer failed early.
    close(fds[1]);
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = note_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
    struct itimerval timer = {}, old_timer;
    timer.it_value.tv_usec = 150 * 1000;  // once, while the writer pauses
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, &old_timer), 0);
    FILE* f = fdopen(fds[0], "r");
    ASSERT_NE(f, nullptr);
    char buf[64];
    char* r = BT_PersistentFGets(buf, sizeof buf, f);
    // The timer is put back before the handler, so that this test's alarm cannot arrive under the
    // old handling of the signal.
    setitimer(ITIMER_REAL, &old_timer, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    fclose(f);
    int status;
    waitpid(writer, &status, 0);
    ASSERT_EQ(r, buf);
    EXPECT_STREQ(buf, "abcdef\n");
}

TEST(PrintBacktrace, ReturnsAndPutsBackTimerAndHandlers) {
    TempDir dir;
    int rc = run_in_child(dir.path(), [] {
        if (freopen("report.txt", "w", stderr) == nullptr) return 2;
        crash_report_set_tool_dirs("");
        struct itimerval armed;
        memset(&armed, 0, sizeof(armed));
        // Long enough not to expire during the test, and distinct enough to be recognised
        // afterwards.
        armed.it_value.tv_sec = 100;
        armed.it_interval.tv_usec = 100000;
        CHILD_CHECK(setitimer(ITIMER_REAL, &armed, nullptr) == 0);
        // Ignoring both signals is a setting that differs from the default, so a mere reset to the
        // default would be noticed below.
        signal(SIGALRM, SIG_IGN);
        signal(SIGSEGV, SIG_IGN);
        PrintBacktrace();
        struct itimerval now;
        CHILD_CHECK(getitimer(ITIMER_REAL, &now) == 0);
        // Leaves room for the time the report took, while a stopped timer (0) or a short one left
        // behind fails.
        CHILD_CHECK(now.it_value.tv_sec > 50);
        CHILD_CHECK(now.it_interval.tv_usec == 100000);
        struct sigaction action;
        sigaction(SIGALRM, nullptr, &action);
        CHILD_CHECK(action.sa_handler == SIG_IGN);
        sigaction(SIGSEGV, nullptr, &action);
        CHILD_CHECK(action.sa_handler == SIG_IGN);
        return 0;
    });
    EXPECT_EQ(rc, 0) << read_file(dir.file("failures.txt"));
    const std::string report = read_file(dir.file("report.txt"));
    // Called directly there is no signal to name, so the report begins with the blank line and the
    // executable's name.
    EXPECT_EQ(report.rfind("\nCrashed executable name: lib_diag_crash_report_test\n", 0), 0u) << report;
    EXPECT_NE(report.find("\nLoaded images:\n"), std::string::npos);
}

}  // namespace
