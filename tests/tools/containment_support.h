// Shared by the containment tests under the client simulator: a job
// directory with scripts and the soak task, a run of the job, and the
// processes of the job found by their working directory.
#ifndef NUBRA_TESTS_TOOLS_CONTAINMENT_SUPPORT_H
#define NUBRA_TESTS_TOOLS_CONTAINMENT_SUPPORT_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "client_sim.h"
#include "soak_support.h"

namespace containment {

using namespace soak;

inline bool alive(int pid) {
    char st = proc_state(pid);
    return st != 0 && st != 'Z' && st != 'X';
}

inline int read_pid(const std::string& path) { return atoi(read_text(path).c_str()); }

// Field n (3 or more) of /proc/PID/stat, "" when the process is gone.
inline std::string stat_field(int pid, int n) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return "";
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= n && in >> field; i++) {
    }
    return field;
}

inline int parent_of(int pid) { return atoi(stat_field(pid, 4).c_str()); }

// A process as it was seen while the job ran: a later process that reuses
// its id (ids come round quickly on a busy host) has another start time.
struct SEEN {
    int pid = 0;
    std::string start;
    SEEN() = default;
    explicit SEEN(int id) : pid(id), start(stat_field(id, 22)) {}
    bool alive() const { return pid > 0 && containment::alive(pid) && stat_field(pid, 22) == start; }
};

// The processes whose ids the job wrote into a file, one per line, each
// seen once; new ones are added.
inline void see_listed(const std::string& path, std::vector<SEEN>& seen) {
    std::istringstream in(read_text(path));
    for (int pid; in >> pid;) {
        bool known = false;
        for (const SEEN& s : seen) known = known || s.pid == pid;
        if (!known) seen.push_back(SEEN(pid));
    }
}

// The children of pid, of all its threads.
inline std::vector<int> children_of(int pid) {
    std::vector<int> out;
    std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task_dir.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::istringstream in(read_text(task_dir + "/" + e->d_name + "/children"));
        for (int child; in >> child;) out.push_back(child);
    }
    closedir(d);
    return out;
}

// Processes that still run with their working directory under dir: the
// job's, since nothing else works there.
inline std::vector<int> processes_working_in(const std::string& dir) {
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0 || !alive(pid)) continue;
        char cwd[4096];
        std::string link = "/proc/" + std::to_string(pid) + "/cwd";
        ssize_t n = readlink(link.c_str(), cwd, sizeof cwd - 1);
        if (n <= 0) continue;
        cwd[n] = 0;
        std::string c(cwd);
        if (c.compare(0, dir.size(), dir) == 0 && (c.size() == dir.size() || c[dir.size()] == '/')) {
            out.push_back(pid);
        }
    }
    closedir(d);
    return out;
}

inline double event_time(const SimResult& r, SimEventType type) {
    for (const SimEvent& e : r.timeline) {
        if (e.type == type) return e.t;
    }
    return -1;
}

inline double exit_time(const SimResult& r) { return event_time(r, SimEventType::exit); }

class Job : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path.empty());
        job_dir_ = dir_.path + "/job";
        ASSERT_TRUE(std::filesystem::create_directory(job_dir_));
        ASSERT_TRUE(copy_program(NUBRA_SOAK_TASK, job_dir_ + "/soak_task"));
        cfg_.job_dir = job_dir_;
        cfg_.work_dir = dir_.path + "/run";
        cfg_.wrapper_path = std::string(NUBRA_BIN_DIR) + "/nubra_wrapper";
        cfg_.timeout = 90;
    }
    void script(const std::string& name, const std::string& body) {
        std::string path = job_dir_ + "/" + name;
        ASSERT_TRUE(write_text(path, "#!/bin/sh\n" + body + "\n"));
        ASSERT_EQ(0, chmod(path.c_str(), 0755));
    }
    void job(const std::string& tasks) {
        ASSERT_TRUE(write_text(job_dir_ + "/job.xml", "<job_desc>\n" + tasks + "</job_desc>\n"));
    }
    SimResult run() {
        ClientSim sim(cfg_);
        SimResult r;
        EXPECT_EQ(0, sim.run(r)) << r.error;
        return r;
    }
    // Whether nothing of the job runs any more, waiting up to seconds.
    bool job_gone_within(double seconds) {
        for (int waited = 0;; waited += 20) {
            if (processes_working_in(dir_.path).empty()) return true;
            if (waited >= seconds * 1000) return false;
            usleep(20 * 1000);
        }
    }
    // What a failed check may have left: SIGKILL to what still works in our
    // directory (so never to another program).
    void TearDown() override {
        for (int pid : processes_working_in(dir_.path)) kill(pid, SIGKILL);
    }
    TEMP_DIR dir_{"contain"};
    std::string job_dir_;
    SimConfig cfg_;
};

// Whom a confinement test runs its job as: the test's own user, or nobody
// (dropped to from root, over a slot nobody owns).
enum class As { SELF, NOBODY };

inline std::string user_name(const ::testing::TestParamInfo<As>& info) {
    return info.param == As::SELF ? "OwnUser" : "Nobody";
}

}  // namespace containment

#endif
