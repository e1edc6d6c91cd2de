// End to end under the client simulator: the wrapper obeys the client's
// suspend, resume and quit requests for its running task, in one job.
#include "client_sim.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using sim_test::read_text;
using sim_test::proc_state;

class ClientControlE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nubra_control_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string job = dir_ + "/job";
        ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
        // Counts up ten times a second (bounded to a minute) into "count".
        std::string script = job + "/counter.sh";
        std::ofstream(script) << "#!/bin/sh\necho $$ > task.pid\n"
                                 "n=0; while [ $n -lt 600 ]; do n=$((n+1)); echo $n > count; "
                                 "sleep 0.1; done\n";
        chmod(script.c_str(), 0755);
        std::ofstream(job + "/job.xml")
            << "<job_desc>\n<task><application>counter.sh</application></task>\n</job_desc>\n";
        cfg_.job_dir = job;
        cfg_.work_dir = dir_ + "/run";
        sim_test::use_wrapper_under_test(cfg_);
        cfg_.timeout = 60;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
    SimConfig cfg_;
};

TEST_F(ClientControlE2E, SuspendStopsResumeContinuesQuitEndsWithoutFinishing) {
    enum { RUNNING, SUSPEND_SENT, STOPPED, RESUME_SENT, QUIT_SENT } phase = RUNNING;
    pid_t task = 0;
    int count_when_stopped = -1, statuses_when_stopped = 0;
    int statuses_while_stopped = -1, count_after_stop = -1;
    bool continued = false;
    double stopped_at = 0;
    cfg_.on_tick = [&](ClientSim& sim, double t) {
        const std::string slot = sim.slot_dir();
        if (!task) task = atoi(read_text(slot + "/task.pid").c_str());
        if (task <= 0) return;
        std::string count_text = read_text(slot + "/count");
        int count = count_text.empty() ? -1 : atoi(count_text.c_str());
        switch (phase) {
            case RUNNING:
                if (count >= 3 && sim.send_control("<suspend/>")) phase = SUSPEND_SENT;
                break;
            case SUSPEND_SENT:
                if (proc_state(task) == 'T') {
                    phase = STOPPED;
                    stopped_at = t;
                    // Read again now that the task is stopped: it may have
                    // counted once more since the read above.
                    count_text = read_text(slot + "/count");
                    count_when_stopped = count_text.empty() ? count : atoi(count_text.c_str());
                    statuses_when_stopped = sim.status_count();
                }
                break;
            case STOPPED:
                if (t < stopped_at + 2.5) break;
                // Until two status reports came while stopped (a loaded host
                // may slow the wrapper's ticks), 20 s at most.
                if (sim.status_count() - statuses_when_stopped < 2 && t < stopped_at + 20) break;
                // Stopped for two seconds and more: still stopped, no
                // counting, but status reports went on.
                EXPECT_EQ(proc_state(task), 'T');
                count_after_stop = count;
                statuses_while_stopped = sim.status_count() - statuses_when_stopped;
                if (sim.send_control("<resume/>")) phase = RESUME_SENT;
                break;
            case RESUME_SENT: {
                char st = proc_state(task);
                if (st != 'T' && st != 0 && count > count_when_stopped + 2) {
                    continued = true;
                    if (sim.send_control("<quit/>")) phase = QUIT_SENT;
                }
                break;
            }
            case QUIT_SENT:
                break;
        }
    };
    ClientSim sim(cfg_);
    SimResult r;
    ASSERT_EQ(sim.run(r), 0) << r.error;
    EXPECT_FALSE(r.timed_out);
    ASSERT_GT(task, 0);
    EXPECT_EQ(phase, QUIT_SENT);
    EXPECT_GE(count_when_stopped, 3);
    EXPECT_EQ(count_after_stop, count_when_stopped);
    EXPECT_GE(statuses_while_stopped, 2);
    EXPECT_TRUE(continued);
    // The quit ended the task and the wrapper with 0 and no finish marker.
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_FALSE(r.finish_called);
    EXPECT_FALSE(std::filesystem::exists(r.slot_dir + "/nubra_finish_called"));
    bool gone = false;
    for (int i = 0; i < 50 && !gone; i++) {
        char st = proc_state(task);
        gone = st == 0 || st == 'Z';
        if (!gone) usleep(100 * 1000);
    }
    if (!gone) kill(task, SIGKILL);
    EXPECT_TRUE(gone) << "task still there in state " << proc_state(task);
    EXPECT_LT(atoi(read_text(r.slot_dir + "/count").c_str()), 600);
}

}  // namespace
