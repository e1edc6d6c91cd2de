// The restart check's outside view, against stand-in wrappers that break
// one rule each: a shell script in the wrapper's place writes the
// checkpoint file and starts task processes as a faulty wrapper would.
#include "restart_watch.h"

#include "common_test_support.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

namespace {

using test_support::TempDir;

std::vector<CheckedTask> job_tasks() {
    CheckedTask one, two, daemon;
    one.application = two.application = daemon.application = "worker";
    one.command_line = "--name one";
    two.command_line = "--name two";
    daemon.command_line = "--name one --daemon";
    daemon.daemon = true;
    return {one, two, daemon};
}

// Runs the job under the stand-in wrapper (a shell script body) and
// returns what the watch found. The stand-in marks what it starts with an
// origin mark, as the wrapper does (NUBRA_ORIGIN_MARK='task 1' PROGRAM).
// With kill_when, the simulator SIGKILLs the stand-in (and restarts it)
// at the first tick that file exists in the slot.
std::vector<RestartFinding> watch_fake(const std::string& body, std::vector<int>* left = nullptr,
                                       const std::vector<CheckedTask>& tasks = job_tasks(),
                                       const std::string& kill_when = "") {
    TempDir dir;
    EXPECT_TRUE(dir.ok());
    std::string job = dir / "job";
    EXPECT_EQ(mkdir(job.c_str(), 0700), 0);
    sim_test::write_job(job, "<task><application>worker</application><command_line>--name one</command_line></task>\n");
    sim_test::script(job + "/worker", "sleep 0.6");
    sim_test::script(dir / "wrapper",
                     "ck() { echo \"$1\" > wrapper_checkpoint.tmp && mv wrapper_checkpoint.tmp wrapper_checkpoint.txt; }\n"
                     "w=../project/worker\n" + body);
    SimConfig cfg;
    cfg.job_dir = job;
    cfg.work_dir = dir / "run";
    EXPECT_EQ(mkdir(cfg.work_dir.c_str(), 0700), 0);
    cfg.wrapper_path = dir / "wrapper";
    cfg.timeout = 30;
    RunWatch watch(tasks);
    bool killed = false;
    cfg.on_tick = [&](ClientSim& sim, double t) {
        watch.tick(sim, t);
        struct stat st;
        if (!kill_when.empty() && !killed && stat((sim.slot_dir() + "/" + kill_when).c_str(), &st) == 0) {
            killed = true;
            sim.kill_and_restart();
        }
    };
    cfg.on_wrapper_end = [&](ClientSim& sim, double t) {
        watch.wrapper_end(sim, t);
        if (left && !sim.ending_by_kill()) *left = sim.job_processes();
    };
    ClientSim sim(cfg);
    SimResult r;
    EXPECT_EQ(sim.run(r), 0) << r.error;
    return watch.findings();
}

std::string joined(const std::vector<RestartFinding>& f) {
    std::string out;
    for (const RestartFinding& x : f) out += x.text + "\n";
    return out;
}

TEST(RestartWatch, EachBrokenRuleIsFoundByItsStandInWrapper) {
    struct Case {
        const char* rule;
        const char* body;
        const char* finding;
    } cases[] = {
        {"a task recorded complete is started again",
         "ck '1 0.5 1.0'; sleep 0.3; NUBRA_ORIGIN_MARK='task 1' $w --name one; ck '1 1 2'", "task 1 started again at"},
        {"two instances of one task at once",
         "ck '0 0 0'; NUBRA_ORIGIN_MARK='task 1' $w --name one & NUBRA_ORIGIN_MARK='task 1' $w --name one & wait", "2 instances of task 1 at once"},
        {"a task started again under other arguments",
         "ck '1 0.5 1.0'; sleep 0.3; NUBRA_ORIGIN_MARK='task 1' $w --name other; ck '1 1 2'", "task 1 started again at"},
        {"the checkpoint's task count falls", "ck '2 5 1'; sleep 0.8; ck '1 5 2'; sleep 0.8",
         "the wrapper checkpoint's task count fell from 2 to 1"},
        {"the checkpoint's CPU time falls", "ck '1 5 1'; sleep 0.8; ck '1 2 2'; sleep 0.8",
         "the wrapper checkpoint's CPU time fell from 5.00 s to 2.00 s"},
    };
    for (const Case& c : cases) {
        std::string found = joined(watch_fake(c.body));
        EXPECT_TRUE(test_support::contains(found, c.finding)) << c.rule << ":\n" << found;
    }
}

TEST(RestartWatch, ProcessLeftAfterTheWrapperEndsIsFoundAndEnded) {
    // A daemon of the job, in a session of its own and deaf to SIGTERM and
    // SIGHUP, outlives a wrapper that does not stop it. It lives long: on a
    // host loaded enough, the simulator may notice the wrapper's end late.
    std::vector<int> left = {0};
    std::string found = joined(watch_fake(
        "setsid sh -c 'trap \"\" TERM HUP; sleep 300' </dev/null >/dev/null 2>&1 &\nsleep 0.3", &left));
    EXPECT_TRUE(test_support::contains(found, "of the job still alive 2 s after the wrapper ended")) << found;
    EXPECT_TRUE(left.empty()) << "the watch ends what it found";
}

// After the check's own SIGKILL of an unconfined job, a double-forked
// helper lives on by design: the restarted wrapper is to end it and say so.
// One that does not is found; one that does passes.
TEST(RestartWatch, WhatAKillLeftIsTheRestartedWrappersToEnd) {
    const std::string first_start =
        "if [ ! -e started_once ]; then\n"
        "  setsid sh -c 'trap \"\" TERM HUP; exec sleep 300' </dev/null >/dev/null 2>&1 &\n"
        "  echo $! > helper.pid; touch started_once; sleep 20; exit 0\n"
        "fi\n";
    struct Case {
        const char* what;
        const char* second_start;
        const char* finding;  // "" for none
    } cases[] = {
        {"the restarted wrapper leaves it", "sleep 0.5", "left by the kill still alive"},
        {"the restarted wrapper ends it and says so",
         "kill -9 $(cat helper.pid); echo 'ended 1 process left running by a previous instance of this slot' >> "
         "stderr.txt; sleep 0.5",
         ""},
        // A second for the watch to see the helper alive after the restart
        // (it looks every 0.1 s), however loaded the host.
        {"the restarted wrapper ends it silently", "sleep 1; kill -9 $(cat helper.pid); sleep 0.5",
         "without saying so"},
    };
    for (const Case& c : cases) {
        std::vector<int> left = {0};
        std::string found = joined(watch_fake(first_start + c.second_start, &left, job_tasks(), "started_once"));
        if (c.finding[0]) {
            EXPECT_TRUE(test_support::contains(found, c.finding)) << c.what << ":\n" << found;
        } else {
            EXPECT_EQ(found, "") << c.what;
        }
        EXPECT_TRUE(left.empty()) << c.what << ": nothing outlives the run";
    }
}

TEST(RestartWatch, WellBehavedRunGivesNoFinding) {
    // Task 1, then task 2, each started once after the checkpoint names it;
    // the daemon shares task 1's words but is not a task.
    std::string found = joined(watch_fake(
        "ck '0 0 0'; NUBRA_ORIGIN_MARK='daemon 1' $w --name one --daemon & d=$!; NUBRA_ORIGIN_MARK='task 1' $w --name one; ck '1 0.5 1'; "
        "NUBRA_ORIGIN_MARK='task 2' $w --name two; ck '2 1 2'; kill $d; wait"));
    EXPECT_EQ(found, "");
}

// A task without a command line: its helper, left to the wrapper, and the
// daemon's own processes run on after the task is recorded complete. None
// is the task started again (their arguments would all match an empty
// command line).
TEST(RestartWatch, HelpersOfACompletedTaskWithoutACommandLineAreNotItsRestart) {
    CheckedTask one, two, daemon;
    one.application = two.application = daemon.application = "worker";
    daemon.daemon = true;
    std::string found = joined(watch_fake(
        "ck '0 0 0'; NUBRA_ORIGIN_MARK='daemon 1' sleep 3 & d=$!; NUBRA_ORIGIN_MARK='task 1' sleep 2 & h=$!; NUBRA_ORIGIN_MARK='task 1' $w; ck '1 0.5 1'; "
        "sleep 0.3; NUBRA_ORIGIN_MARK='task 2' $w; NUBRA_ORIGIN_MARK='daemon 1' sleep 0.4; ck '2 1 2'; kill $d $h; wait",
        nullptr, {one, daemon, two}));
    EXPECT_EQ(found, "");
}

TEST(RestartWatch, StatusRulesHoldWithinEachStartOfTheWrapper) {
    using sim_test::event;
    using sim_test::status_event;
    struct Case {
        const char* what;
        std::vector<SimEvent> timeline;
        std::string finding;
    } cases[] = {
        {"rising", {event(0, SimEventType::start), status_event(1, 0.1, 0, 0.1), status_event(2, 0.2, 0, 0.5)}, ""},
        {"fraction falls", {event(0, SimEventType::start), status_event(1, 0.1, 0, 0.5), status_event(3, 0.2, 0, 0.25)},
         "fraction done fell from 0.5000 to 0.2500 at 3.0 s\n"},
        {"falls across a restart only",
         {event(0, SimEventType::start), status_event(1, 2.0, 0, 0.5), event(2, SimEventType::start), status_event(3, 1.0, 1.0, 0.3)}, ""},
        {"above 1", {event(0, SimEventType::start), status_event(1, 0.1, 0, 1.5)}, "fraction done 1.5000 above 1 at 1.0 s\n"},
        {"CPU falls", {event(0, SimEventType::start), status_event(1, 2.0, 0, 0.1), status_event(2, 1.5, 0, 0.2)},
         "reported CPU time fell from 2.00 s to 1.50 s at 2.0 s\n"},
        {"no fraction", {event(0, SimEventType::start), status_event(1, 0.1, 0, 0.5), status_event(2, 0.2, 0, -1)}, ""},
    };
    for (const Case& c : cases) {
        RunWatch watch(job_tasks());
        SimResult r;
        r.timeline = c.timeline;
        watch.check_statuses(r);
        EXPECT_EQ(joined(watch.findings()), c.finding) << c.what;
    }
}

}  // namespace
