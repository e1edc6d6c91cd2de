// Containment, end to end under the client simulator: a task's
// double-forked daemon comes to the wrapper bearing the task's mark, and is
// suspended, counted and killed with the task; a suspended task is gone at once after quit, abort or
// client loss; processes that ignore SIGTERM are gone after a time limit
// and at the end of the job.
#include <map>

#include "process_mark.h"

#include "common_test_support.h"
#include "tools/containment_support.h"

using namespace containment;

namespace {

using Containment = Job;

TEST_F(Containment, DoubleForkedDaemonIsSuspendedCountedAndKilled) {
    // The subshell starts a CPU burner and ends at once: the burner's parent
    // is gone, and it is no longer in the task's tree. The task touches its
    // checkpoint file every second, so the wrapper samples CPU every tick.
    script("double_fork.sh",
           "( while :; do :; done & echo $! > orphan.pid )\n"
           "while :; do sleep 1; touch task_ckpt; done");
    job("<task><application>double_fork.sh</application><multi_process/>"
        "<checkpoint_filename>task_ckpt</checkpoint_filename></task>\n");
    int orphan = 0, wrapper = 0;
    SEEN orphan_seen;
    bool adopted = false, counted = false, stopped = false, continued = false, quit = false;
    double quit_at = -1;
    cfg_.on_tick = [&](ClientSim& sim, double t) {
        if (!orphan) {
            orphan = read_pid(sim.slot_dir() + "/orphan.pid");
            if (orphan) orphan_seen = SEEN(orphan);
            wrapper = sim.wrapper_pid();
            return;
        }
        // Adopted by the wrapper, not by the task (whose waits see only its
        // own children), and known there by the task's origin mark.
        if (!adopted) {
            adopted = parent_of(orphan) == wrapper &&
                      process_has_mark(orphan, NUBRA_ORIGIN_MARK_VAR, "task 1");
        }
        const SimEvent* st = sim.last_status();
        if (!counted && st && st->checkpoint_cpu >= 1.0) counted = true;
        if (counted && !stopped && sim.state() == "running") {
            sim.send_control("<suspend/>");
            stopped = true;
        }
        if (stopped && !continued && proc_state(orphan) == 'T') {
            sim.send_control("<resume/>");
            continued = true;
        }
        if (continued && !quit && proc_state(orphan) != 'T') {
            quit = sim.send_control("<quit/>");
            quit_at = t;
        }
        // Not adopted, or a step not reached: no use waiting longer.
        if (!quit && (t > 40 || (!adopted && t > 8))) sim.send_control("<quit/>");
    };
    SimResult r = run();
    ASSERT_GT(orphan, 0);
    EXPECT_TRUE(adopted) << "the orphan went to another process than the wrapper, or bears no task mark";
    EXPECT_TRUE(counted) << "the orphan's CPU time was not counted";
    EXPECT_TRUE(continued) << "the orphan was not stopped with the task";
    EXPECT_TRUE(quit) << "the orphan was not continued with the task";
    EXPECT_EQ(0, r.exit_status) << r.meaning;
    EXPECT_FALSE(r.timed_out);
    // Ended after the wrapper's ten checks at the latest, never left over.
    EXPECT_LT(exit_time(r) - quit_at, 14);
    EXPECT_FALSE(orphan_seen.alive());
}

// A suspended task acts on the kill at once, whatever ends the job.
struct STOP_CASE {
    const char* name;
    const char* request;  // a control message; null: the client process dies
};

class SuspendedTask : public Containment, public ::testing::WithParamInterface<STOP_CASE> {};

TEST_P(SuspendedTask, IsGoneAtOnce) {
    job("<task><application>soak_task</application><command_line>--sleep 600</command_line>"
        "</task>\n");
    pid_t client = 0;
    if (!GetParam().request) {
        client = fork();
        ASSERT_GE(client, 0);
        if (client == 0) {
            pause();
            _exit(0);
        }
        cfg_.give_client_pid = true;
        cfg_.client_pid = client;
    }
    int task = 0;
    SEEN task_seen;
    double sent_at = -1;
    bool suspended = false;
    cfg_.on_tick = [&](ClientSim& sim, double t) {
        if (!task) {
            std::string p = std::to_string(sim.wrapper_pid());
            task = atoi(read_text("/proc/" + p + "/task/" + p + "/children").c_str());
            if (task) task_seen = SEEN(task);
            return;
        }
        if (!suspended) {
            if (sim.state() == "running") sim.send_control("<suspend/>");
            suspended = proc_state(task) == 'T';
            return;
        }
        if (sent_at < 0) {
            if (GetParam().request && !sim.send_control(GetParam().request)) return;
            if (!GetParam().request) {
                kill(client, SIGKILL);
                waitpid(client, nullptr, 0);
            }
            sent_at = t;
        }
        if (t > 60) sim.send_control("<quit/>");
    };
    SimResult r = run();
    ASSERT_TRUE(suspended);
    ASSERT_GT(sent_at, 0);
    EXPECT_EQ(0, r.exit_status) << r.meaning;
    EXPECT_FALSE(task_seen.alive());
    // The stopped task ends on the terminate signal, not after the ten
    // checks: the wrapper's reports stop only for the one check it takes.
    // (A lost client is looked for only every ten seconds.)
    double last_status = -1;
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::status) last_status = e.t;
    }
    EXPECT_LT(exit_time(r) - last_status, 4.0 * test_support::INSTRUMENTED_SLOWDOWN);
    if (GetParam().request) {
        EXPECT_LT(exit_time(r) - sent_at, 5.0 * test_support::INSTRUMENTED_SLOWDOWN);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, SuspendedTask,
                         ::testing::Values(STOP_CASE{"quit", "<quit/>"},
                                           STOP_CASE{"abort", "<abort/>"},
                                           STOP_CASE{"client_loss", nullptr}),
                         [](const ::testing::TestParamInfo<STOP_CASE>& i) {
                             return std::string(i.param.name);
                         });

// A task whose tree ignores SIGTERM reaches its time limit; a daemon that
// ignores it lives to the end of the job. Both are ended with SIGKILL after
// the ten checks, and the job still finishes.
TEST_F(Containment, TermIgnoringProcessesAreGoneAfterTimeLimitAndJobEnd) {
    script("stubborn.sh",
           "trap '' TERM\n"
           "echo $$ >> \"$1.pids\"\n"
           "sleep 600 & echo $! >> \"$1.pids\"\n"
           "while :; do sleep 1; done");
    job("<task><application>stubborn.sh</application><command_line>task</command_line>"
        "<time_limit>4</time_limit></task>\n"
        "<task><application>stubborn.sh</application><command_line>daemon</command_line>"
        "<daemon/></task>\n");
    std::map<std::string, std::vector<SEEN>> seen;
    cfg_.on_tick = [&](ClientSim& sim, double) {
        for (const char* who : {"task", "daemon"}) {
            see_listed(sim.slot_dir() + "/" + who + ".pids", seen[who]);
        }
    };
    SimResult r = run();
    // Ids written after the last tick's look are checked too.
    for (const char* who : {"task", "daemon"}) see_listed(r.slot_dir + "/" + who + ".pids", seen[who]);
    EXPECT_EQ(0, r.exit_status) << r.meaning;
    EXPECT_TRUE(r.finish_called);
    for (const char* who : {"task", "daemon"}) {
        for (const SEEN& p : seen[who]) EXPECT_FALSE(p.alive()) << who << " process " << p.pid;
        EXPECT_EQ(2u, seen[who].size()) << who;
    }
}

}  // namespace
