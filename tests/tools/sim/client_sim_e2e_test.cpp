// End to end: the real wrapper under the client simulator.
#include "client_sim.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

namespace {

using sim_test::read_text;
using sim_test::proc_state;
using sim_test::first_child;

// Goes into shell commands between single quotes, as do the test's own directories, so none of
// these paths may hold a single quote.
const std::string kBin = NUBRA_BIN_DIR;

// One task element for the job file. The progress and checkpoint names appear twice, as arguments
// to the worker and as elements for the wrapper, and must agree or the wrapper would look at files
// the worker never writes. Tests rely on the naming: "second" gives second_progress.txt, "long"
// gives long_result.txt. The text of extra goes in as raw XML, unescaped.
std::string worker_task(const std::string& name, int steps, const std::string& extra = "") {
    return "    <task>\n"
           "        <application>example_worker</application>\n"
           "        <command_line>--name " + name + " --steps " + std::to_string(steps) +
           " --progress " + name + "_progress.txt --checkpoint " + name +
           "_checkpoint.txt --result " + name + "_result.txt</command_line>\n"
           "        <fraction_done_filename>" + name + "_progress.txt</fraction_done_filename>\n"
           "        <checkpoint_filename>" + name + "_checkpoint.txt</checkpoint_filename>\n" +
           extra + "    </task>\n";
}

// Gives a test its own temporary directory, with the job in job/ and the simulator's work in run/.
// A test writes its job and adjusts cfg_ before run(), which takes the configuration as it then
// stands.
class ClientSimE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal: mkdtemp replaces the six X's in place.
        char tmpl[] = "/tmp/nubra_sim_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        job_dir_ = dir_ + "/job";
        ASSERT_EQ(mkdir(job_dir_.c_str(), 0755), 0);
        // The job file names the worker without a path, so the program is put beside it in the job
        // directory.
        std::string cmd = "cp '" + kBin + "/example_worker' '" + job_dir_ + "/'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        cfg_.job_dir = job_dir_;
        cfg_.work_dir = dir_ + "/run";
        sim_test::use_wrapper_under_test(cfg_);
        cfg_.timeout = 90;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    void write_job(const std::string& body) { sim_test::write_job(job_dir_, body); }
    SimResult run() { return sim_test::run_to_end(cfg_); }
    static int count(const SimResult& r, SimEventType type) {
        int n = 0;
        for (const SimEvent& e : r.timeline) n += e.type == type;
        return n;
    }
    std::string dir_, job_dir_;
    SimConfig cfg_;
};

TEST_F(ClientSimE2E, ExampleJobRunsToTheEnd) {
    // The job directory as examples/run_example.sh lays it out.
    std::string cmd = "cp '" + std::string(NUBRA_SOURCE_DIR) + "/examples/job.xml' '" + job_dir_ + "/'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The example job's input archive is built here from a one-line settings file; zipping from
    // inside dir_ lets the file be given by its bare name.
    std::ofstream(dir_ + "/settings.txt") << "greeting=hello from the input archive\n";
    cmd = "cd '" + dir_ + "' && '" + kBin + "/example_zip' '" + job_dir_ + "/example_input.zip' settings.txt";
    ASSERT_EQ(system(cmd.c_str()), 0);
    cfg_.wrapper_args = {"--nthreads", "2"};
    SimResult r = run();
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_TRUE(r.finish_called);
    EXPECT_FALSE(r.temporary_exit);
    EXPECT_GT(count(r, SimEventType::status), 3);
    const SimEvent* last = nullptr;
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::status) last = &e;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_NEAR(last->fraction_done, 1.0, 1e-6);
    bool zip = false;
    for (const std::string& o : r.outputs) zip |= o == "example_results.zip";
    EXPECT_TRUE(zip);
    // Shows that the wrapper's --nthreads 2 got as far as the task's own output.
    EXPECT_NE(read_text(r.slot_dir + "/compute_result.txt").find("2 threads"), std::string::npos);
}

TEST_F(ClientSimE2E, SuspendStopsTheTaskAndResumeContinuesIt) {
    write_job(worker_task("long", 8));
    bool suspended_seen = false, resumed_seen = false;
    // statuses_at_stop also holds the phase: -1 until the suspend is sent, 0 while waiting for the
    // task to stop, then the number of reports at the stop, from which those made while stopped
    // are counted.
    int statuses_at_stop = -1, statuses_while_stopped = 0;
    double stopped_at = 0;
    cfg_.on_tick = [&](ClientSim& sim, double t) {
        pid_t task = first_child(sim.wrapper_pid());
        if (task <= 0) return;
        if (!suspended_seen && t > 1.5 && sim.state() == "running" && statuses_at_stop < 0) {
            sim.send_control("<suspend/>");
            statuses_at_stop = 0;
        }
        if (statuses_at_stop == 0 && proc_state(task) == 'T') {
            suspended_seen = true;
            statuses_at_stop = sim.status_count();
            stopped_at = t;
        }
        // Stopped for 3 s, and until two status reports came meanwhile (the
        // wrapper's ticks go on; a loaded host may slow them), 20 s at most.
        bool reported = sim.status_count() - statuses_at_stop >= 2 || t > stopped_at + 20;
        // With the stop at t = 2 and 3 reports so far, the resume goes out after t = 5 once there
        // are 5 reports, or after t = 22 without them; the count check after the run then fails
        // instead of the test waiting for the timeout.
        if (suspended_seen && !resumed_seen && t > stopped_at + 3 && reported) {
            statuses_while_stopped = sim.status_count() - statuses_at_stop;
            // Has to come before the resume is sent, since the task may leave state T right after
            // it.
            EXPECT_EQ(proc_state(task), 'T');
            sim.send_control("<resume/>");
            resumed_seen = true;
        }
    };
    SimResult r = run();
    EXPECT_TRUE(suspended_seen);
    EXPECT_TRUE(resumed_seen);
    EXPECT_GE(statuses_while_stopped, 2);
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_TRUE(r.finish_called);
}

struct StopCase {
    const char* name;
    const char* action;
};

// Takes the fixture's setup and adds the parameter, so quit and abort run through the same body.
class ClientSimStop : public ClientSimE2E, public ::testing::WithParamInterface<StopCase> {};

// Both requests are expected to end the wrapper with 0; the 194 for an abort belongs to one
// carried out as a checkpoint's critical section ends. The 60 steps must outlast the request at
// 1.5 s, or the job would finish normally.
TEST_P(ClientSimStop, EndsTheTaskWithoutFinishing) {
    write_job(worker_task("long", 60));
    pid_t task = 0;
    bool sent = false;
    cfg_.on_tick = [&](ClientSim& sim, double t) {
        // Kept from the first sighting, because the task can't be looked up through the wrapper
        // once that has gone.
        if (!task) task = first_child(sim.wrapper_pid());
        if (!sent && task > 0 && t > 1.5) {
            // Stays false while the request is not accepted, so the next tick tries again.
            sent = sim.send_control(GetParam().action);
        }
    };
    SimResult r = run();
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_FALSE(r.finish_called);
    ASSERT_GT(task, 0);
    // Waits up to 5 s (50 times 100 ms). A zombie counts as ended: it no longer runs, though its
    // new parent may not have reaped it yet.
    for (int i = 0; i < 50 && proc_state(task) != 0 && proc_state(task) != 'Z'; i++) usleep(100000);
    char st = proc_state(task);
    EXPECT_TRUE(st == 0 || st == 'Z') << "task still there in state " << st;
    EXPECT_FALSE(read_text(r.slot_dir + "/long_result.txt").size() > 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, ClientSimStop,
                         ::testing::Values(StopCase{"quit", "<quit/>"}, StopCase{"abort", "<abort/>"}),
                         [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// Heartbeats stop at time 0 and no client process id is given, so silence is the sign left to the
// wrapper. The 30 s limit has to fit within both the task's 90 steps and the 90 s timeout.
TEST_F(ClientSimE2E, LostHeartbeatIsNoticedWithoutAClientPid) {
    write_job(worker_task("long", 90));
    cfg_.actions.push_back(SimAction{0, "stop_heartbeat", "", ""});
    SimResult r = run();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_FALSE(r.finish_called);
    EXPECT_NE(read_text(r.slot_dir + "/stderr.txt").find("No heartbeat from client for 30 sec - exiting"),
              std::string::npos);
}

TEST_F(ClientSimE2E, ClientDeathIsNoticedByProcessId) {
    write_job(worker_task("long", 90));
    // A child that just sleeps plays the client, so that it can be killed without harming the test
    // process.
    pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        pause();
        // Leaves without running the exit handlers or flushing the output buffers copied from the
        // test process.
        _exit(0);
    }
    cfg_.give_client_pid = true;
    cfg_.client_pid = client;
    double killed_at = -1, exited_at = -1;
    cfg_.on_tick = [&](ClientSim&, double t) {
        if (killed_at < 0 && t > 1) {
            kill(client, SIGKILL);
            // Reaping is needed: a killed but unreaped child stays a zombie and its process id
            // would still exist.
            waitpid(client, nullptr, 0);
            killed_at = t;
        }
    };
    SimResult r = run();
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::exit) exited_at = e.t;
    }
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_FALSE(r.finish_called);
    ASSERT_GT(killed_at, 0);
    // Half the 30 s heartbeat limit, so an exit this early points to the process id check.
    EXPECT_LT(exited_at - killed_at, 15);
    EXPECT_NE(read_text(r.slot_dir + "/stderr.txt").find("NUBRA client no longer exists - exiting"),
              std::string::npos);
}

TEST_F(ClientSimE2E, TrickleUpWithTheTrickleOption) {
    write_job(worker_task("short", 5));
    cfg_.wrapper_args = {"--trickle", "2"};
    SimResult r = run();
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    int trickles = 0;
    for (const SimEvent& e : r.timeline) {
        if (e.type != SimEventType::trickle_up) continue;
        trickles++;
        EXPECT_NE(e.text.find("<variety>cpu_time</variety>"), std::string::npos) << e.text;
        EXPECT_NE(e.text.find("<cpu_time>"), std::string::npos) << e.text;
    }
    // The number of trickles depends on timing, so one is enough; the job must last long enough
    // for the first.
    EXPECT_GE(trickles, 1);
}

TEST_F(ClientSimE2E, SystemVSegmentCarriesTheMessages) {
    write_job(worker_task("short", 3));
    cfg_.sysv_shm = true;
    SimResult r = run();
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_TRUE(r.finish_called);
    EXPECT_GE(count(r, SimEventType::status), 2);
    struct stat st;
    // The stat must fail: no memory-mapped file in the slot and a key in init_data.xml together
    // show that the System V segment was used.
    EXPECT_NE(stat((r.slot_dir + "/nubra_mmap_file").c_str(), &st), 0);
    EXPECT_NE(read_text(r.slot_dir + "/init_data.xml").find("<shm_key>"), std::string::npos);
}

// Simulators in one process (the restart check runs several at once) each
// get a System V block of their own.
TEST_F(ClientSimE2E, SystemVBlocksOfSimulatorsInOneProcessDiffer) {
    write_job(worker_task("short", 1));
    std::string keys[2];
    // Both simulators stay alive until the keys are compared, so their blocks exist at the same
    // time. They are only prepared, not run, and use separate work directories, run0 and run1.
    std::vector<std::unique_ptr<ClientSim>> sims;
    for (int i = 0; i < 2; i++) {
        SimConfig c = cfg_;
        c.sysv_shm = true;
        c.work_dir = cfg_.work_dir + std::to_string(i);
        sims.emplace_back(new ClientSim(c));
        ASSERT_EQ(sims.back()->prepare(), 0) << sims.back()->error();
        std::string xml = read_text(sims.back()->slot_dir() + "/init_data.xml");
        size_t at = xml.find("<shm_key>");
        ASSERT_NE(at, std::string::npos);
        keys[i] = xml.substr(at, xml.find("</shm_key>", at) - at);
    }
    EXPECT_NE(keys[0], keys[1]);
}

TEST_F(ClientSimE2E, KilledWrapperIsRestartedInTheSameSlot) {
    write_job(worker_task("first", 2) + worker_task("second", 4));
    bool killed = false;
    cfg_.on_tick = [&](ClientSim& sim, double) {
        // Progress from the second task means the first has ended. The file is still in the slot
        // after the restart, so without the flag the wrapper would be killed again on later ticks.
        if (!killed && read_text(sim.slot_dir() + "/second_progress.txt").size() > 0) {
            sim.kill_and_restart();
            killed = true;
        }
    };
    SimResult r = run();
    EXPECT_TRUE(killed);
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_TRUE(r.finish_called);
    // The first task ended before the kill: the restart does not run it again.
    std::string log = read_text(r.slot_dir + "/stderr.txt");
    size_t first_runs = 0;
    // Counts starts of the first task by its command line in the log; searching again from p + 1
    // moves past the match just found.
    for (size_t p = log.find("--name first"); p != std::string::npos; p = log.find("--name first", p + 1))
        first_runs++;
    EXPECT_EQ(first_runs, 1u) << log;
}

}  // namespace
