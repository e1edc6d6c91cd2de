// The simulator finds the job's processes by the mark it gives each
// wrapper: the wrapper itself and what the job starts, a daemonised helper
// included, and nothing of another simulator's job.
#include "tools/containment_support.h"

#include <algorithm>

using namespace containment;

namespace {

bool has(const std::vector<int>& v, int pid) { return std::find(v.begin(), v.end(), pid) != v.end(); }

using SimMark = Job;

TEST_F(SimMark, FindsTheWrapperAndADaemonisedHelperButNotAnotherJob) {
    // The helper leaves the task's tree and session; it keeps the
    // environment, so it keeps the mark.
    script("t.sh",
           "setsid sh -c 'echo $$ > helper.pid; exec sleep 30' &\n"
           "while [ ! -s helper.pid ]; do sleep 0.05; done\n"
           "sleep 30\n");
    job("<task><application>t.sh</application></task>\n");
    ClientSim other(cfg_);  // a second job's simulator: its mark must differ
    EXPECT_NE(other.mark(), std::string());

    bool checked = false;
    cfg_.on_tick = [&](ClientSim& sim, double) {
        if (checked) return;
        int helper = read_pid(sim.slot_dir() + "/helper.pid");
        if (helper <= 0) return;
        EXPECT_NE(sim.mark(), other.mark());
        std::vector<int> mine = sim.job_processes();
        EXPECT_TRUE(has(mine, sim.wrapper_pid())) << "wrapper " << sim.wrapper_pid();
        EXPECT_TRUE(has(mine, helper)) << "helper " << helper;
        EXPECT_FALSE(has(mine, getpid()));
        EXPECT_TRUE(other.job_processes().empty());
        checked = true;
        sim.request_control("<quit/>");
    };
    cfg_.timeout = 60;
    ClientSim sim(cfg_);
    SimResult r;
    ASSERT_EQ(0, sim.run(r)) << r.error;
    EXPECT_TRUE(checked) << "the helper never wrote its id";
}

}  // namespace
