// TASK operations on process trees the test starts itself: the CPU time a
// task is charged when it ends, stop and resume of the whole tree for a
// multi-process task, and the kill of a task that is stopped.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "job_file.h"
#include "slot_support.h"

namespace {

// User and system CPU of the ended children, as the wrapper counts a task.
double children_cpu(double* system_part = nullptr) {
    struct rusage ru;
    getrusage(RUSAGE_CHILDREN, &ru);
    double sys = (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
    if (system_part) *system_part = sys;
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + sys;
}

double own_cpu() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void burn(double seconds) {
    volatile double x = 0;
    while (own_cpu() < seconds) {
        for (int i = 0; i < 10000; i++) x = x + i * 0.5;
    }
}

// State letter of /proc/PID/stat (0 when the process is gone).
char state_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : 0;
}

// Ends our child by its id unless it was reaped already (its id may then
// belong to another process), and reaps it.
void end_process(int pid) {
    if (pid <= 0) return;
    int status;
    if (waitpid(pid, &status, WNOHANG) != 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// Polls the task until it has ended (ended false after 30 s); what it logged.
std::string poll_to_end(TASK& task, int& status, bool& ended) {
    testing::internal::CaptureStderr();
    ended = slot_support::wait_for([&] { return task.poll(status); }, 30);
    return testing::internal::GetCapturedStderr();
}

// The CPU time charged at the end is what the ended child used, raised to
// the highest sample taken while it ran.
TEST(TaskCpuCharge, FinalCpuTimeIsTheChildsOwnOrTheHigherSample) {
    struct {
        const char* name;
        double burn_seconds;
        double earlier_sample;
        double at_least;
        double at_most;
    } cases[] = {
        {"measured use", 0.3, 0, 0.2, 2.0},
        {"higher sample wins", 0.0, 7.5, 7.5, 7.5},
        {"lower sample loses", 0.3, 0.01, 0.2, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TASK task;
        task.application = "burner";
        task.current_cpu_time = c.earlier_sample;
        task.children_cpu_at_start = children_cpu();
        double burn_seconds = c.burn_seconds;
        task.pid = fork();
        if (task.pid == 0) {
            burn(burn_seconds);
            _exit(0);
        }
        ASSERT_GT(task.pid, 0);
        int status = -1;
        bool ended = false;
        std::string log = poll_to_end(task, status, ended);
        ASSERT_TRUE(ended);
        EXPECT_EQ(status, 0);
        EXPECT_GE(task.final_cpu_time, c.at_least);
        EXPECT_LE(task.final_cpu_time, c.at_most);
        EXPECT_NE(log.find("burner exited; CPU time "), std::string::npos) << log;
    }
}

// A task that spends its time in the kernel is charged that time too: the
// logged CPU time is user plus system, as the samples while it ran.
TEST(TaskCpuCharge, LoggedCpuTimeCountsSystemTime) {
    TASK task;
    task.application = "reader";
    task.children_cpu_at_start = children_cpu();
    task.pid = fork();
    if (task.pid == 0) {
        // Reading /dev/zero is copying in the kernel: system time.
        int fd = open("/dev/zero", O_RDONLY);
        static char buf[1 << 20];
        while (fd >= 0 && own_cpu() < 0.4) {
            if (read(fd, buf, sizeof buf) < 0) break;
        }
        _exit(0);
    }
    ASSERT_GT(task.pid, 0);
    int status = -1;
    bool ended = false;
    std::string log = poll_to_end(task, status, ended);
    ASSERT_TRUE(ended);
    double sys = 0;
    double used = children_cpu(&sys);
    if (sys < 0.1) GTEST_SKIP() << "the reader spent only " << sys << " s in the kernel";
    size_t at = log.find("reader exited; CPU time ");
    ASSERT_NE(at, std::string::npos) << log;
    double logged = atof(log.c_str() + at + strlen("reader exited; CPU time "));
    EXPECT_NEAR(logged, used, 0.02) << log;
    EXPECT_NEAR(logged, task.final_cpu_time, 1e-5) << log;
}

// A multi-process task is stopped and continued as a whole tree; a task of
// one process only at its own process.
TEST(TaskStopResume, MultiProcessTaskStopsItsWholeTree) {
    struct {
        bool multi_process;
        bool grandchild_stops;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.multi_process ? "multi_process" : "single process");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        TASK task;
        task.multi_process = c.multi_process;
        task.pid = fork();
        if (task.pid == 0) {
            pid_t grandchild = fork();
            if (grandchild == 0) {
                for (;;) pause();
            }
            if (write(fds[1], &grandchild, sizeof grandchild) != sizeof grandchild) _exit(3);
            for (;;) pause();
        }
        ASSERT_GT(task.pid, 0);
        close(fds[1]);
        pid_t grandchild = 0;
        ASSERT_EQ(read(fds[0], &grandchild, sizeof grandchild), (ssize_t)sizeof grandchild);
        close(fds[0]);

        task.stop();
        EXPECT_TRUE(task.suspended);
        EXPECT_TRUE(slot_support::wait_for([&] { return state_of(task.pid) == 'T'; }, 10));
        if (c.grandchild_stops) {
            EXPECT_TRUE(slot_support::wait_for([&] { return state_of(grandchild) == 'T'; }, 10));
        } else {
            usleep(200 * 1000);
            EXPECT_NE(state_of(grandchild), 'T');
        }
        task.resume();
        EXPECT_FALSE(task.suspended);
        EXPECT_TRUE(slot_support::wait_for([&] { return state_of(task.pid) != 'T'; }, 10));
        EXPECT_TRUE(slot_support::wait_for([&] { return state_of(grandchild) != 'T'; }, 10));

        kill(grandchild, SIGKILL);
        end_process(task.pid);
    }
}

// A stopped task would hold the terminate signal until continued; the kill
// still ends it.
TEST(TaskKill, StoppedTaskIsEnded) {
    TASK task;
    task.pid = fork();
    if (task.pid == 0) {
        for (;;) pause();
    }
    ASSERT_GT(task.pid, 0);
    task.stop();
    ASSERT_TRUE(slot_support::wait_for([&] { return state_of(task.pid) == 'T'; }, 10));
    task.kill();
    EXPECT_TRUE(slot_support::wait_for(
        [&] {
            char s = state_of(task.pid);
            return s == 0 || s == 'Z';
        },
        15));
    end_process(task.pid);
}

}  // namespace
