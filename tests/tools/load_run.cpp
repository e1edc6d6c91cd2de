// Load: 64 wrappers in 64 slots under one client simulator process for two
// minutes, half with a task that burns CPU, half with one that sleeps, with
// suspend, resume and quit sent to random slots. Every wrapper must report
// at least 0.9 status messages a second, obey every request (its task
// stopped within 3 s of a suspend, running again within 3 s of a resume),
// and end with status 0 soon after its quit; no task may be left at the end.
//
// NUBRA_LOAD_SLOTS and NUBRA_LOAD_SECONDS change the size (64, 120).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_sim.h"
#include "soak_support.h"

using namespace soak;

namespace {

int env_int(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// The first child of the wrapper, which in these jobs is the task.
int task_of(int wrapper) {
    std::string p = std::to_string(wrapper);
    std::istringstream in(read_text("/proc/" + p + "/task/" + p + "/children"));
    int child = 0;
    in >> child;
    return child;
}

unsigned long long start_time_of(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    // Field 3 (state) is the first here; the start time is field 22.
    for (int i = 3; i < 22 && (in >> field); i++) {
    }
    unsigned long long start = 0;
    in >> start;
    return start;
}

// What one slot saw.
struct SLOT_RESULT {
    int slot = 0;
    SimResult result;
    int sim_rc = -1;
    int requests = 0;
    std::vector<std::string> disobeyed;
    double quit_at = -1;
    double exit_at = -1;
    int statuses_before_quit = 0;
    std::vector<std::pair<int, unsigned long long>> tasks;  // id, start time
    std::string stderr_text;  // the slot's stderr.txt, kept for a failure report
};

// Everything but the once-a-second status messages, one event a line.
std::string timeline_text(const SimResult& r) {
    std::string out;
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::status) continue;
        char t[32];
        snprintf(t, sizeof t, "%8.2f ", e.t);
        out += std::string(t) + sim_event_type_name(e.type) + " " + e.text + "\n";
    }
    return out;
}

// A slot that went wrong, told in full: why, its log and its timeline.
std::string failure_report(const SLOT_RESULT& r) {
    return "slot " + std::to_string(r.slot) + ": exit status " +
           std::to_string(r.result.exit_status) + " (" + r.result.meaning + "), quit at " +
           std::to_string(r.quit_at) + ", exit at " + std::to_string(r.exit_at) +
           "\n--- stderr.txt ---\n" + r.stderr_text + "--- timeline ---\n" +
           timeline_text(r.result);
}

bool slot_failed(const SLOT_RESULT& r, double exit_limit) {
    return r.sim_rc != 0 || r.result.timed_out || r.result.runs != 1 ||
           r.result.exit_status != 0 || r.result.finish_called || r.quit_at <= 0 ||
           !r.disobeyed.empty() || r.exit_at <= r.quit_at || r.exit_at - r.quit_at >= exit_limit ||
           r.statuses_before_quit < 0.9 * r.quit_at || r.tasks.empty();
}

// A pending request: the task state it must lead to within its deadline.
struct PENDING {
    bool active = false;
    bool want_stopped = false;
    double deadline = 0;
    std::string what;
};

void run_slot(int slot, const std::string& job_dir, const std::string& work, double seconds,
              unsigned seed, SLOT_RESULT& out) {
    out.slot = slot;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> gap(2.0, 8.0);
    // A third of the slots is quit early, at a random moment.
    double quit_time = slot % 3 == 0 ? std::uniform_real_distribution<double>(20, seconds)(rng)
                                     : seconds;
    SimConfig cfg;
    cfg.job_dir = job_dir;
    cfg.work_dir = work;
    cfg.wrapper_path = std::string(NUBRA_BIN_DIR) + "/nubra_wrapper";
    cfg.timeout = seconds + 60;
    double next_request = gap(rng);
    PENDING pending;
    bool suspended = false;
    cfg.on_tick = [&](ClientSim& sim, double t) {
        int task = task_of(sim.wrapper_pid());
        if (task > 0) {
            unsigned long long start = start_time_of(task);
            bool known = false;
            for (const auto& k : out.tasks) known |= k.first == task && k.second == start;
            if (!known && start) out.tasks.push_back({task, start});
        }
        if (out.quit_at >= 0) return;
        if (pending.active && task > 0) {
            bool stopped = proc_state(task) == 'T';
            if (stopped == pending.want_stopped) {
                pending.active = false;
            } else if (t > pending.deadline) {
                out.disobeyed.push_back(pending.what + " at " + std::to_string(t));
                pending.active = false;
            }
        }
        if (t >= quit_time) {
            out.statuses_before_quit = sim.status_count();
            if (sim.send_control("<quit/>")) {
                out.quit_at = t;
                out.requests++;
            }
            return;
        }
        if (!pending.active && t >= next_request) {
            const char* msg = suspended ? "<resume/>" : "<suspend/>";
            if (sim.send_control(msg)) {
                suspended = !suspended;
                out.requests++;
                pending = {true, suspended, t + 3.0, msg};
            }
            next_request = t + gap(rng);
        }
    };
    ClientSim sim(cfg);
    out.sim_rc = sim.run(out.result);
    out.stderr_text = read_text(sim.slot_dir() + "/stderr.txt");
    for (const SimEvent& e : out.result.timeline) {
        if (e.type == SimEventType::exit) out.exit_at = e.t;
    }
}

std::string job_xml(const char* mode, double seconds) {
    return "<job_desc>\n  <task>\n    <application>soak_task</application>\n"
           "    <command_line>" + std::string(mode) + " " + std::to_string(seconds) +
           "</command_line>\n  </task>\n</job_desc>\n";
}

TEST(Load, SixtyFourWrappersObeyAndReport) {
    const int slots = env_int("NUBRA_LOAD_SLOTS", 64);
    const double seconds = env_int("NUBRA_LOAD_SECONDS", 120);
    const unsigned seed = static_cast<unsigned>(time(nullptr));
    printf("load: %d slots for %.0f s, seed %u\n", slots, seconds, seed);
    TEMP_DIR dir("load");
    ASSERT_FALSE(dir.path.empty());
    std::string jobs[2] = {dir.path + "/burn_job", dir.path + "/sleep_job"};
    const char* modes[2] = {"--burn", "--sleep"};
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(std::filesystem::create_directory(jobs[i]));
        // Longer than the test: the task ends only when it is asked to.
        ASSERT_TRUE(write_text(jobs[i] + "/job.xml", job_xml(modes[i], seconds * 10)));
        ASSERT_TRUE(copy_program(NUBRA_SOAK_TASK, jobs[i] + "/soak_task"));
    }

    std::vector<SLOT_RESULT> results(static_cast<size_t>(slots));
    std::vector<std::thread> threads;
    for (int s = 0; s < slots; s++) {
        std::string work = dir.path + "/slot" + std::to_string(s);
        threads.emplace_back(run_slot, s, jobs[s % 2], work, seconds, seed + static_cast<unsigned>(s),
                             std::ref(results[static_cast<size_t>(s)]));
    }
    for (std::thread& t : threads) t.join();

    // The quit ends the task at once (it may be stopped: it is continued)
    // or after the ten checks at the latest.
    const double exit_limit = 12.0;
    for (const SLOT_RESULT& r : results) {
        if (slot_failed(r, exit_limit)) ADD_FAILURE() << failure_report(r);
    }
    int requests = 0;
    double lowest_rate = 1e9;
    for (const SLOT_RESULT& r : results) {
        SCOPED_TRACE("slot " + std::to_string(r.slot));
        EXPECT_EQ(0, r.sim_rc) << r.result.error;
        EXPECT_FALSE(r.result.timed_out);
        EXPECT_EQ(1, r.result.runs);
        EXPECT_EQ(0, r.result.exit_status) << r.result.meaning;
        EXPECT_FALSE(r.result.finish_called);
        EXPECT_GT(r.quit_at, 0);
        if (!r.disobeyed.empty()) ADD_FAILURE() << r.disobeyed.front();
        EXPECT_GT(r.exit_at, r.quit_at);
        EXPECT_LT(r.exit_at - r.quit_at, exit_limit);
        double rate = r.statuses_before_quit / r.quit_at;
        if (rate < lowest_rate) lowest_rate = rate;
        EXPECT_GE(rate, 0.9) << r.statuses_before_quit << " statuses in " << r.quit_at << " s";
        EXPECT_FALSE(r.tasks.empty());
        requests += r.requests;
    }
    // No task of any slot is left (same id and start time still running).
    for (const SLOT_RESULT& r : results) {
        for (const auto& task : r.tasks) {
            bool gone = false;
            for (int i = 0; i < 50 && !gone; i++) {
                char st = proc_state(task.first);
                gone = st == 0 || st == 'Z' || start_time_of(task.first) != task.second;
                if (!gone) usleep(100 * 1000);
            }
            EXPECT_TRUE(gone) << "slot " << r.slot << ": task " << task.first << " left";
        }
    }
    printf("load: %d requests obeyed, lowest status rate %.2f/s\n", requests, lowest_rate);
}

}  // namespace
