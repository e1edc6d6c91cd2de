// End to end under the client simulator: a quit or abort that the runtime
// carries out when the wrapper's checkpoint leaves its critical section ends
// the wrapper with 0 or 194 and takes the daemons along, instead of leaving
// them running after the wrapper has gone.
#include "client_sim.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using sim_test::read_text;
using sim_test::exists;
using sim_test::ended;
using sim_test::script;

struct ExitCase {
    const char* name;
    const char* request;
    int exit_status;
};

class CheckpointExitE2E : public ::testing::TestWithParam<ExitCase> {};

// One run: right after a status report the first task is let go, and once
// it has ended the request is sent, so that both land while the driver
// sleeps; the request wakes the driver, whose tick sees the task's end first
// and writes its checkpoint, whose section end carries the request out.
// Returns true when it went that way (the log says so) rather than through
// the driver's own look at the request, which can win when the machine is
// slow: the checkpoint may then be written before the request arrives.
bool run_once(const ExitCase& c, const std::string& dir, SimResult& r, pid_t& daemon) {
    std::error_code ec;
    std::filesystem::remove_all(dir + "/run", ec);
    SimConfig cfg;
    cfg.job_dir = dir + "/job";
    cfg.work_dir = dir + "/run";
    sim_test::use_wrapper_under_test(cfg);
    cfg.timeout = 60;
    int reports_seen = -1;
    bool sent = false, let_go = false;
    daemon = 0;
    cfg.on_tick = [&](ClientSim& sim, double) {
        const std::string slot = sim.slot_dir();
        if (sent || !exists(slot + "/started")) return;
        if (!daemon) daemon = atoi(read_text(slot + "/daemon.pid").c_str());
        if (daemon <= 0) {
            daemon = 0;
            return;
        }
        if (reports_seen < 0) reports_seen = sim.status_count();
        if (!let_go) {
            if (sim.status_count() == reports_seen) return;
            std::ofstream(slot + "/go") << "";
            let_go = true;
        }
        // Ended (a zombie until the driver's next tick), or already seen
        // ended by the driver: the request goes either way.
        if (!ended(atoi(read_text(slot + "/first.pid").c_str()))) return;
        sent = sim.send_control(c.request);
    };
    ClientSim sim(cfg);
    if (sim.run(r) != 0) return false;
    return read_text(r.slot_dir + "/stderr.txt").find(" request carried out as a checkpoint's critical section ended") !=
           std::string::npos;
}

TEST_P(CheckpointExitE2E, RequestAtSectionEndEndsDaemonsToo) {
    const ExitCase& c = GetParam();
    char tmpl[] = "/tmp/nubra_ckexit_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(mkdir((dir + "/job").c_str(), 0755), 0);
    script(dir + "/job/daemon.sh", "echo $$ > daemon.pid; exec sleep 120");
    script(dir + "/job/first.sh",
           "echo $$ > first.pid; touch started; n=0; while [ ! -e go ] && [ $n -lt 300 ]; do sleep 0.05; n=$((n+1)); done");
    script(dir + "/job/second.sh", "touch second.ran");
    std::ofstream(dir + "/job/job.xml")
        << "<job_desc>\n"
           "<task><application>daemon.sh</application><daemon/></task>\n"
           "<task><application>first.sh</application></task>\n"
           "<task><application>second.sh</application></task>\n"
           "</job_desc>\n";

    SimResult r;
    pid_t daemon = 0;
    bool at_section_end = false;
    for (int attempt = 0; attempt < 4 && !at_section_end; attempt++) {
        at_section_end = run_once(c, dir, r, daemon);
        // The driver's own look ends the job with 0, for either request.
        if (!at_section_end) {
            EXPECT_EQ(r.exit_status, 0) << read_text(r.slot_dir + "/stderr.txt");
        }
        if (daemon > 0) {
            // Whichever way the wrapper ended, its daemon must not outlive it.
            bool gone = false;
            for (int i = 0; i < 100 && !gone; i++) {
                gone = ended(daemon);
                if (!gone) usleep(100 * 1000);
            }
            if (!gone) kill(daemon, SIGKILL);
            EXPECT_TRUE(gone) << "daemon " << daemon << " outlived the wrapper";
        }
    }
    ASSERT_TRUE(at_section_end) << read_text(r.slot_dir + "/stderr.txt");
    int ntasks = -1;
    EXPECT_EQ(sscanf(read_text(r.slot_dir + "/wrapper_checkpoint.txt").c_str(), "%d", &ntasks), 1);
    EXPECT_EQ(ntasks, 1);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.meaning;
    EXPECT_FALSE(r.finish_called);
    EXPECT_FALSE(exists(r.slot_dir + "/second.ran"));

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Requests, CheckpointExitE2E,
                         ::testing::Values(ExitCase{"quit", "<quit/>", 0},
                                           ExitCase{"abort", "<abort/>", 194}),
                         [](const ::testing::TestParamInfo<ExitCase>& i) {
                             return std::string(i.param.name);
                         });

}  // namespace
