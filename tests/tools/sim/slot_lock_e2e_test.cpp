// End to end under the client simulator: a second wrapper started in a slot
// whose wrapper still runs waits for the slot's lock, then leaves a
// temporary exit for the client and ends with status 0.
#include "client_sim.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using sim_test::read_text;

// The monotonic clock does not jump when the system's time is set, so a difference of two readings
// is a true duration. 12 s and 500000000 ns give 12.5.
double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Starts the wrapper in the slot, its output in `log`; the caller waits.
pid_t start_second_wrapper(const std::string& wrapper, const std::string& slot,
                           const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        // Both files are opened before the chdir, so a relative log path would still be resolved
        // from the test's own directory.
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        // Status 120 stands for a failed setup and 121 for a failed exec, both distinct from the 0
        // the test expects. _exit keeps the forked copy of the test from running exit handlers or
        // flushing inherited buffers.
        if (out < 0 || in < 0 || chdir(slot.c_str()) != 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execl(wrapper.c_str(), wrapper.c_str(), (char*)nullptr);
        _exit(121);
    }
    return pid;
}

TEST(SlotLockE2E, SecondWrapperInTheSlotWaitsThenExitsTemporarily) {
    // A writable array, since mkdtemp puts the final name in place of the X's.
    char tmpl[] = "/tmp/nubra_lock_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string job = dir + "/job";
    ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
    std::string script = job + "/wait.sh";
    // The task runs until "go" appears, but gives up after 1200 rounds of 0.1 s, about 120 s. That
    // outlasts the second wrapper's wait of 35 s and stays below the simulator's timeout of 150.
    // The unnamed stream closes at the end of the statement, so the script is complete before it
    // is run.
    std::ofstream(script) << "#!/bin/sh\ntouch started\n"
                             "n=0; while [ ! -e go ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n";
    chmod(script.c_str(), 0755);
    std::ofstream(job + "/job.xml")
        << "<job_desc>\n<task><application>wait.sh</application></task>\n</job_desc>\n";

    SimConfig cfg;
    cfg.job_dir = job;
    cfg.work_dir = dir + "/run";
    cfg.wrapper_path = std::string(NUBRA_BIN_DIR) + "/nubra_wrapper";
    cfg.timeout = 150;
    cfg.restart_after_temporary_exit = false;

    pid_t second = 0;
    // -1 means not yet reaped. The other starting values are chosen to fail their checks below
    // unless the callback replaces them.
    int second_status = -1;
    double second_started = 0, second_took = -1;
    bool first_alive_then = false, finish_marker_then = true;
    std::string temporary_exit;
    // Works in steps over many ticks: wait for "started", launch the second wrapper, poll for its
    // end, then take all readings once. WNOHANG keeps a tick from blocking, so the simulator goes
    // on tending the first wrapper meanwhile.
    cfg.on_tick = [&](ClientSim& sim, double) {
        const std::string slot = sim.slot_dir();
        if (!second) {
            // The task's file shows that the first wrapper is already past taking the lock, so the
            // second cannot win it.
            if (!std::filesystem::exists(slot + "/started")) return;
            second_started = now_seconds();
            second = start_second_wrapper(cfg.wrapper_path, slot, dir + "/second.log");
            return;
        }
        if (second_status != -1) return;
        int status;
        if (waitpid(second, &status, WNOHANG) != second) return;
        second_status = status;
        second_took = now_seconds() - second_started;
        temporary_exit = read_text(slot + "/nubra_temporary_exit");
        finish_marker_then = std::filesystem::exists(slot + "/nubra_finish_called");
        // Signal 0 sends nothing and only asks whether the process exists.
        first_alive_then = kill(sim.wrapper_pid(), 0) == 0;
        // The marker was the second wrapper's; the first goes on to its end.
        unlink((slot + "/nubra_temporary_exit").c_str());
        // Comes last: it lets the first job end, after which the finish marker and the check for a
        // living first wrapper would tell nothing about the second.
        std::ofstream(slot + "/go") << "";
    };
    ClientSim sim(cfg);
    SimResult r;
    ASSERT_EQ(sim.run(r), 0) << r.error;
    // If the run ended first, the second wrapper is killed and reaped so that it does not linger;
    // its status then shows a signal, and the WIFEXITED check fails.
    if (second > 0 && second_status == -1) {
        kill(second, SIGKILL);
        waitpid(second, &second_status, 0);
    }
    ASSERT_GT(second, 0);
    ASSERT_TRUE(WIFEXITED(second_status)) << second_status;
    EXPECT_EQ(WEXITSTATUS(second_status), 0);
    // Timed from just before the fork to the tick that saw the end, so the figure can exceed the
    // real wait but not fall short of it.
    EXPECT_GE(second_took, 35.0);
    EXPECT_EQ(temporary_exit, "600\nWaiting to acquire lock\n");
    EXPECT_FALSE(finish_marker_then);
    EXPECT_TRUE(first_alive_then);
    // The messages are sought in the slot's stderr.txt, not in second.log, where the second
    // wrapper's output was pointed at its start.
    std::string log = read_text(r.slot_dir + "/stderr.txt");
    EXPECT_NE(log.find("Can't acquire lockfile (-154) - waiting 35s"), std::string::npos) << log;
    EXPECT_NE(log.find("Can't acquire lockfile (-154) - exiting"), std::string::npos) << log;
    // The first wrapper kept its lock and finished its job normally.
    EXPECT_EQ(r.exit_status, 0) << r.meaning;
    EXPECT_TRUE(r.finish_called);

    // The error code form does not throw if something cannot be removed. A failed ASSERT returns
    // earlier and leaves the directory in place.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
