// The job's processes under the client simulator, with jobs that behave
// like real ones: a process belongs to the tree it came from (a daemon's
// helper is not the task's; a task's grandchild in a session of its own
// is), every way a task is ended ends its whole tree at once, and no way
// the wrapper ends leaves anything of the job running.
#include <sys/wait.h>

#include <algorithm>
#include <map>

#include "common_test_support.h"
#include "tools/containment_support.h"

using namespace containment;

namespace {

double max_status_cpu(const SimResult& r) {
    double most = 0;
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::status) most = std::max(most, e.cpu);
    }
    return most;
}

double last_event_time(const SimResult& r, SimEventType type) {
    double last = -1;
    for (const SimEvent& e : r.timeline) {
        if (e.type == type) last = e.t;
    }
    return last;
}

// A client process that the test can make disappear.
struct FAKE_CLIENT {
    pid_t pid = 0;
    FAKE_CLIENT() {
        pid = fork();
        if (pid == 0) {
            pause();
            _exit(0);
        }
    }
    void die() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = 0;
    }
    ~FAKE_CLIENT() { die(); }
};

using JobProcesses = Job;

// ---- Which tree a process belongs to ----

TEST_F(JobProcesses, DaemonsHelperIsNotTheTasks) {
    // A second after the task started, the daemon double-forks a CPU burner.
    script("daemon.sh",
           "sleep 1\n"
           "( sh -c 'while :; do :; done' & echo $! > helper.pid )\n"
           "while :; do sleep 1; done");
    // It checkpoints every second, so its CPU time is sampled every tick.
    script("task.sh", "while :; do sleep 1; touch task_ckpt; done");
    // The helper's id, once written (a loaded host may start it late).
    script("check.sh",
           "n=0; while [ ! -s helper.pid ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done\n"
           "if kill -0 \"$(cat helper.pid)\" 2>/dev/null; then echo alive; else echo gone; fi"
           " > helper_state");
    job("<task><application>daemon.sh</application><daemon/></task>\n"
        "<task><application>task.sh</application>"
        "<checkpoint_filename>task_ckpt</checkpoint_filename><time_limit>5</time_limit></task>\n"
        "<task><application>check.sh</application></task>\n");
    SimResult r = run();
    EXPECT_EQ(0, r.exit_status) << r.meaning;
    EXPECT_GT(read_pid(r.slot_dir + "/helper.pid"), 0);
    EXPECT_LT(max_status_cpu(r), 0.5) << "the daemon's helper was counted with the task";
    EXPECT_EQ("alive\n", read_text(r.slot_dir + "/helper_state"))
        << "the helper was ended with the task at its time limit";
    EXPECT_TRUE(job_gone_within(1.0));
}

TEST_F(JobProcesses, TasksGrandchildInItsOwnSessionIsCountedWithTheTask) {
    script("daemon.sh", "while :; do sleep 1; done");
    script("task.sh",
           "( setsid sh -c 'while :; do :; done' & echo $! > helper.pid )\n"
           "while :; do sleep 1; touch task_ckpt; done");
    job("<task><application>daemon.sh</application><daemon/></task>\n"
        "<task><application>task.sh</application>"
        "<checkpoint_filename>task_ckpt</checkpoint_filename></task>\n");
    bool counted = false, quit = false;
    cfg_.on_tick = [&](ClientSim& sim, double t) {
        const SimEvent* st = sim.last_status();
        if (st && st->cpu >= 1.0) counted = true;
        if (!quit && (counted || t > 60)) quit = sim.send_control("<quit/>");
    };
    SimResult r = run();
    EXPECT_TRUE(counted);
    EXPECT_EQ(0, r.exit_status) << r.meaning;
    EXPECT_TRUE(job_gone_within(1.0));
}

// ---- Ending a task's tree ----

// A multi-process task whose children ignore their parent's end but
// honour SIGTERM, ended in each way a task is ended.
struct END_CASE {
    const char* name;
    const char* request;  // control message, or null
    bool client_dies;
    bool time_limit;
};

class TaskTreeEnd : public Job, public ::testing::WithParamInterface<END_CASE> {};

TEST_P(TaskTreeEnd, WholeTreeGoesAtOnce) {
    const END_CASE& c = GetParam();
    script("tree.sh",
           "sleep 600 & echo $! >> tree.pids\n"
           "sleep 600 & echo $! >> tree.pids\n"
           "echo $$ >> tree.pids\n"
           "wait");
    job(std::string("<task><application>tree.sh</application><multi_process/>") +
        (c.time_limit ? "<time_limit>4</time_limit>" : "") + "</task>\n");
    FAKE_CLIENT client;
    ASSERT_GT(client.pid, 0);
    cfg_.give_client_pid = true;
    cfg_.client_pid = client.pid;

    std::vector<SEEN> tree;
    double acted_at = -1, first_gone = -1, all_gone = -1, longest_zombie = 0;
    std::map<int, double> zombie_since;
    cfg_.on_tick = [&](ClientSim& sim, double t) {
        std::map<int, double> still;
        for (int child : children_of(sim.wrapper_pid())) {
            if (proc_state(child) != 'Z') continue;
            auto seen = zombie_since.find(child);
            still[child] = seen == zombie_since.end() ? t : seen->second;
            longest_zombie = std::max(longest_zombie, t - still[child]);
        }
        zombie_since.swap(still);
        if (tree.size() < 3) {
            see_listed(sim.slot_dir() + "/tree.pids", tree);
            return;
        }
        if (acted_at < 0) {
            if (c.request && !sim.send_control(c.request)) return;
            if (c.client_dies) client.die();
            acted_at = t;
        }
        int gone = 0;
        for (const SEEN& p : tree) gone += p.alive() ? 0 : 1;
        if (gone > 0 && first_gone < 0) first_gone = t;
        if (gone == (int)tree.size() && all_gone < 0) all_gone = t;
        if (t > 60) sim.send_control("<quit/>");
    };
    SimResult r = run();
    ASSERT_EQ(3u, tree.size());
    ASSERT_GE(acted_at, 0);
    EXPECT_EQ(0, r.exit_status) << r.meaning;
    for (const SEEN& p : tree) EXPECT_FALSE(p.alive()) << p.pid;
    double end = all_gone >= 0 ? all_gone : exit_time(r);
    if (c.request) {
        EXPECT_LT(exit_time(r) - acted_at, 1.5 * test_support::INSTRUMENTED_SLOWDOWN) << "the wrapper's exit after the request";
    } else if (c.client_dies) {
        // The client is looked for every ten seconds; once the wrapper has
        // seen it gone, the status messages stop and the job ends, within
        // the tick after the last message.
        EXPECT_LT(exit_time(r) - last_event_time(r, SimEventType::status), 2.5 * test_support::INSTRUMENTED_SLOWDOWN)
            << "the wrapper's exit after it noticed the client's end";
    } else {
        ASSERT_GE(first_gone, 0);
        EXPECT_LT(end - first_gone, 1.5 * test_support::INSTRUMENTED_SLOWDOWN) << "the tree's end after its first process ended";
    }
    EXPECT_LE(longest_zombie, 1.0 * test_support::INSTRUMENTED_SLOWDOWN) << "a child of the wrapper stayed a zombie";
}

INSTANTIATE_TEST_SUITE_P(Ways, TaskTreeEnd,
                         ::testing::Values(END_CASE{"quit", "<quit/>", false, false},
                                           END_CASE{"abort", "<abort/>", false, false},
                                           END_CASE{"client_loss", nullptr, true, false},
                                           END_CASE{"time_limit", nullptr, false, true}),
                         [](const ::testing::TestParamInfo<END_CASE>& i) {
                             return std::string(i.param.name);
                         });

// ---- The wrapper's own end ----

// A task and a daemon run (or the task cannot start after the daemon has),
// and the wrapper ends: by its own check, by a fatal signal, by a signal
// that ends it as a quit does (the task leaving a double-forked helper),
// or killed.
struct EXIT_CASE {
    const char* name;
    const char* task_application;
    int signal;  // sent to the wrapper once both run; 0: none
    int exit_status;
    int term_signal;
    const char* log_text;  // in stderr.txt, or null
};

class WrapperEnd : public Job, public ::testing::WithParamInterface<EXIT_CASE> {};

TEST_P(WrapperEnd, LeavesNothingOfTheJobRunning) {
    const EXIT_CASE& c = GetParam();
    // A task that leaves a double-forked helper in a session of its own.
    script("helper_task.sh", "( setsid sleep 600 & )\nexec sleep 600");
    job("<task><application>soak_task</application><command_line>--sleep 600</command_line>"
        "<daemon/></task>\n"
        "<task><application>" + std::string(c.task_application) +
        "</application><command_line>--sleep 600</command_line></task>\n");
    bool sent = false;
    cfg_.on_tick = [&](ClientSim& sim, double t) {
        if (!c.signal || sent) {
            if (t > 60) sim.send_control("<quit/>");
            return;
        }
        int running = 0;
        for (int child : children_of(sim.wrapper_pid())) running += alive(child) ? 1 : 0;
        if (running < 2) return;
        kill(sim.wrapper_pid(), c.signal);
        sent = true;
    };
    SimResult r = run();
    EXPECT_EQ(c.signal != 0, sent);
    EXPECT_EQ(c.exit_status, r.exit_status) << r.meaning << "\n" << read_text(r.slot_dir + "/stderr.txt");
    EXPECT_EQ(c.term_signal, r.term_signal) << r.meaning;
    if (c.log_text) {
        EXPECT_NE(std::string::npos, read_text(r.slot_dir + "/stderr.txt").find(c.log_text));
    }
    EXPECT_TRUE(job_gone_within(1.0)) << processes_working_in(dir_.path).size()
                                      << " processes of the job still run";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WrapperEnd,
    ::testing::Values(EXIT_CASE{"missing_application", "no_such_program", 0, 1, 0, "missing"},
                      EXIT_CASE{"fatal_signal", "soak_task", SIGSEGV, 193, 0,
                                "SIGSEGV: segmentation violation"},
                      EXIT_CASE{"killed", "soak_task", SIGKILL, -1, SIGKILL, nullptr},
                      EXIT_CASE{"sigterm", "helper_task.sh", SIGTERM, 143, 0,
                                "wrapper ended by signal 15 (SIGTERM): ending the job"},
                      EXIT_CASE{"sighup", "helper_task.sh", SIGHUP, 129, 0,
                                "wrapper ended by signal 1 (SIGHUP): ending the job"},
                      EXIT_CASE{"sigint", "helper_task.sh", SIGINT, 130, 0,
                                "wrapper ended by signal 2 (SIGINT): ending the job"},
                      EXIT_CASE{"sigquit", "helper_task.sh", SIGQUIT, 131, 0,
                                "wrapper ended by signal 3 (SIGQUIT): ending the job"}),
    [](const ::testing::TestParamInfo<EXIT_CASE>& i) { return std::string(i.param.name); });

}  // namespace
