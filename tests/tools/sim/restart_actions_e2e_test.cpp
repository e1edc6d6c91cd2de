// The simulator's actions that the restart check is built from: a quit or
// a client loss followed by a restart in the same slot, and SIGSTOP and
// SIGCONT of the wrapper alone.
#include "client_sim.h"

#include "common_test_support.h"
#include "tools/sim_test_support.h"
#include "param_name.h"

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
    // Once the task is under way, so that the restart must carry it on.
    ASSERT_TRUE(parse_sim_trigger(std::string("started:") + GetParam(), a));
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
INSTANTIATE_TEST_SUITE_P(Actions, RestartAfterEnd, ::testing::Values("quit_restart", "lose_client"),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p);
                         });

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
    sim_test::script(cfg.job_dir + "/worker", "touch started; sleep 2.5");
    // The stop waits for the task; the resume for the test to have looked.
    SimAction stop, cont;
    ASSERT_TRUE(parse_sim_trigger("started:sigstop", stop));
    ASSERT_TRUE(parse_sim_trigger("seen:sigcont", cont));
    cfg.actions = {stop, cont};
    char wrapper_state = 0, task_state = 0;
    cfg.on_tick = [&](ClientSim& sim, double) {
        if (wrapper_state || !sim_test::exists(sim.slot_dir() + "/started")) return;
        char w = sim_test::proc_state(sim.wrapper_pid());
        if (w != 'T') return;  // the stop has yet to take hold
        wrapper_state = w;
        task_state = sim_test::proc_state(sim_test::first_child(sim.wrapper_pid()));
        std::ofstream(sim.slot_dir() + "/seen") << "";
    };
    SimResult r = sim_test::run_to_end(cfg);
    EXPECT_EQ(wrapper_state, 'T');
    EXPECT_NE(task_state, 'T');
    EXPECT_NE(task_state, 0);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.runs, 1);
}

}  // namespace
