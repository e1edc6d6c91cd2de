// The simulator's command line: its own failures are one clear line on
// standard error and a non-zero exit, and otherwise its exit status is the
// wrapper's.
#include "tools/sim_test_support.h"
#include "zip/lying_archive.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim_test::read_text;

// Runs build/bin/nubra_client_sim with the arguments (bounded to 60 s);
// its standard error goes to `err_path`, its standard output to `out_path`
// (or nowhere). Returns the wait status, or -1.
int run_sim(const std::vector<std::string>& args, const std::string& err_path,
            const std::string& out_path = "/dev/null") {
    std::vector<std::string> all{std::string(NUBRA_BIN_DIR) + "/nubra_client_sim"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        if (err < 0 || out < 0 || null < 0) _exit(120);
        dup2(null, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(121);
    }
    for (int i = 0; i < 600; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

struct ErrorCase {
    const char* name;
    // Arguments; "@" stands for the test's temporary directory.
    std::vector<std::string> args;
    const char* says;
};

class SimCommandLineErrors : public ::testing::TestWithParam<ErrorCase> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nubra_sim_cli_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(mkdir((dir_ + "/job").c_str(), 0755), 0);
        std::ofstream(dir_ + "/job/job.xml") << "<job_desc></job_desc>\n";
        std::ofstream(dir_ + "/not_a_program") << "this is not a program\n";
        chmod((dir_ + "/not_a_program").c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST_P(SimCommandLineErrors, OneLineAndNonZeroExit) {
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        if (a.compare(0, 1, "@") == 0) a = dir_ + a.substr(1);
        args.push_back(a);
    }
    std::string err_path = dir_ + "/err.txt";
    int status = run_sim(args, err_path);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 0);
    std::string err = read_text(err_path);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.compare(0, 18, "nubra_client_sim: "), 0) << err;
    EXPECT_NE(err.find(GetParam().says), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimCommandLineErrors,
    ::testing::Values(
        ErrorCase{"NoSuchJobDirectory", {"--dir", "@/run", "@/missing"}, "no such job directory"},
        ErrorCase{"NoWrapper", {"--dir", "@/run", "--wrapper", "@/no_such_wrapper", "@/job"},
                  "no wrapper to start"},
        ErrorCase{"WrapperThatCannotBeStarted",
                  {"--dir", "@/run", "--wrapper", "@/not_a_program", "@/job"},
                  "can't start the wrapper"},
        ErrorCase{"NoJobDirectoryGiven", {"--quiet"}, "no job directory given"},
        ErrorCase{"UnknownOption", {"--no-such-option", "@/job"}, "unknown option"},
        ErrorCase{"BadScriptedAction", {"--at", "5:explode", "@/job"}, "bad --at value"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

TEST(SimCommandLine, ExitStatusIsTheWrappers) {
    char tmpl[] = "/tmp/nubra_sim_cli_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/job").c_str(), 0755), 0);
    std::ofstream(dir + "/job/fail.sh") << "#!/bin/sh\nexit 1\n";
    chmod((dir + "/job/fail.sh").c_str(), 0755);
    std::ofstream(dir + "/job/job.xml")
        << "<job_desc><task><application>fail.sh</application></task></job_desc>\n";
    int status = run_sim({"--quiet", "--dir", dir + "/run", "--wrapper",
                          std::string(NUBRA_BIN_DIR) + "/nubra_wrapper", dir + "/job"},
                         dir + "/err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 195);  // a task that failed
    EXPECT_NE(read_text(dir + "/run/slot/stderr.txt").find("app exit status: 0x100"),
              std::string::npos);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(SimCommandLine, CheckListsTheProblemsAndFailsOnAnError) {
    char tmpl[] = "/tmp/nubra_sim_cli_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/job").c_str(), 0755), 0);
    sim_test::script(dir + "/job/t.sh", "true");
    std::ofstream(dir + "/job/data.csv") << "1.5\n";
    std::ofstream(dir + "/job/analyze.py") << "#!/usr/bin/no-such-python2\nprint(1)\n";
    chmod((dir + "/job/analyze.py").c_str(), 0755);
    {
        ziptest::ARCHIVE a(dir + "/job/in.zip");
        ASSERT_TRUE(a.add("ok.txt", "x") && a.add("../../escaped.txt", "x") && a.close());
    }
    struct Case {
        const char* job_xml;
        int exit_status;
        const char* says;
    } cases[] = {
        {"<job_desc>\n<task><application>t.sh</application><multi_process/>\n"
         "<command_line>--input data.csv</command_line></task>\n</job_desc>\n",
         0, "job.xml:3: warning: task 1 <command_line>: \"data.csv\" names a file of the job directory"},
        {"<job_desc>\n<task><application>analyze.py</application></task>\n</job_desc>\n", 1,
         "job.xml:2: error: task 1 <application>: the interpreter /usr/bin/no-such-python2 named in the first line of "
         "analyze.py is not there\n"},
        {"<job_desc>\n<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
         "<task><application>t.sh</application><multi_process/></task>\n</job_desc>\n",
         1, "member \"../../escaped.txt\"\n"},
        {"<job_desc>\n<task><aplication>t.sh</aplication></task>\n</job_desc>\n", 1,
         "job.xml:2: error: task 1 <aplication>: unknown element; did you mean <application>?\n"},
        {"<job_desc>\n<task><application>t.sh</application><multi_process/>\n"
         "<command_line>-n $NTHREADS</command_line></task>\n</job_desc>\n",
         0, "job.xml:3: note: task 1 <command_line>: expands to: -n 5\n"},
        {"<job_desc>\n<task><application>t.sh</application></task>\n</job_desc>\n", 0,
         "job.xml:2: warning: task 1: t.sh is a shell script"},
    };
    for (const Case& c : cases) {
        std::ofstream(dir + "/job/job.xml") << c.job_xml;
        int status = run_sim({"--check", "--nthreads", "5", dir + "/job"}, dir + "/err.txt", dir + "/out.txt");
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << c.job_xml;
        std::string out = read_text(dir + "/out.txt");
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_EQ(read_text(dir + "/err.txt"), "");
    }
    // An option of the wrapper's without its value: the check says nothing
    // of it on standard error (the wrapper itself logs it when it runs).
    int status = run_sim({"--check", dir + "/job", "--", "--nthreads"}, dir + "/err.txt", dir + "/out.txt");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(read_text(dir + "/err.txt"), "");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// --wrapper relative or absolute, started directly or through an
// emulator (env stands for one): a relative path is taken from the
// simulator's working directory, and what cannot be started is named before
// any slot is made.
struct WrapperPathCase {
    const char* name;
    const char* wrapper;   // "@" stands for the test directory
    const char* emulator;  // "" for none
    int exit_status;
    const char* says;      // on standard error; "" for nothing
};

class SimWrapperPath : public ::testing::TestWithParam<WrapperPathCase> {};

TEST_P(SimWrapperPath, IsFoundFromTheWorkingDirectoryAndCheckedFirst) {
    const WrapperPathCase& c = GetParam();
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string d = dir / "";
    ASSERT_EQ(mkdir((d + "job").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink((std::string(NUBRA_BIN_DIR) + "/nubra_wrapper").c_str(), (d + "bin/nubra_wrapper").c_str()), 0);
    sim_test::script(d + "job/t.sh", "echo ran > ran.txt");
    std::ofstream(d + "job/job.xml") << "<job_desc><task><application>t.sh</application></task></job_desc>\n";
    std::string wrapper = c.wrapper;
    if (wrapper[0] == '@') wrapper = d + wrapper.substr(1);
    std::vector<std::string> args = {std::string(NUBRA_BIN_DIR) + "/nubra_client_sim", "--quiet", "--dir",
                                     d + "run/deep/below", "--wrapper", wrapper};
    if (*c.emulator) args.insert(args.end(), {"--emulator", c.emulator});
    args.push_back(d + "job");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string err_path = d + "err.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        if (err < 0 || null < 0 || chdir(d.c_str()) != 0) _exit(120);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(121);
    }
    int status = test_support::wait_child(pid, 60);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::string err = read_text(err_path);
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << err;
    if (*c.says) {
        std::string says = c.says;
        for (size_t at = says.find('@'); at != std::string::npos; at = says.find('@')) says.replace(at, 1, d);
        EXPECT_NE(err.find(says), std::string::npos) << err;
        EXPECT_FALSE(sim_test::exists(d + "run/deep/below/slot")) << "a slot was made";
    } else {
        EXPECT_EQ(err, "");
        EXPECT_EQ(read_text(d + "run/deep/below/slot/ran.txt"), "ran\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimWrapperPath,
    ::testing::Values(
        WrapperPathCase{"RelativeNative", "bin/nubra_wrapper", "", 0, ""},
        WrapperPathCase{"AbsoluteNative", "@bin/nubra_wrapper", "", 0, ""},
        WrapperPathCase{"RelativeEmulated", "./bin/nubra_wrapper", "env", 0, ""},
        WrapperPathCase{"AbsoluteEmulated", "@bin/nubra_wrapper", "/usr/bin/env", 0, ""},
        WrapperPathCase{"RelativeMissingNative", "bin/missing", "", 2,
                        "no wrapper to start: @bin/missing (No such file or directory)"},
        WrapperPathCase{"RelativeMissingEmulated", "bin/missing", "env", 2,
                        "no wrapper to start: @bin/missing (No such file or directory)"},
        WrapperPathCase{"EmulatorMissing", "bin/nubra_wrapper", "no-such-emulator -L /x", 2,
                        "no emulator to start: no-such-emulator (no such program in PATH)"}),
    [](const ::testing::TestParamInfo<WrapperPathCase>& i) { return std::string(i.param.name); });

// A job that ends well but leaves a process of it running (a helper that
// left its session before the kill of the first run) fails the run: exit
// status 3, the process named on the "what happened" line.
// The helper drops the wrapper's slot mark and leaves the task's tree (a
// double fork), so the restarted wrapper cannot find it, neither by its mark
// nor below a task of the killed instance still on its way out; it keeps the
// simulator's mark.
TEST(SimCommandLine, ProcessThatOutlivesTheJobGivesExitStatusThree) {
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkdir((dir / "job").c_str(), 0755), 0);
    sim_test::script(dir / "job/t.sh",
                     "if [ -e first_run_done ]; then exit 0; fi\n"
                     "( env -u NUBRA_SLOT_MARK setsid sh -c 'touch helper_up; while :; do sleep 0.2; done' "
                     "</dev/null >/dev/null 2>&1 & )\n"
                     "while [ ! -e helper_up ]; do sleep 0.05; done\n"
                     "touch first_run_done\n"
                     "sleep 30\n");
    std::ofstream(dir / "job/job.xml")
        << "<job_desc><task><application>t.sh</application><multi_process/></task></job_desc>\n";
    // The first run marks itself done once its helper runs; the kill waits
    // for that mark.
    int status = run_sim({"--quiet", "--dir", dir / "run", "--wrapper", std::string(NUBRA_BIN_DIR) + "/nubra_wrapper",
                          "--when", "first_run_done:kill", dir / "job"},
                         dir / "err.txt", dir / "out.txt");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    std::string out = read_text(dir / "out.txt");
    EXPECT_EQ(WEXITSTATUS(status), 3) << out;
    EXPECT_NE(out.find("exit status 0: finished"), std::string::npos) << out;
    // The helper's shell, with or without the sleep it is in at the moment.
    EXPECT_NE(out.find(" of the job outlived it (found by the simulator's mark): pid "), std::string::npos) << out;
    EXPECT_NE(out.find("what happened: "), std::string::npos) << out;
}

// The emulator prefix stands before the wrapper: env, as the "emulator",
// puts a variable into the wrapper's environment, which the task inherits.
TEST(SimCommandLine, EmulatorStartsTheWrapper) {
    test_support::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(mkdir((dir / "job").c_str(), 0755), 0);
    sim_test::script(dir / "job/mark.sh", "echo \"mark=$NUBRA_EMULATED\" > mark.txt");
    std::ofstream(dir / "job/job.xml")
        << "<job_desc><task><application>mark.sh</application></task></job_desc>\n";
    int status = run_sim({"--quiet", "--dir", dir / "run", "--wrapper", std::string(NUBRA_BIN_DIR) + "/nubra_wrapper",
                          "--emulator", "/usr/bin/env NUBRA_EMULATED=yes", dir / "job"},
                         dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_text(dir / "err.txt");
    EXPECT_EQ(read_text(dir / "run/slot/mark.txt"), "mark=yes\n");
}

}  // namespace
