// Kill-and-restart soak: jobs of five often-checkpointing tasks under the
// client simulator, whose wrapper and task tree are killed with SIGKILL at
// random moments (as a host crash would) and restarted in the same slot
// until each job finishes. After every restart the wrapper checkpoint must
// be one whole line that never goes back, no task before its index may run
// again, and every job's output archive must hold exactly the files and
// bytes of an uninterrupted run.
//
// NUBRA_SOAK_KILLS sets the number of kills (50 by default; the long local
// run uses 1000), NUBRA_SOAK_SEED the random seed (printed at the start).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client_sim.h"
#include "tools/soak_support.h"

using namespace soak;

namespace {

const int NTASKS = 5;
const int STEPS = 6;
const int STEP_MS = 150;
const int BYTES_PER_STEP = 1500;
// Kills of one job before it is left to finish.
const int MAX_KILLS_PER_JOB = 15;

std::string soak_job_xml() {
    std::string xml = "<job_desc>\n";
    for (int i = 0; i < NTASKS; i++) {
        std::string name = "t" + std::to_string(i);
        xml += "  <task>\n    <application>soak_task</application>\n";
        xml += "    <command_line>" + name + " " + std::to_string(i) + " " +
               std::to_string(STEPS) + " " + std::to_string(STEP_MS) + " " +
               std::to_string(BYTES_PER_STEP) + "</command_line>\n";
        xml += "    <checkpoint_filename>" + name + "_ckpt.txt</checkpoint_filename>\n";
        xml += "    <fraction_done_filename>" + name + "_progress.txt</fraction_done_filename>\n";
        xml += "  </task>\n";
    }
    xml += "  <zip_output>\n    <zipfilename>soak_results.zip</zipfilename>\n"
           "    <filename>_out\\.dat$</filename>\n  </zip_output>\n</job_desc>\n";
    return xml;
}

int env_int(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// One start of the wrapper: its id and the task index its checkpoint named.
struct RUN {
    int pid;
    int index;
};

class Soak : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path.empty());
        job_dir_ = dir_.path + "/job";
        ASSERT_TRUE(std::filesystem::create_directory(job_dir_));
        ASSERT_TRUE(write_text(job_dir_ + "/job.xml", soak_job_xml()));
        ASSERT_TRUE(copy_program(NUBRA_SOAK_TASK, job_dir_ + "/soak_task"));
    }

    SimConfig config(const std::string& work) {
        SimConfig cfg;
        cfg.job_dir = job_dir_;
        cfg.work_dir = work;
        cfg.wrapper_path = std::string(NUBRA_BIN_DIR) + "/nubra_wrapper";
        cfg.timeout = 150;
        return cfg;
    }

    TEMP_DIR dir_{"soak"};
    std::string job_dir_;
};

// Checks the wrapper checkpoint as a restarted wrapper finds it; the index
// it names, or -1 when there is none yet.
int check_checkpoint(const std::string& slot, int previous_index) {
    std::string path = slot + "/wrapper_checkpoint.txt";
    if (access(path.c_str(), F_OK) != 0) {
        EXPECT_EQ(previous_index, -1) << "the checkpoint file went away";
        return -1;
    }
    static const std::regex whole_line("^[0-9]+ [0-9]+\\.[0-9]{6} [0-9]+\\.[0-9]{6}\n$");
    std::string line = read_text(path);
    EXPECT_TRUE(std::regex_match(line, whole_line)) << "checkpoint line: [" << line << "]";
    int index = atoi(line.c_str());
    EXPECT_GE(index, previous_index) << "the checkpoint went back";
    EXPECT_LE(index, NTASKS);
    return index;
}

// Every task start logged by soak_task belongs to a run (by the wrapper's
// id, in order) and is not of a task before that run's checkpoint index.
void check_starts(const std::string& slot, const std::vector<RUN>& runs) {
    std::istringstream log(read_text(slot + "/soak_starts.log"));
    size_t run = 0;
    int starts = 0;
    for (std::string line; std::getline(log, line);) {
        int ppid = 0, index = -1, first = -1;
        ASSERT_EQ(3, sscanf(line.c_str(), "%d %d %d", &ppid, &index, &first)) << line;
        while (run < runs.size() && runs[run].pid != ppid) run++;
        ASSERT_LT(run, runs.size()) << "a task start of no known run: " << line;
        EXPECT_GE(index, runs[run].index < 0 ? 0 : runs[run].index)
            << "task " << index << " ran again after the checkpoint named "
            << runs[run].index;
        starts++;
    }
    EXPECT_GE(starts, NTASKS);
}

TEST_F(Soak, KilledAtRandomMomentsLosesNothing) {
    const int target = env_int("NUBRA_SOAK_KILLS", 50);
    const unsigned seed = static_cast<unsigned>(env_int("NUBRA_SOAK_SEED", static_cast<int>(time(nullptr))));
    printf("soak: %d kills, seed %u\n", target, seed);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> kill_delay(0.05, 2.5);

    // The reference: one uninterrupted run.
    std::map<std::string, std::string> expected;
    {
        ClientSim sim(config(dir_.path + "/reference"));
        SimResult r;
        ASSERT_EQ(0, sim.run(r)) << r.error;
        ASSERT_EQ(0, r.exit_status) << r.meaning;
        expected = archive_contents(r.slot_dir + "/soak_results.zip", dir_.path + "/ref_zip");
        ASSERT_EQ(static_cast<size_t>(NTASKS), expected.size());
        for (const auto& m : expected) {
            EXPECT_EQ(static_cast<size_t>(STEPS * BYTES_PER_STEP), m.second.size()) << m.first;
        }
    }

    int kills = 0, jobs = 0, restarts_checked = 0;
    while (kills < target) {
        jobs++;
        std::string work = dir_.path + "/job" + std::to_string(jobs);
        SimConfig cfg = config(work);
        std::vector<RUN> runs;
        int job_kills = 0, last_pid = 0, last_index = -1;
        double next_kill = -1;
        cfg.on_tick = [&](ClientSim& sim, double t) {
            int pid = sim.wrapper_pid();
            if (pid > 0 && pid != last_pid) {
                // A new start: what it reads is what the last run left.
                last_pid = pid;
                last_index = check_checkpoint(sim.slot_dir(), last_index);
                runs.push_back({pid, last_index});
                restarts_checked++;
                bool more = job_kills < MAX_KILLS_PER_JOB && kills < target;
                next_kill = more ? t + kill_delay(rng) : -1;
            }
            if (next_kill >= 0 && t >= next_kill) {
                next_kill = -1;
                job_kills++;
                kills++;
                sim.kill_and_restart();
            }
        };
        ClientSim sim(cfg);
        SimResult r;
        ASSERT_EQ(0, sim.run(r)) << r.error;
        ASSERT_EQ(0, r.exit_status) << "job " << jobs << ": " << r.meaning;
        EXPECT_TRUE(r.finish_called);
        check_checkpoint(r.slot_dir, last_index);
        check_starts(r.slot_dir, runs);
        std::map<std::string, std::string> got =
            archive_contents(r.slot_dir + "/soak_results.zip", work + "/zip");
        EXPECT_EQ(expected.size(), got.size()) << "job " << jobs;
        for (const auto& m : expected) {
            auto it = got.find(m.first);
            ASSERT_NE(it, got.end()) << "job " << jobs << " lacks " << m.first;
            EXPECT_TRUE(it->second == m.second) << "job " << jobs << ": " << m.first << " differs";
        }
        if (HasFatalFailure()) return;
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
    }
    printf("soak: %d kills over %d jobs, %d restarts checked, nothing lost\n", kills, jobs,
           restarts_checked);
}

}  // namespace
