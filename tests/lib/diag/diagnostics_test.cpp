// Diagnostics change process-wide state (the standard streams, signal
// dispositions), so every case runs in a forked child inside its own
// temporary directory; the parent inspects the files left behind.
#include "diagnostics.h"

#include "crash_report.h"
#include "lib/diag_test_support.h"
#include "error_numbers.h"
#include "param_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

using diag_test::file_exists;
using diag_test::read_file;
using diag_test::run_in_child;
using diag_test::TempDir;
using diag_test::write_file;

namespace {

// Fixture for cases that need one private directory. The child runs with that directory as its
// working directory, so relative names such as "stderr.txt" inside a body and
// dir_.file("stderr.txt") in the parent name the same file.
class DiagnosticsTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no child is started without a
    // directory to change into.
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    // Runs body in a child; expects it to end with status 0.
    template <class Body>
    void expect_child_ok(Body body) {
        // The result is the body's own return value when the child exits normally. Other values
        // tell what went wrong: 100 for a failed chdir, 1000 plus the signal number for a death by
        // signal, negative for a failed fork or wait.
        int rc = run_in_child(dir_.path(), body);
        // CHILD_CHECK appends the failed condition to failures.txt in the child's working
        // directory. gtest evaluates the streamed text just on failure, so a passing test does not
        // read the file.
        EXPECT_EQ(rc, 0) << read_file(dir_.file("failures.txt"));
    }
    TempDir dir_;
};

// The log starts with 100 bytes so that both effects show: the size counter must start from the
// existing length, and the new text must land after the old.
TEST_F(DiagnosticsTest, AppendsToExistingStderrLogAndLeavesStdoutAlone) {
    write_file(dir_.file("stderr.txt"), std::string(100, 'x'));
    expect_child_ok([] {
        CHILD_CHECK(nubra_init_diagnostics(NUBRA_DIAG_DEFAULTS) == 0);
        CHILD_CHECK(stderr_file_size == 100);
        CHILD_CHECK(diagnostics_is_initialized());
        CHILD_CHECK(diagnostics_is_flag_set(NUBRA_DIAG_APPLICATION) != 0);
        CHILD_CHECK(strcmp(stderr_log, "stderr.txt") == 0);
        CHILD_CHECK(strcmp(stdout_archive, "stdout.old") == 0);
        // run_in_child flushes stdout but not stderr before _exit, so this text has to reach the
        // log without help from the test.
        fprintf(stderr, "appended\n");
        return 0;
    });
    EXPECT_EQ(read_file(dir_.file("stderr.txt")), std::string(100, 'x') + "appended\n");
    // The defaults must not redirect stdout, so no file for it may appear.
    EXPECT_FALSE(file_exists(dir_.file("stdout.txt")));
}

TEST_F(DiagnosticsTest, GraphicsLogsHaveTheirOwnNames) {
    expect_child_ok([] {
        CHILD_CHECK(nubra_init_graphics_diagnostics(NUBRA_DIAG_REDIRECT_STDOUT) == 0);
        // Left in the stdio buffer if need be: run_in_child flushes stdout after the body returns,
        // before the parent reads the file.
        printf("to the graphics log\n");
        return 0;
    });
    EXPECT_EQ(read_file(dir_.file("stdoutgfx.txt")), "to the graphics log\n");
}

TEST_F(DiagnosticsTest, ConflictingRedirectionIsRefusedAndStillCountsAsInitialised) {
    expect_child_ok([] {
        // Each entry asks for append and overwrite on the same stream, which cannot both hold.
        const int conflicting[] = {NUBRA_DIAG_REDIRECT_STDERR | NUBRA_DIAG_REDIRECT_STDERR_OVERWRITE,
                                   NUBRA_DIAG_REDIRECT_STDOUT | NUBRA_DIAG_REDIRECT_STDOUT_OVERWRITE};
        for (int f : conflicting) {
            // Needed from the second round on, because the refused call of the round before still
            // counts as an initialisation and would itself cause the error expected next.
            diagnostics_finish();
            CHILD_CHECK(diagnostics_init(f, "stdout", "stderr") == ERR_INVALID_PARAMETER);
            // These flags are valid on their own, as other tests show, so the refusal here comes
            // from the earlier failed call having marked the module initialised.
            CHILD_CHECK(diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR, "stdout", "stderr") ==
                        ERR_INVALID_PARAMETER);
        }
        // No handler was installed by the refused calls.
        struct sigaction action;
        // A null new action makes sigaction a pure query, so looking does not change the
        // disposition.
        sigaction(SIGSEGV, nullptr, &action);
        CHILD_CHECK(action.sa_handler != nubra_catch_signal);
        return 0;
    });
    EXPECT_FALSE(file_exists(dir_.file("stderr.txt")));
    EXPECT_FALSE(file_exists(dir_.file("stdout.txt")));
}

TEST_F(DiagnosticsTest, SecondInitIsRefusedUntilFinished) {
    expect_child_ok([] {
        CHILD_CHECK(diagnostics_init(0, "stdout", "stderr") == 0);
        CHILD_CHECK(diagnostics_init(0, "stdout", "stderr") == ERR_INVALID_PARAMETER);
        // Clears the initialised state, which lets the third init succeed with different flags
        // from the first.
        CHILD_CHECK(nubra_finish_diag() == 0);
        CHILD_CHECK(!diagnostics_is_initialized());
        CHILD_CHECK(diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR, "stdout", "stderr") == 0);
        CHILD_CHECK(diagnostics_is_flag_set(NUBRA_DIAG_REDIRECT_STDERR) != 0);
        return 0;
    });
    EXPECT_TRUE(file_exists(dir_.file("stderr.txt")));
}

TEST_F(DiagnosticsTest, ArchivesBeforeAppending) {
    write_file(dir_.file("stderr.txt"), "old run\n");
    expect_child_ok([] {
        // The archive step copies the log instead of moving it: "old run" must end up both in
        // stderr.old and at the head of stderr.txt. Archiving after the redirect had taken new
        // output would put "new run" in the archive too.
        CHILD_CHECK(diagnostics_init(NUBRA_DIAG_ARCHIVE_STDERR | NUBRA_DIAG_REDIRECT_STDERR,
                                     "stdout", "stderr") == 0);
        fprintf(stderr, "new run\n");
        return 0;
    });
    EXPECT_EQ(read_file(dir_.file("stderr.old")), "old run\n");
    EXPECT_EQ(read_file(dir_.file("stderr.txt")), "old run\nnew run\n");
}

TEST_F(DiagnosticsTest, OverwriteModesTruncate) {
    write_file(dir_.file("stderr.txt"), "old stderr\n");
    write_file(dir_.file("stdout.txt"), "old stdout\n");
    expect_child_ok([] {
        // Both streams are overwritten in one call, which is allowed because the conflict rule
        // concerns two modes for the same stream.
        CHILD_CHECK(diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR_OVERWRITE |
                                         NUBRA_DIAG_REDIRECT_STDOUT_OVERWRITE,
                                     "stdout", "stderr") == 0);
        fprintf(stderr, "e\n");
        printf("o\n");
        return 0;
    });
    EXPECT_EQ(read_file(dir_.file("stderr.txt")), "e\n");
    EXPECT_EQ(read_file(dir_.file("stdout.txt")), "o\n");
}

TEST_F(DiagnosticsTest, PerUserDirectoryIsCreatedUnderHome) {
    // Just a name at this point. Nothing creates the directory beforehand, so init has to make the
    // whole chain below the test directory, home included.
    const std::string home = dir_.file("home");
    expect_child_ok([&home] {
        // Changes the environment of the child alone; the parent and later tests keep their own
        // HOME.
        setenv("HOME", home.c_str(), 1);
        CHILD_CHECK(diagnostics_init(NUBRA_DIAG_PER_USER_DIR | NUBRA_DIAG_REDIRECT_STDERR,
                                     "stdout", "stderr") == 0);
        const std::string expected = home + "/Library/Application Support/NUBRA/stderr.txt";
        // With the per-user flag the log name holds the full path, not the bare "stderr.txt" seen
        // with the defaults.
        CHILD_CHECK(expected == stderr_log);
        fprintf(stderr, "per user\n");
        return 0;
    });
    EXPECT_EQ(read_file(home + "/Library/Application Support/NUBRA/stderr.txt"), "per user\n");
}

TEST_F(DiagnosticsTest, UnopenableLogFailsAndSkipsTheHandlers) {
    expect_child_ok([] {
        CHILD_CHECK(mkdir("stdout.txt", 0700) == 0);  // a directory cannot be opened as a log
        CHILD_CHECK(diagnostics_init(NUBRA_DIAG_REDIRECT_STDOUT, "stdout", "stderr") ==
                    ERR_FOPEN_FAILED);
        struct sigaction action;
        sigaction(SIGSEGV, nullptr, &action);
        // The failed open must end init before the signal handlers go in, so SIGSEGV keeps
        // whatever disposition it had.
        CHILD_CHECK(action.sa_handler != nubra_catch_signal);
        return 0;
    });
}

// A log that cannot be opened leaves the standard stream as it was: its
// descriptor is not freed for the next file opened to take it (a task's
// output would then begin with the process's warnings). When there was no
// stream to keep, the descriptor is filled with /dev/null.
TEST_F(DiagnosticsTest, UnopenableLogKeepsTheStreamsDescriptor) {
    // Both rounds share one directory, so files made by the first are still there in the second.
    for (bool stream_was_open : {true, false}) {
        SCOPED_TRACE(stream_was_open ? "stream open" : "stream closed");
        expect_child_ok([stream_was_open] {
            // The second round finds the directory from the first, hence EEXIST counts as success.
            CHILD_CHECK(mkdir("stderr.txt", 0700) == 0 || errno == EEXIST);
            // O_TRUNC drops the first round's "warning text", without which the empty file
            // expected in the second round would not be seen.
            int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Puts a known file behind descriptor 2, so the parent can tell whether the stream
            // still points there after the failed init.
            CHILD_CHECK(err >= 0 && dup2(err, STDERR_FILENO) == STDERR_FILENO);
            close(err);
            if (!stream_was_open) close(STDERR_FILENO);
            CHILD_CHECK(diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR, "stdout", "stderr") == ERR_FOPEN_FAILED);
            // F_GETFD fails on a closed descriptor, so this shows that number 2 is occupied, by
            // err.txt in one round and by the filler in the other.
            CHILD_CHECK(fcntl(STDERR_FILENO, F_GETFD) != -1);
            // An open takes the lowest free descriptor. Had the failed redirect left 2 free, this
            // file would get it and the warning below would be written into result.txt.
            FILE* result = fopen("result.txt", "w");
            CHILD_CHECK(result != nullptr);
            CHILD_CHECK(fileno(result) != STDERR_FILENO);
            fprintf(stderr, "warning text\n");
            fclose(result);
            struct stat st;
            CHILD_CHECK(stat("result.txt", &st) == 0 && st.st_size == 0);
            return 0;
        });
        // With the stream open the warning reaches err.txt through the kept descriptor; with it
        // closed the text is discarded and err.txt stays empty.
        EXPECT_EQ(read_file(dir_.file("err.txt")), stream_was_open ? "warning text\n" : "");
    }
}

// A log that can no longer be truncated when cycled keeps the stream on the
// old log rather than freeing its descriptor.
TEST_F(DiagnosticsTest, CycleThatCannotReopenKeepsTheOldLog) {
    expect_child_ok([] {
        CHILD_CHECK(diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR | NUBRA_DIAG_TRACE_TO_STDERR, "stdout",
                                     "stderr") == 0);
        // A limit of 10 bytes is passed by a single trace line, whose bracketed time alone takes
        // 26. The 0 leaves the stdout limit unchanged.
        diagnostics_set_max_file_sizes(0, 10);
        nubra_trace("first");
        // The open log moves aside and a directory takes its name.
        CHILD_CHECK(rename("stderr.txt", "moved.txt") == 0 && mkdir("stderr.txt", 0700) == 0);
        // The grown log is due for cycling, but its name now belongs to a directory, so reopening
        // it for writing fails.
        CHILD_CHECK(diagnostics_cycle_logs() == ERR_FOPEN_FAILED);
        FILE* result = fopen("result.txt", "w");
        CHILD_CHECK(result != nullptr && fileno(result) != STDERR_FILENO);
        fclose(result);
        fprintf(stderr, "after\n");
        return 0;
    });
    // A rename does not affect open descriptors, so the stream still writes to the same file under
    // its new name.
    EXPECT_NE(read_file(dir_.file("moved.txt")).find("after\n"), std::string::npos);
}

// ---- Settings from init_data.xml ----

struct InitDataCase {
    // Shown in the failure message to tell the rows apart; it plays no part in the check.
    const char* name;
    const char* xml;
    // Expected "host:port" text, or empty when the file does not turn the proxy on.
    const char* proxy;
    bool enabled;
    const char* dir;
    const char* symstore;
};

class InitDataSettingsTest : public ::testing::TestWithParam<InitDataCase> {};

TEST_P(InitDataSettingsTest, PicksTheSettings) {
    TempDir dir;
    const InitDataCase c = GetParam();
    // Written before the fork, since init looks for init_data.xml in the child's working
    // directory.
    write_file(dir.file("init_data.xml"), c.xml);
    int rc = run_in_child(dir.path(), [&c] {
        CHILD_CHECK(nubra_init_diagnostics(0) == 0);
        CHILD_CHECK(strcmp(diagnostics_get_proxy(), c.proxy) == 0);
        CHILD_CHECK(diagnostics_is_proxy_enabled() == c.enabled);
        CHILD_CHECK(strcmp(diagnostics_get_nubra_dir(), c.dir) == 0);
        CHILD_CHECK(strcmp(diagnostics_get_symstore(), c.symstore) == 0);
        // No row sets an install directory, so it must stay empty whatever else the file holds.
        CHILD_CHECK(diagnostics_get_nubra_install_dir()[0] == 0);
        return 0;
    });
    EXPECT_EQ(rc, 0) << c.name << ": " << read_file(dir.file("failures.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitDataSettingsTest,
    ::testing::Values(
        InitDataCase{"proxy",
                     "<app_init_data>\n<proxy_info>\n<use_http_proxy/>\n"
                     "<http_server_name>proxyhost</http_server_name>\n"
                     "<http_server_port>3128</http_server_port>\n"
                     "<http_user_name>alice</http_user_name>\n"
                     "<http_user_passwd>secret</http_user_passwd>\n"
                     "</proxy_info>\n</app_init_data>\n",
                     "proxyhost:3128", true, "", ""},
        InitDataCase{"no proxy flag",
                     "<app_init_data>\n<http_server_name>proxyhost</http_server_name>\n"
                     "<http_server_port>3128</http_server_port>\n</app_init_data>\n",
                     "", false, "", ""},
        InitDataCase{"hex port, no name",
                     "<use_http_proxy/>\n<http_server_port>0x10</http_server_port>\n", ":16",
                     true, "", ""},
        // Ports that do not fit an int are refused, never wrapped.
        InitDataCase{"port beyond int",
                     "<use_http_proxy/>\n<http_server_name>p</http_server_name>\n"
                     "<http_server_port>99999999999</http_server_port>\n",
                     "p:0", true, "", ""},
        InitDataCase{"port that wraps to a common one",
                     "<use_http_proxy/>\n<http_server_name>p</http_server_name>\n"
                     "<http_server_port>4294970424</http_server_port>\n",
                     "p:0", true, "", ""},
        InitDataCase{"dirs",
                     "<app_init_data>\n<nubra_dir>/var/lib/nubra</nubra_dir>\n"
                     "<symstore>http://sym.example/</symstore>\n</app_init_data>\n"
                     "<nubra_dir>/after/end</nubra_dir>\n",
                     "", false, "/var/lib/nubra", "http://sym.example/"},
        InitDataCase{"empty file", "", "", false, "", ""}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.name);
                         });

TEST(InitDataSettings, MissingFileLeavesSettingsEmpty) {
    TempDir dir;
    int rc = run_in_child(dir.path(), [] {
        CHILD_CHECK(nubra_init_diagnostics(0) == 0);
        // Reads the variables themselves rather than the getters. A missing file is no error: init
        // still returns 0.
        CHILD_CHECK(nubra_dir[0] == 0 && nubra_proxy[0] == 0 && !nubra_proxy_enabled);
        return 0;
    });
    EXPECT_EQ(rc, 0) << read_file(dir.file("failures.txt"));
}

// ---- Trace lines and log cycling ----

TEST_F(DiagnosticsTest, TraceWritesOnlyWithATraceFlag) {
    expect_child_ok([] {
        CHILD_CHECK(diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR, "stdout", "stderr") == 0);
        // stderr is redirected but no trace flag is set, so the line is dropped and the size
        // counter stays 0.
        nubra_trace("silent %d", 1);
        CHILD_CHECK(stderr_file_size == 0);
        // Without this the second init would be refused as a repeat.
        diagnostics_finish();
        CHILD_CHECK(diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR | NUBRA_DIAG_TRACE_TO_STDERR,
                                     "stdout", "stderr") == 0);
        nubra_trace("value %d", 42);
        CHILD_CHECK(stderr_file_size > 0);
        return 0;
    });
    const std::string log = read_file(dir_.file("stderr.txt"));
    ASSERT_EQ(log.find("silent"), std::string::npos);
    // Must be fatal, because log[0] and log.back() below need at least one character.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], '[');
    // "[Mon Dec 21 11:30:49 2026] TRACE: value 42\n"
    EXPECT_EQ(log.find("] TRACE: value 42\n"), 25u) << log;
    EXPECT_EQ(log.back(), '\n');
    // One newline in all means one trace call gives one line, with nothing left over from the
    // first init.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST_F(DiagnosticsTest, CycleLogsArchivesAndTruncatesAGrownLog) {
    expect_child_ok([] {
        CHILD_CHECK(diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR | NUBRA_DIAG_TRACE_TO_STDERR |
                                         NUBRA_DIAG_REDIRECT_STDOUT | NUBRA_DIAG_TRACE_TO_STDOUT,
                                     "stdout", "stderr") == 0);
        diagnostics_set_max_file_sizes(10, 10);
        // Both logs are empty, so neither is over its limit of 10 and the call succeeds without
        // cycling.
        CHILD_CHECK(diagnostics_cycle_logs() == 0);  // nothing grown yet
        // With both trace flags set, this one call writes to both logs and moves both size
        // counters.
        nubra_trace("first");
        CHILD_CHECK(stderr_file_size > 10 && stdout_file_size > 10);
        CHILD_CHECK(diagnostics_cycle_logs() == 0);
        // The counters must restart with the truncated files, or the next cycle would judge the
        // new logs by the old sizes.
        CHILD_CHECK(stderr_file_size == 0 && stdout_file_size == 0);
        fprintf(stderr, "after\n");
        printf("after\n");
        return 0;
    });
    // The trace line must be in the archive and gone from the live log, which holds just what was
    // written after cycling.
    for (const char* name : {"stderr", "stdout"}) {
        const std::string old_log = read_file(dir_.file(std::string(name) + ".old"));
        EXPECT_NE(old_log.find("TRACE: first\n"), std::string::npos) << name;
        EXPECT_EQ(read_file(dir_.file(std::string(name) + ".txt")), "after\n") << name;
    }
}

TEST_F(DiagnosticsTest, SettersAndThresholds) {
    expect_child_ok([] {
        // The default limit is 2 MiB for each stream: 2 * 1024 * 1024 = 2097152.
        CHILD_CHECK(max_stdout_file_size == 2097152 && max_stderr_file_size == 2097152);
        CHILD_CHECK(diagnostics_set_max_file_sizes(0, 1000) == 0);
        // A size of 0 means "leave as is", so the limits can be set one at a time.
        CHILD_CHECK(max_stdout_file_size == 2097152 && max_stderr_file_size == 1000);
        CHILD_CHECK(diagnostics_set_symstore("first") == 0);
        CHILD_CHECK(diagnostics_set_symstore("second") == 0);
        // The first symstore value wins. The second call also returns 0, so a caller cannot tell
        // from the result that its value was ignored.
        CHILD_CHECK(strcmp(diagnostics_get_symstore(), "first") == 0);
        CHILD_CHECK(!diagnostics_is_aborted_via_gui());
        CHILD_CHECK(diagnostics_set_aborted_via_gui() == 0);
        CHILD_CHECK(diagnostics_is_aborted_via_gui());
        CHILD_CHECK(diagnostics_trace_to_debugger() == 0);
        nubra_info("note %d", 1);
        return 0;
    });
}

// ---- Signal handlers ----

TEST_F(DiagnosticsTest, IgnoredSignalsStayIgnoredUnlessForced) {
    expect_child_ok([] {
        // Set before the handlers are installed, as when a parent process starts the program with
        // SIGPIPE ignored.
        signal(SIGPIPE, SIG_IGN);
        CHILD_CHECK(nubra_install_signal_handlers() == 0);
        struct sigaction action;
        sigaction(SIGPIPE, nullptr, &action);
        CHILD_CHECK(action.sa_handler == SIG_IGN);
        sigaction(SIGSEGV, nullptr, &action);
        CHILD_CHECK(action.sa_handler == nubra_catch_signal);
        // The forced variant replaces SIG_IGN, which the ordinary installation above left in
        // place.
        CHILD_CHECK(nubra_set_signal_handler_force(SIGPIPE, nubra_catch_signal) == 0);
        sigaction(SIGPIPE, nullptr, &action);
        CHILD_CHECK(action.sa_handler == nubra_catch_signal);
        return 0;
    });
}

TEST_F(DiagnosticsTest, SigpipeAndSighupDoNotEndTheProcess) {
    expect_child_ok([] {
        CHILD_CHECK(diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR, "stdout", "stderr") == 0);
        CHILD_CHECK(nubra_set_signal_handler(SIGHUP, nubra_catch_signal) == 0);
        // raise returns after the handler has run, so the three lines reach the log in this fixed
        // order. The SIGPIPE handler comes from init, while SIGHUP is set explicitly.
        raise(SIGPIPE);
        raise(SIGHUP);
        fprintf(stderr, "still running\n");
        return 0;
    });
    EXPECT_EQ(read_file(dir_.file("stderr.txt")),
              "SIGPIPE: write on a pipe with no reader\nSIGHUP: terminal line hangup\n"
              "still running\n");
}

struct FatalSignalCase {
    int sig;
    // The exact text the log must begin with, newline included.
    const char* text;
};

class FatalSignalTest : public ::testing::TestWithParam<FatalSignalCase> {};

TEST_P(FatalSignalTest, NamesTheSignalReportsAndExits193) {
    TempDir dir;
    const int sig = GetParam().sig;
    int rc = run_in_child(dir.path(), [sig] {
        // Status 2 keeps a failed init apart from the expected 193.
        if (diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR, "stdout", "stderr") != 0) return 2;
        crash_report_set_tool_dirs("");
        nubra_set_signal_handler(sig, nubra_catch_signal);
        raise(sig);
        // Reached if the handler returns, and the parent checks that this word is absent.
        fprintf(stderr, "survived\n");
        return 0;
    });
    // A plain 193 shows that the handler ended the process by exiting. A death by the signal
    // itself would come back as 1000 plus its number.
    EXPECT_EQ(rc, 193);
    const std::string log = read_file(dir.file("stderr.txt"));
    // rfind with position 0 can match just at the start, so this is a prefix test: nothing may
    // precede the signal's name.
    EXPECT_EQ(log.rfind(GetParam().text, 0), 0u) << log;
    EXPECT_NE(log.find("built using NUBRA library version 7.5.0\n"), std::string::npos);
    // The distance from the last match to the end equals the text's own length, so nothing may
    // follow the exit notice.
    EXPECT_EQ(log.size() - log.rfind("\nExiting...\n"), strlen("\nExiting...\n")) << log;
    EXPECT_EQ(log.find("survived"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FatalSignalTest,
    ::testing::Values(FatalSignalCase{SIGSEGV, "SIGSEGV: segmentation violation\n"},
                      FatalSignalCase{SIGILL, "SIGILL: illegal instruction\n"},
                      FatalSignalCase{SIGABRT, "SIGABRT: abort called\n"},
                      FatalSignalCase{SIGBUS, "SIGBUS: bus error\n"},
                      FatalSignalCase{SIGSYS, "SIGSYS: system call given invalid argument\n"},
                      FatalSignalCase{SIGINT, "SIGINT: interrupt program\n"},
                      FatalSignalCase{SIGUSR1, "unknown signal 10\n"}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.sig);
                         });

TEST_F(DiagnosticsTest, SignalExitCodeCanBeChanged) {
    int rc = run_in_child(dir_.path(), [] {
        if (diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR, "stdout", "stderr") != 0) return 2;
        crash_report_set_tool_dirs("");
        // Replaces the 193 that the cases above expect. The setting lives in the child, so it does
        // not carry over to other tests.
        set_signal_exit_code(77);
        raise(SIGSEGV);
        return 0;
    });
    EXPECT_EQ(rc, 77);
}

}  // namespace
