// The simulator's actions that the restart check is built from: a quit or
// a client loss followed by a restart in the same slot, and SIGSTOP and
// SIGCONT of the wrapper alone.
#include "client_sim.h"

#include "common_test_support.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

namespace {

using test_support::TempDir;

// A job whose task waits long on its first start and ends at once on the
// next: the run finishes only if the wrapper is started again.
SimConfig second_start_job(const TempDir& dir) {
    std::string job = dir / "job";
    EXPECT_EQ(mkdir(job.c_str(), 0700), 0);
    sim_test::script(job + "/worker", "[ -f started ] && exit 0\ntouch started\nsleep 60");
    sim_test::write_job(job, "<task><application>worker</application></task>\n");
    SimConfig cfg;
    sim_test::use_wrapper_under_test(cfg);
    cfg.job_dir = job;
    cfg.work_dir = dir / "run";
    EXPECT_EQ(mkdir(cfg.work_dir.c_str(), 0700), 0);
    cfg.timeout = 90;
    return cfg;
}

class RestartAfterEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(RestartAfterEnd, WrapperIsStartedAgainAndTheJobFinishes) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    SimConfig cfg = second_start_job(dir);
    SimAction a;
    ASSERT_TRUE(parse_sim_action(std::string("1:") + GetParam(), a));
    cfg.actions = {a};
    int ends = 0;
    cfg.on_wrapper_end = [&ends](ClientSim&, double) { ends++; };
    SimResult r = sim_test::run_to_end(cfg);
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_TRUE(r.finish_called);
}

// quit ends the first wrapper within a tick; a lost client within the
// runtime's 30 s of patience.
INSTANTIATE_TEST_SUITE_P(Actions, RestartAfterEnd, ::testing::Values("quit_restart", "lose_client"));

TEST(RestartActions, FinishedJobIsNotStartedAgain) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    SimConfig cfg = second_start_job(dir);
    sim_test::script(cfg.job_dir + "/worker", "exit 0");
    SimAction a;
    // Heartbeats stop at once, but the job ends long before the wrapper
    // would give up on the client: it finishes, and stays finished.
    ASSERT_TRUE(parse_sim_action("0:lose_client", a));
    cfg.actions = {a};
    cfg.restart_after_temporary_exit = false;
    SimResult r = sim_test::run_to_end(cfg);
    EXPECT_EQ(r.runs, 1);
    EXPECT_TRUE(r.finish_called);
}

TEST(RestartActions, SigstopHoldsTheWrapperAloneUntilSigcont) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    SimConfig cfg = second_start_job(dir);
    sim_test::script(cfg.job_dir + "/worker", "sleep 2.5");
    SimAction stop, cont;
    ASSERT_TRUE(parse_sim_action("0.8:sigstop", stop));
    ASSERT_TRUE(parse_sim_action("1.6:sigcont", cont));
    cfg.actions = {stop, cont};
    char wrapper_state = 0, task_state = 0;
    cfg.on_tick = [&](ClientSim& sim, double t) {
        if (t > 1.2 && t < 1.5 && !wrapper_state) {
            wrapper_state = sim_test::proc_state(sim.wrapper_pid());
            task_state = sim_test::proc_state(sim_test::first_child(sim.wrapper_pid()));
        }
    };
    SimResult r = sim_test::run_to_end(cfg);
    EXPECT_EQ(wrapper_state, 'T');
    EXPECT_NE(task_state, 'T');
    EXPECT_NE(task_state, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.runs, 1);
}

}  // namespace
