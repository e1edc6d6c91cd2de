// The restart check end to end: the project's example job passes a fixed
// set of seeds; the two example jobs with a restart fault fail it, with
// the faulty run named; and the command line's exit statuses.
#include "restart_check.h"
#include "restart_check_cli.h"

#include "common_test_support.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test_support::contains;
using test_support::TempDir;

const std::string kBuild = std::string(NUBRA_BIN_DIR) + "/..";

RestartCheckConfig config_for(const std::string& job_dir, const TempDir& dir) {
    RestartCheckConfig cfg;
    sim_test::use_wrapper_under_test(cfg.sim);
    cfg.sim.job_dir = job_dir;
    cfg.work_dir = dir.path();
    return cfg;
}

// Runs the simulator's command line with args, its standard output into
// out; the exit status, or -1 when it did not end within timeout seconds.
int run_cli(const std::vector<std::string>& args, const std::string& out, double timeout = 120) {
    std::vector<std::string> all = {std::string(NUBRA_BIN_DIR) + "/nubra_client_sim"};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) dup2(fd, 1);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = test_support::wait_child(pid, timeout);
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What CI runs on every change: the example job under five seeds that
// between them draw every kind but the client loss (whose 30 s of patience
// would dominate the time).
TEST(RestartCheckE2E, ExampleJobPassesFixedSeeds) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    RestartCheckConfig cfg = config_for(kBuild + "/example_job", dir);
    cfg.runs = 5;
    cfg.seed = 1;
    cfg.jobs = 5;
    cfg.kinds = {"kill", "quit", "suspend_short", "suspend_long", "sigstop"};
    cfg.sim.nthreads = 2;
    RestartReport report;
    ASSERT_EQ(run_restart_check(cfg, report), 0) << report.error;
    std::string text = restart_report_text(report, cfg, "nubra_client_sim");
    EXPECT_TRUE(report.passed()) << text;
    int restarts = 0;
    for (const RestartRun& run : report.runs) restarts += run.wrapper_starts - 1;
    EXPECT_GT(restarts, 0) << "the seeds interrupt the job\n" << text;
}

struct FaultCase {
    const char* job;
    const char* first_finding;
};

class RestartCheckFaultE2E : public ::testing::TestWithParam<FaultCase> {};

// Three kills, each in a step of the six-step task: every one lands in the
// fault's window but for a tenth of each step, so the run fails.
TEST_P(RestartCheckFaultE2E, FaultyJobFailsAndItsRunIsNamed) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string out = dir / "report.txt", json = dir / "report.json";
    std::vector<std::string> args = {"--restart-check", "--schedule", "1.6:kill,2.9:kill,4.3:kill", "--dir",
                                     dir.path(), "--json", json, "--wrapper", test_support::wrapper_under_test()};
    std::vector<std::string> emulator = test_support::wrapper_emulator();
    if (!emulator.empty()) {
        std::string words;
        for (const std::string& w : emulator) words += (words.empty() ? "" : " ") + w;
        args.insert(args.end(), {"--emulator", words});
    }
    args.push_back(kBuild + "/restart_faults/" + GetParam().job);
    EXPECT_EQ(run_cli(args, out), 1);
    std::string text = test_support::read_file(out);
    EXPECT_TRUE(contains(text, std::string("run 1 (seed 1) failed: ") + GetParam().first_finding)) << text;
    EXPECT_TRUE(contains(text, " after a kill at 1.6 s")) << text;
    EXPECT_TRUE(contains(text, "rerun: ")) << text;
    EXPECT_TRUE(contains(text, "--restart-check --schedule 1.6:kill,2.9:kill,4.3:kill")) << text;
    EXPECT_TRUE(contains(text, "kill                1       1")) << text;
    EXPECT_TRUE(contains(text, "restart check FAILED")) << text;
    std::string doc = test_support::read_file(json);
    EXPECT_TRUE(contains(doc, "\"passed\": false")) << doc;
    EXPECT_TRUE(contains(doc, "\"schedule_text\": \"1.6:kill,2.9:kill,4.3:kill\"")) << doc;
}

INSTANTIATE_TEST_SUITE_P(Examples, RestartCheckFaultE2E,
                         ::testing::Values(FaultCase{"appending_job", "appending_result.txt differs at byte"},
                                           FaultCase{"inplace_job", "inplace_result.txt differs at byte"}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.job); });

// A small job of the test's own in a job directory under dir.
std::string small_job(const TempDir& dir, const std::string& task_body, const std::string& extra = "") {
    std::string job = dir / "job";
    EXPECT_EQ(mkdir(job.c_str(), 0700), 0);
    sim_test::script(job + "/t.sh", task_body);
    sim_test::write_job(job, "<task><application>t.sh</application></task>\n" + extra);
    return job;
}

// The check stops with the reason when its reference cannot be trusted: a
// reference that fails (its own explanation given), outputs that differ
// between two undisturbed runs (each named, as the job's own noise), or a
// pattern that does not compile. No disturbed run is made.
TEST(RestartCheckE2E, UntrustworthyReferenceEndsTheCheck) {
    struct Case {
        const char* what;
        const char* body;
        std::vector<std::string> ignore;
        std::string error;
        std::vector<std::string> findings;
    } cases[] = {
        {"a job that always fails", "echo result > r.txt; exit 3", {},
         "the reference run itself failed: it did not finish: a task failed",
         {"task 1 (t.sh) failed: exit code 3"}},
        {"outputs with dates and names of their own",
         "echo 42 > result.txt; date +%s%N > stamp.txt; echo \"# Current dir: $$\" > log.txt", {},
         "differ between two undisturbed runs",
         {"log.txt differs between undisturbed runs; use --ignore-lines or --compare",
          "stamp.txt differs between undisturbed runs; use --ignore-lines or --compare"}},
        {"a pattern that does not compile", "echo 42 > result.txt", {"stamp_(1"},
         "bad pattern: the pattern \"stamp_(1\" does not compile", {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        RestartCheckConfig cfg = config_for(small_job(dir, c.body), dir);
        cfg.runs = 1;
        cfg.ignore = c.ignore;
        RestartReport report;
        EXPECT_EQ(run_restart_check(cfg, report), -1) << c.what;
        EXPECT_TRUE(contains(report.error, c.error)) << c.what << ": " << report.error;
        std::string found;
        for (const RestartFinding& f : report.reference.findings) found += f.text + "\n";
        for (const std::string& f : c.findings) EXPECT_TRUE(contains(found, f)) << c.what << ":\n" << found;
        EXPECT_TRUE(report.runs.empty()) << c.what;
    }
}

// The same noise, left out by name and by line, passes; the command line
// exits 2 for the failing reference.
TEST(RestartCheckE2E, NoiseLeftOutByNameAndLinePasses) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string job = small_job(dir,
                                "echo 42 > result.txt; date +%s%N > stamp_$$.txt; "
                                "printf '# Current dir: %s\\nanswer 42\\n' $$ > log.txt; sleep 1");
    RestartCheckConfig cfg = config_for(job, dir);
    cfg.schedule = "0.5:kill";
    cfg.ignore = {"^stamp_\\d+\\.txt$"};
    LineIgnore li;
    ASSERT_TRUE(parse_ignore_lines("^log\\.txt$:^# Current dir:", li));
    cfg.ignore_lines = {li};
    RestartReport report;
    ASSERT_EQ(run_restart_check(cfg, report), 0) << report.error;
    EXPECT_TRUE(report.passed()) << restart_report_text(report, cfg, "nubra_client_sim");

    TempDir other;
    ASSERT_TRUE(other.ok());
    std::string failing = small_job(other, "exit 3");
    std::vector<std::string> args = {"--restart-check", "--runs", "1", "--dir", other / "new_dir", "--wrapper",
                                     test_support::wrapper_under_test()};
    std::string words;
    for (const std::string& w : test_support::wrapper_emulator()) words += (words.empty() ? "" : " ") + w;
    if (!words.empty()) args.insert(args.end(), {"--emulator", words});
    args.push_back(failing);
    EXPECT_EQ(run_cli(args, other / "out.txt"), 2);
    std::string text = test_support::read_file(other / "out.txt");
    EXPECT_TRUE(contains(text, "reference: task 1 (t.sh) failed: exit code 3")) << text;
}

// An unconfined job whose task double-forks a helper: the kill leaves the
// helper running, the restarted wrapper ends it and says so, and the run
// passes instead of failing on the helper.
TEST(RestartCheckE2E, HelperLeftByAKillIsEndedByTheRestartedWrapper) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string job = small_job(dir,
                                "( setsid sleep 60 </dev/null >/dev/null 2>&1 & )\n"
                                "sleep 1.5; echo 42 > result.txt");
    RestartCheckConfig cfg = config_for(job, dir);
    cfg.schedule = "0.8:kill";
    cfg.keep_all = true;
    RestartReport report;
    ASSERT_EQ(run_restart_check(cfg, report), 0) << report.error;
    EXPECT_TRUE(report.passed()) << restart_report_text(report, cfg, "nubra_client_sim");
    ASSERT_EQ(report.runs.size(), 1u);
    std::string log = test_support::read_file(report.runs[0].dir + "/slot/stderr.txt");
    EXPECT_TRUE(contains(log, "left running by a previous instance of this slot")) << log;
}

TEST(RestartCheckE2E, BadCommandLinesExitWithTwo) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<std::vector<std::string>> bad = {
        {"--restart-check"},
        {"--restart-check", "--runs", "0", "job"},
        {"--restart-check", "--kinds", "kill,explode", "job"},
        {"--restart-check", "-j"},
        {"--restart-check", "--bogus", "job"},
        {"--restart-check", "--schedule", "3:explode", kBuild + "/example_job"},
        {"--restart-check", dir / "no_such_job"},
    };
    for (const auto& args : bad) {
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        EXPECT_EQ(run_cli(args, dir / "out.txt"), 2) << shown;
    }
    EXPECT_EQ(run_cli({"--restart-check", "--help"}, dir / "help.txt"), 0);
    EXPECT_TRUE(contains(test_support::read_file(dir / "help.txt"), "--schedule TEXT"));
}

TEST(RestartCheckE2E, OnlyTheRestartCheckSeesItsOptions) {
    char a0[] = "nubra_client_sim", a1[] = "--restart-check", a2[] = "--", a3[] = "job";
    char* with[] = {a0, a1, a3};
    char* after[] = {a0, a3, a2, a1};
    EXPECT_TRUE(wants_restart_check(3, with));
    EXPECT_FALSE(wants_restart_check(4, after));  // an argument for the wrapper
}

}  // namespace
