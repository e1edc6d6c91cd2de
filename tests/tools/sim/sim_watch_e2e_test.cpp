// End to end: what the simulator sees of the job's processes itself. A
// child that burns CPU through a short suspend is caught by the
// simulator's own samples around the suspend; a helper that leaves its
// session before a kill and outlives the job is listed by mark, killed,
// and fails the run.
#include "client_sim.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process_mark.h"
#include "procinfo.h"

#include <string>

namespace {

using sim_test::script;

class SimWatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        job_dir_ = dir_ / "job";
        ASSERT_EQ(mkdir(job_dir_.c_str(), 0755), 0);
        cfg_.job_dir = job_dir_;
        cfg_.work_dir = dir_ / "run";
        sim_test::use_wrapper_under_test(cfg_);
        cfg_.timeout = 60;
    }
    static std::string explained(const SimResult& r) {
        std::string s;
        for (const std::string& x : r.explanations) s += x + "\n";
        return s;
    }
    test_support::TempDir dir_;
    std::string job_dir_;
    SimConfig cfg_;
};

struct SuspendCase {
    const char* name;
    const char* task_extra;
    bool warns;
};

// CPU seconds of pid as the process table gives them (user + system).
double table_cpu(int pid) {
    PROCINFO p;
    return pid > 0 && procinfo_read(pid, p) ? p.user_cpu_time + p.kernel_cpu_time : -1;
}

class ShortSuspend : public SimWatch, public ::testing::WithParamInterface<SuspendCase> {};

// A suspend of a second or two, well under the wrapper's 10 s CPU
// sampling. The test drives the condition: the task runs at the lowest
// priority, so on a busy host the burning child may get little CPU; the
// resume waits (at most 30 s) until it has had 0.1 s since the simulator's
// first sample, and comes 1.5 s after it where nothing is to burn.
TEST_P(ShortSuspend, CpuOfTheJobIsSampledAroundIt) {
    script(job_dir_ + "/t.sh",
           "sh -c 'while :; do :; done' &\nb=$!\necho $b > burner.pid.tmp\nmv burner.pid.tmp burner.pid\n"
           "sleep 2.5\nkill $b\n");
    sim_test::write_job(job_dir_, "<task><application>t.sh</application>" + std::string(GetParam().task_extra) +
                                      "</task>\n");
    double suspended_at = -1, stopped_at = -1, burner_cpu = 0;
    int burner = 0;
    bool resumed = false;
    cfg_.on_tick = [&](ClientSim& sim, double t) {
        if (suspended_at < 0) {
            burner = atoi(sim_test::read_text(sim.slot_dir() + "/burner.pid").c_str());
            if (burner <= 0) return;
            sim.request_control("<suspend/>");
            suspended_at = t;
        } else if (stopped_at < 0) {
            // The simulator takes its first sample at the look that comes
            // 0.5 s after the suspend and finds a process of the job
            // stopped; this one comes after it (or gives up after 20 s).
            bool stopped = false;
            for (int pid : sim.job_processes()) stopped |= pid != sim.wrapper_pid() && sim_test::proc_state(pid) == 'T';
            if (!(t >= suspended_at + 0.7 && stopped) && t < suspended_at + 20) return;
            stopped_at = t;
            burner_cpu = table_cpu(burner);
        } else if (!resumed) {
            bool burnt = table_cpu(burner) >= burner_cpu + 0.1;
            bool waited = t > stopped_at + (GetParam().warns ? 30 : 1.5);
            if (burnt || waited) {
                sim.request_control("<resume/>");
                resumed = true;
            }
        }
    };
    SimResult r = sim_test::run_to_end(cfg_);
    EXPECT_EQ(r.exit_status, 0) << explained(r);
    ASSERT_TRUE(resumed);
    bool warned = explained(r).find("while it was suspended") != std::string::npos;
    EXPECT_EQ(warned, GetParam().warns) << explained(r);
    if (GetParam().warns) {
        ASSERT_EQ(r.suspend_cpu.size(), 1u);
        EXPECT_NE(explained(r).find("pid " + std::to_string(burner) + " (sh)"), std::string::npos) << explained(r);
    }
    EXPECT_TRUE(r.lingering.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortSuspend,
                         ::testing::Values(SuspendCase{"ChildOfAShellScript", "", true},
                                           SuspendCase{"WholeTreeStopped", "<multi_process/>", false}),
                         [](const ::testing::TestParamInfo<SuspendCase>& i) { return std::string(i.param.name); });

// The first run starts a helper in a session of its own and out of the
// task's tree (a double fork), which a kill of the wrapper's process group
// misses, and which drops the wrapper's slot mark, so the restarted wrapper
// cannot find it either, by its mark or below a task of the killed instance
// still on its way out (it keeps the simulator's mark); the restarted run
// finishes.
TEST_F(SimWatch, ProcessThatOutlivesTheJobIsListedKilledAndFailsTheRun) {
    sim_test::write_job(job_dir_, "<task><application>t.sh</application><multi_process/></task>\n");
    script(job_dir_ + "/t.sh",
           "if [ -e first_run_done ]; then exit 0; fi\n"
           "touch first_run_done\n"
           "( env -u NUBRA_SLOT_MARK setsid sh -c 'echo $$ > helper.pid.tmp; mv helper.pid.tmp helper.pid; "
           "while :; do sleep 0.2; done' </dev/null >/dev/null 2>&1 & )\n"
           "sleep 30\n");
    bool killed = false;
    cfg_.on_tick = [&](ClientSim& sim, double) {
        if (!killed && sim_test::exists(sim.slot_dir() + "/helper.pid")) {
            sim.kill_and_restart();
            killed = true;
        }
    };
    SimResult r = sim_test::run_to_end(cfg_);
    ASSERT_TRUE(killed);
    EXPECT_EQ(r.exit_status, 0) << explained(r);
    EXPECT_EQ(r.runs, 2);
    int helper = atoi(sim_test::read_text(r.slot_dir + "/helper.pid").c_str());
    ASSERT_GT(helper, 0);
    // The helper's shell, and the sleep it may be in at the moment.
    bool listed = false;
    for (const std::string& who : r.lingering) listed |= who.rfind("pid " + std::to_string(helper) + " (sh)", 0) == 0;
    EXPECT_TRUE(listed) << explained(r);
    EXPECT_NE(explained(r).find(" of the job outlived it (found by the simulator's mark): pid "), std::string::npos)
        << explained(r);
    EXPECT_TRUE(test_support::wait_for([&] { return sim_test::ended(helper); }, 5)) << "the helper still runs";
}

// A process left in the slot is this run's when it carries the slot's
// mark alone (a task with <setenv> has no other); one that carries another
// simulator run's mark belongs to a job of that run in the same slot and is
// neither listed nor killed.
struct LeftCase {
    const char* name;
    bool other_sim_mark;
    bool listed;
};

class LeftInTheSlot : public SimWatch, public ::testing::WithParamInterface<LeftCase> {};

TEST_P(LeftInTheSlot, IsThisRunsByItsMarks) {
    script(job_dir_ + "/t.sh", "touch started; sleep 1");
    sim_test::write_job(job_dir_, "<task><application>t.sh</application><multi_process/></task>\n");
    pid_t left = 0;
    cfg_.on_tick = [&](ClientSim& sim, double) {
        // Once the task runs: before it the wrapper ends what a previous
        // instance of the slot left, which this process would look like.
        if (left || !sim_test::exists(sim.slot_dir() + "/started")) return;
        char slot_mark[64];
        if (slot_mark_value(sim.slot_dir().c_str(), slot_mark, sizeof slot_mark) != 0) return;
        std::string slot_entry = std::string(NUBRA_SLOT_MARK_VAR "=") + slot_mark;
        std::string sim_entry = NUBRA_SIM_MARK_VAR "=another-run";
        left = fork();
        if (left == 0) {
            setsid();
            // Lives far past any run on a loaded host; ended below either way.
            char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("300"), nullptr};
            char* env_both[] = {&slot_entry[0], &sim_entry[0], nullptr};
            char* env_slot[] = {&slot_entry[0], nullptr};
            execve(argv[0], argv, GetParam().other_sim_mark ? env_both : env_slot);
            _exit(127);
        }
    };
    SimResult r = sim_test::run_to_end(cfg_);
    ASSERT_GT(left, 0);
    EXPECT_EQ(r.exit_status, 0) << explained(r);
    bool listed = false;
    for (const std::string& who : r.lingering) listed |= who.rfind("pid " + std::to_string(left) + " ", 0) == 0;
    EXPECT_EQ(listed, GetParam().listed) << explained(r);
    // Killed when listed, else still running; ended here either way.
    int status = 0;
    if (GetParam().listed) {
        EXPECT_TRUE(test_support::wait_for([&] { return waitpid(left, &status, WNOHANG) == left; }, 5));
    } else {
        EXPECT_EQ(waitpid(left, &status, WNOHANG), 0) << "killed, though another run's";
        kill(left, SIGKILL);
        waitpid(left, &status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftInTheSlot,
                         ::testing::Values(LeftCase{"SlotMarkAlone", false, true},
                                           LeftCase{"AnotherRunsMark", true, false}),
                         [](const ::testing::TestParamInfo<LeftCase>& i) { return std::string(i.param.name); });

}  // namespace
