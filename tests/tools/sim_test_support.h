// Small helpers shared by the end-to-end tests that run the wrapper under
// the client simulator: files, processes from /proc, and executable scripts.
#ifndef NUBRA_SIM_TEST_SUPPORT_H
#define NUBRA_SIM_TEST_SUPPORT_H

#include "client_sim.h"
#include "common_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

#include "client_sim.h"
#include "common_test_support.h"

namespace sim_test {

// Points the simulator at the wrapper under test, with the emulator that
// runs it when it was built for another processor.
inline void use_wrapper_under_test(SimConfig& cfg) {
    cfg.wrapper_path = test_support::wrapper_under_test();
    cfg.emulator = test_support::wrapper_emulator();
}

// The whole file, or "" when it cannot be read.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// State letter of a process from /proc (R, S, T, Z...), or 0 when it is gone.
inline char proc_state(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// True when the process is gone or a zombie.
inline bool ended(pid_t pid) {
    char st = proc_state(pid);
    return st == 0 || st == 'Z';
}

// The first child of a process (for the jobs of these tests, the task).
inline pid_t first_child(pid_t parent) {
    std::string p = std::to_string(parent);
    std::istringstream in(read_text("/proc/" + p + "/task/" + p + "/children"));
    pid_t child = 0;
    in >> child;
    return child;
}

// Writes an executable shell script.
inline void script(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
}

// Writes job_dir/job.xml holding the elements of body.
inline void write_job(const std::string& job_dir, const std::string& body) {
    std::ofstream(job_dir + "/job.xml") << "<job_desc>\n" << body << "</job_desc>\n";
}

// Runs the job of cfg to its end; the simulator itself must not fail.
inline SimResult run_to_end(const SimConfig& cfg) {
    ClientSim sim(cfg);
    SimResult r;
    EXPECT_EQ(sim.run(r), 0) << r.error;
    return r;
}

// Made-up timeline entries.
inline SimEvent event(double t, SimEventType type, const std::string& text = "") {
    SimEvent e;
    e.t = t;
    e.type = type;
    e.text = text;
    return e;
}

inline SimEvent status_event(double t, double cpu, double checkpoint_cpu, double fraction) {
    SimEvent e = event(t, SimEventType::status);
    e.cpu = cpu;
    e.checkpoint_cpu = checkpoint_cpu;
    e.fraction_done = fraction;
    return e;
}

}  // namespace sim_test

#endif
