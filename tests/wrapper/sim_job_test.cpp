// End to end under the client simulator (build/bin/nubra_client_sim): the
// job's fraction done from the task weights, and a restart after the
// wrapper was killed in the middle of a task.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;

namespace {

std::string sim_path() { return std::string(NUBRA_BIN_DIR) + "/nubra_client_sim"; }

// Runs the simulator on the job directory (work/job) with project and slot
// under work/run; returns its JSON report ("" when it did not end in time).
std::string run_sim(const SLOT& work, const std::vector<std::string>& extra) {
    std::vector<std::string> args{sim_path(), "--quiet", "--dir", work.path("run"),
                                  "--wrapper", wrapper_path(), "--timeout", "60",
                                  "--json", work.path("report.json")};
    std::string emulator;
    for (const std::string& word : test_support::wrapper_emulator()) emulator += word + " ";
    if (!emulator.empty()) args.insert(args.end(), {"--emulator", emulator});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(work.path("job"));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    bool ended = wait_for(
        [&] {
            int status;
            return waitpid(pid, &status, WNOHANG) == pid;
        },
        90);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return "";
    }
    return work.read("report.json");
}

// The fraction_done values of the report's status events, in order.
std::vector<double> reported_fractions(const std::string& report) {
    std::vector<double> values;
    const std::string key = "\"fraction_done\": ";
    for (size_t at = report.find(key); at != std::string::npos; at = report.find(key, at + 1)) {
        values.push_back(atof(report.c_str() + at + key.size()));
    }
    return values;
}

bool has_value_near(const std::vector<double>& values, double v) {
    for (double x : values) {
        if (x > v - 0.005 && x < v + 0.005) return true;
    }
    return false;
}

TEST(SimJobTest, FractionDoneFollowsTheWeights) {
    SLOT work;
    ASSERT_EQ(mkdir(work.path("job").c_str(), 0755), 0);
    work.script("job/quick.sh", "true");
    work.script("job/half.sh", "echo 0.5 > progress.txt; sleep 4");
    work.write("job/job.xml",
               job(task("quick.sh", "<weight>1</weight>") + task("quick.sh", "<weight>1</weight>") +
                   task("half.sh", "<weight>2</weight>"
                                   "<fraction_done_filename>progress.txt</fraction_done_filename>")));
    std::string report = run_sim(work, {});
    ASSERT_FALSE(report.empty());
    EXPECT_NE(report.find("\"exit_status\": 0,"), std::string::npos) << report;
    std::vector<double> f = reported_fractions(report);
    EXPECT_TRUE(has_value_near(f, 0.5)) << report;   // right after the second task
    EXPECT_TRUE(has_value_near(f, 0.75)) << report;  // the third at half its work
    for (size_t i = 1; i < f.size(); i++) EXPECT_GE(f[i] + 1e-9, f[i - 1]) << report;
}

TEST(SimJobTest, KilledDuringTheThirdTaskGoesOnWithIt) {
    SLOT work;
    ASSERT_EQ(mkdir(work.path("job").c_str(), 0755), 0);
    // A little CPU time, so that the carried-over total is above zero.
    const char* busy = "i=0; while [ $i -lt 30000 ]; do i=$((i+1)); done; ";
    work.script("job/a.sh", std::string(busy) + "echo x >> a.runs");
    work.script("job/b.sh", std::string(busy) + "echo x >> b.runs");
    // First run: marks that it is under way and waits to be killed; after the
    // restart it ends at once. The kill waits for the mark, however slowly
    // the first two tasks go on a busy host.
    work.script("job/c.sh", "echo x >> c.runs; [ -e c.started ] && exit 0; touch c.started; sleep 100");
    work.write("job/job.xml", job(task("a.sh") + task("b.sh") + task("c.sh")));
    std::string report = run_sim(work, {"--when", "c.started:kill"});
    ASSERT_FALSE(report.empty());
    EXPECT_NE(report.find("\"exit_status\": 0,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"runs\": 2,"), std::string::npos) << report;
    std::string slot = work.path("run/slot");
    EXPECT_EQ(read_file(slot + "/a.runs"), "x\n");
    EXPECT_EQ(read_file(slot + "/b.runs"), "x\n");
    EXPECT_EQ(read_file(slot + "/c.runs"), "x\nx\n");
    int ntasks = -1;
    double cpu = -1, rt = -1;
    ASSERT_EQ(sscanf(read_file(slot + "/wrapper_checkpoint.txt").c_str(), "%d %lf %lf", &ntasks,
                     &cpu, &rt),
              3);
    EXPECT_EQ(ntasks, 3);
    EXPECT_GT(cpu, 0);  // the first two tasks' CPU time was carried over
    EXPECT_GT(rt, 0);
}

}  // namespace
