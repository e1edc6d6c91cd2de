// End to end under the client simulator: what the wrapper reports of a
// job's progress (fraction done from the task weights, CPU time), and how
// its checkpoint carries a job across restarts in the same slot.
#include "client_sim.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sim_test::read_text;
using sim_test::exists;

struct CheckpointLine {
    int ntasks = -1;
    double cpu = -1;
    double runtime = -1;
};

CheckpointLine read_checkpoint_line(const std::string& slot) {
    CheckpointLine line;
    std::string text = read_text(slot + "/wrapper_checkpoint.txt");
    if (sscanf(text.c_str(), "%d %lf %lf", &line.ntasks, &line.cpu, &line.runtime) != 3) {
        return CheckpointLine();
    }
    return line;
}

// The user CPU time a shell task wrote with `times` (first line: the
// shell's own user and system time); -1 when the file is missing.
double shell_user_time(const std::string& path) {
    int minutes = 0;
    double seconds = 0;
    if (sscanf(read_text(path).c_str(), "%dm%lfs", &minutes, &seconds) != 2) return -1;
    return minutes * 60 + seconds;
}

std::string task(const std::string& application, const std::string& extra = "") {
    return "    <task><application>" + application + "</application>" + extra + "</task>\n";
}

// Waits (bounded) for the file "go" in the slot; what a task runs until the
// test lets it end.
const char* kWaitForGo = "n=0; while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done";

// Burns about a third of a second of CPU time in the shell.
const char* kBusy = "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done";

std::vector<const SimEvent*> statuses(const SimResult& r) {
    std::vector<const SimEvent*> out;
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::status) out.push_back(&e);
    }
    return out;
}

class CheckpointProgressE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nubra_ckpt_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        job_dir_ = dir_ + "/job";
        ASSERT_EQ(mkdir(job_dir_.c_str(), 0755), 0);
        cfg_.job_dir = job_dir_;
        cfg_.work_dir = dir_ + "/run";
        sim_test::use_wrapper_under_test(cfg_);
        cfg_.timeout = 90;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void script(const std::string& name, const std::string& body) {
        std::string path = job_dir_ + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }
    void write_job(const std::string& body) {
        std::ofstream(job_dir_ + "/job.xml") << "<job_desc>\n" << body << "</job_desc>\n";
    }
    std::string dir_, job_dir_;
    SimConfig cfg_;
};

TEST_F(CheckpointProgressE2E, JobFractionFollowsTheTaskWeights) {
    script("quick.sh", "true");
    script("third.sh", std::string("echo 0.5 > progress.txt; ") + kWaitForGo);
    write_job(task("quick.sh", "<weight>1</weight>") + task("quick.sh", "<weight>1</weight>") +
              task("third.sh", "<weight>2</weight>"
                               "<fraction_done_filename>progress.txt</fraction_done_filename>"));
    bool third_running_at_075 = false;
    cfg_.on_tick = [&](ClientSim& sim, double) {
        const SimEvent* last = sim.last_status();
        if (!last || std::fabs(last->fraction_done - 0.75) > 1e-6) return;
        if (exists(sim.slot_dir() + "/go")) return;
        // The third task is still running: it has not been let go yet.
        third_running_at_075 = read_checkpoint_line(sim.slot_dir()).ntasks == 2;
        std::ofstream(sim.slot_dir() + "/go") << "";
    };
    ClientSim sim(cfg_);
    SimResult r;
    ASSERT_EQ(sim.run(r), 0) << r.error;
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_TRUE(r.finish_called);
    EXPECT_TRUE(third_running_at_075);

    // Every report is one of the values the weights allow, never going
    // back; 0.5 (the second task's end) comes before 0.75, and the last
    // report is the whole job.
    std::vector<const SimEvent*> s = statuses(r);
    ASSERT_FALSE(s.empty());
    const double allowed[] = {0, 0.25, 0.5, 0.75, 1};
    int first_half = -1, first_three_quarters = -1;
    for (size_t i = 0; i < s.size(); i++) {
        double f = s[i]->fraction_done;
        bool ok = false;
        for (double a : allowed) ok |= std::fabs(f - a) < 1e-6;
        EXPECT_TRUE(ok) << "unexpected fraction " << f;
        if (i > 0) {
            EXPECT_GE(f + 1e-9, s[i - 1]->fraction_done);
        }
        if (first_half < 0 && std::fabs(f - 0.5) < 1e-6) first_half = (int)i;
        if (first_three_quarters < 0 && std::fabs(f - 0.75) < 1e-6) first_three_quarters = (int)i;
    }
    ASSERT_GE(first_half, 0);
    ASSERT_GE(first_three_quarters, 0);
    EXPECT_LT(first_half, first_three_quarters);
    EXPECT_NEAR(s.back()->fraction_done, 1.0, 1e-6);
}

TEST_F(CheckpointProgressE2E, CheckpointNamingTwoOfThreeStartsTheThird) {
    for (const char* name : {"a.sh", "b.sh"}) script(name, "echo x >> $(basename $0).runs");
    script("c.sh", std::string("echo x >> c.runs; ") + kBusy);
    write_job(task("a.sh", "<weight>1</weight>") + task("b.sh", "<weight>1</weight>") +
              task("c.sh", "<weight>2</weight>"));
    ClientSim sim(cfg_);
    ASSERT_EQ(sim.prepare(), 0) << sim.error();
    std::ofstream(sim.slot_dir() + "/wrapper_checkpoint.txt") << "2 35.500000 120.000000\n";
    SimResult r;
    ASSERT_EQ(sim.run(r), 0) << r.error;
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_TRUE(r.finish_called);
    EXPECT_FALSE(exists(r.slot_dir + "/a.sh.runs"));
    EXPECT_FALSE(exists(r.slot_dir + "/b.sh.runs"));
    EXPECT_EQ(read_text(r.slot_dir + "/c.runs"), "x\n");

    // From the first report on, the CPU time starts at the checkpoint's and
    // the fraction at the first two tasks' share of the weights.
    std::vector<const SimEvent*> s = statuses(r);
    ASSERT_FALSE(s.empty());
    EXPECT_NEAR(s.front()->checkpoint_cpu, 35.5, 1e-6);
    for (const SimEvent* e : s) {
        EXPECT_GE(e->cpu, 35.5 - 1e-6);
        EXPECT_GE(e->fraction_done, 0.5 - 1e-6);
    }
    CheckpointLine line = read_checkpoint_line(r.slot_dir);
    EXPECT_EQ(line.ntasks, 3);
    EXPECT_GT(line.cpu, 35.5);  // the third task's own CPU time is added
    EXPECT_LT(line.cpu, 60);
    EXPECT_GT(line.runtime, 120);
}

TEST_F(CheckpointProgressE2E, TaskCheckpointIsWrittenWithTheTasksOwnIndex) {
    script("first.sh", "true");
    // Touches its checkpoint file twice, seconds apart (the wrapper's first
    // look only records the time), then waits to be let go.
    script("second.sh", std::string("touch ck; sleep 2; touch ck; ") + kWaitForGo);
    write_job(task("first.sh") + task("second.sh", "<checkpoint_filename>ck</checkpoint_filename>"));
    double runtime_after_first = -1;
    bool task_checkpoint_seen = false;
    cfg_.on_tick = [&](ClientSim& sim, double) {
        CheckpointLine line = read_checkpoint_line(sim.slot_dir());
        if (line.ntasks != 1) return;
        if (runtime_after_first < 0) {
            runtime_after_first = line.runtime;
        } else if (!task_checkpoint_seen && line.runtime > runtime_after_first) {
            // Rewritten while the second task still runs: the line keeps
            // its index (1), so a restart would start that task again.
            task_checkpoint_seen = true;
            std::ofstream(sim.slot_dir() + "/go") << "";
        }
    };
    ClientSim sim(cfg_);
    SimResult r;
    ASSERT_EQ(sim.run(r), 0) << r.error;
    EXPECT_TRUE(task_checkpoint_seen) << read_text(r.slot_dir + "/stderr.txt");
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_EQ(read_checkpoint_line(r.slot_dir).ntasks, 2);
}

TEST_F(CheckpointProgressE2E, KilledDuringTheThirdTaskGoesOnWithIt) {
    script("a.sh", std::string(kBusy) + "; echo x >> a.runs; times > a.times");
    script("b.sh", std::string(kBusy) + "; echo x >> b.runs; times > b.times");
    // The first run waits to be killed; after the restart it does its work.
    script("c.sh", std::string("echo x >> c.runs; if [ -e c.started ]; then ") + kBusy +
                       "; times > c.times; exit 0; fi; touch c.started; " + kWaitForGo);
    write_job(task("a.sh") + task("b.sh") + task("c.sh"));
    double cpu_after_two = -1;
    cfg_.on_tick = [&](ClientSim& sim, double) {
        if (cpu_after_two >= 0 || !exists(sim.slot_dir() + "/c.started")) return;
        CheckpointLine line = read_checkpoint_line(sim.slot_dir());
        if (line.ntasks != 2) return;
        cpu_after_two = line.cpu;
        sim.kill_and_restart();
    };
    ClientSim sim(cfg_);
    SimResult r;
    ASSERT_EQ(sim.run(r), 0) << r.error;
    EXPECT_EQ(r.runs, 2);
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_TRUE(r.finish_called);
    EXPECT_EQ(read_text(r.slot_dir + "/a.runs"), "x\n");
    EXPECT_EQ(read_text(r.slot_dir + "/b.runs"), "x\n");
    EXPECT_EQ(read_text(r.slot_dir + "/c.runs"), "x\nx\n");

    double a = shell_user_time(r.slot_dir + "/a.times");
    double b = shell_user_time(r.slot_dir + "/b.times");
    double c = shell_user_time(r.slot_dir + "/c.times");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ASSERT_GE(c, 0);
    // The checkpoint before the kill holds the first two tasks' CPU time.
    EXPECT_GE(cpu_after_two, a + b - 0.02);
    // The restarted run starts from it: its first report and its final
    // CPU time include the first two tasks'.
    std::vector<const SimEvent*> after_restart;
    bool restarted = false;
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::kill) restarted = true;
        if (restarted && e.type == SimEventType::status) after_restart.push_back(&e);
    }
    ASSERT_FALSE(after_restart.empty());
    EXPECT_GE(after_restart.front()->cpu, cpu_after_two - 1e-6);
    EXPECT_GE(after_restart.back()->cpu, a + b + c - 0.03);
    CheckpointLine line = read_checkpoint_line(r.slot_dir);
    EXPECT_EQ(line.ntasks, 3);
    EXPECT_GE(line.cpu, a + b + c - 0.03);
}

}  // namespace
