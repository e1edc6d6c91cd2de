// A runtime process that keeps its descendants (a subreaper, as the job
// runner is) leaves none of them behind when it exits through nubra_exit,
// not even one that ignores SIGTERM; one that ends on SIGTERM does not
// hold the exit up; and the slot stays locked until they have ended.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "api/client_fixture.h"
#include "containment.h"
#include "filesys.h"
#include "procinfo.h"

using namespace nubra_test;

namespace {

// In a forked child: the runtime started as the job runner starts it (a
// subreaper, holding the slot lock, ending its descendants at exit).
void start_as_job_runner() {
    if (nubra_become_subreaper() != 0) _exit(96);
    diagnostics_finish();
    NUBRA_OPTIONS o = wrapper_options();
    o.multi_process = 1;
    if (nubra_init_options(&o) != 0) _exit(98);
}

struct EXIT_CASE {
    const char* name;
    bool ignores_term;
    double at_least, at_most;  // seconds until the process has ended
};

TEST(NubraExitDescendants, NoneOutlivesASubreaper) {
    const EXIT_CASE cases[] = {
        {"ends on SIGTERM", false, 0, 4},
        {"ignores SIGTERM", true, 9, 16},
    };
    for (const EXIT_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        ClientSlot slot(BlockKind::MAPPED_FILE);
        ASSERT_TRUE(slot.ok());
        // The worker tells the child it is set up; the child tells us.
        int to_child[2], to_test[2];
        ASSERT_EQ(0, pipe(to_child));
        ASSERT_EQ(0, pipe(to_test));
        pid_t pid = run_in_child([&] {
            close(to_test[0]);
            start_as_job_runner();
            pid_t worker = fork();
            if (worker == 0) {
                if (c.ignores_term) signal(SIGTERM, SIG_IGN);
                int self = static_cast<int>(getpid());
                if (write(to_child[1], &self, sizeof self) != sizeof self) _exit(3);
                for (;;) pause();
            }
            int ready;
            if (read(to_child[0], &ready, sizeof ready) != sizeof ready) _exit(95);
            if (write(to_test[1], &ready, sizeof ready) != sizeof ready) _exit(94);
            nubra_exit(0);
        });
        ASSERT_GT(pid, 0);
        close(to_child[0]);
        close(to_child[1]);
        close(to_test[1]);
        int worker = 0;
        struct pollfd pfd = {to_test[0], POLLIN, 0};
        bool told = poll(&pfd, 1, 30000) == 1 &&
                    read(to_test[0], &worker, sizeof worker) == static_cast<ssize_t>(sizeof worker);
        close(to_test[0]);
        if (!told) wait_child(pid, 0);
        ASSERT_TRUE(told);
        PROCINFO seen;
        ASSERT_TRUE(procinfo_read(worker, seen));
        double start = monotonic_now();
        int status = wait_child(pid, 30);
        double elapsed = monotonic_now() - start;
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(0, WEXITSTATUS(status));
        PROCINFO now;
        bool gone = !procinfo_read(worker, now) || now.start_time != seen.start_time ||
                    now.state == 'Z' || now.state == 'X';
        EXPECT_TRUE(gone);
        if (!gone && now.start_time == seen.start_time) kill(worker, SIGKILL);
        EXPECT_GE(elapsed, c.at_least);
        EXPECT_LE(elapsed, c.at_most);
    }
}

// A descendant that takes a while to end on SIGTERM: a new instance in
// the slot (which first takes the lock) must not start while it runs.
TEST(NubraExitDescendants, SlotStaysLockedUntilTheyHaveEnded) {
    ClientSlot slot(BlockKind::MAPPED_FILE);
    ASSERT_TRUE(slot.ok());
    int to_test[2];
    ASSERT_EQ(0, pipe(to_test));
    pid_t pid = run_in_child([&] {
        close(to_test[0]);
        start_as_job_runner();
        pid_t worker = fork();
        if (worker == 0) {
            static volatile sig_atomic_t asked = 0;
            signal(SIGTERM, [](int) { asked = 1; });
            int self = static_cast<int>(getpid());
            if (write(to_test[1], &self, sizeof self) != sizeof self) _exit(3);
            while (!asked) pause();
            usleep(1500 * 1000);
            _exit(0);
        }
        // Ready only once the worker's handler is in place.
        usleep(200 * 1000);
        nubra_exit(0);
    });
    ASSERT_GT(pid, 0);
    close(to_test[1]);
    int worker = 0;
    struct pollfd pfd = {to_test[0], POLLIN, 0};
    bool told = poll(&pfd, 1, 30000) == 1 &&
                read(to_test[0], &worker, sizeof worker) == static_cast<ssize_t>(sizeof worker);
    close(to_test[0]);
    if (!told) wait_child(pid, 0);
    ASSERT_TRUE(told);
    PROCINFO seen;
    ASSERT_TRUE(procinfo_read(worker, seen));
    auto worker_runs = [&] {
        PROCINFO now;
        return procinfo_read(worker, now) && now.start_time == seen.start_time &&
               now.state != 'Z' && now.state != 'X';
    };
    bool free_while_running = false;
    int status = -1;
    double end = monotonic_now() + 30;
    while (monotonic_now() < end) {
        bool running = worker_runs();
        FILE_LOCK probe;
        if (probe.lock("nubra_lockfile") == 0) {
            // Taken: the instance has let go; it must have been alone.
            if (running && worker_runs()) free_while_running = true;
            probe.unlock("nubra_lockfile");
            if (!running) break;
        }
        usleep(10 * 1000);
    }
    status = wait_child(pid, 30);
    EXPECT_FALSE(free_while_running);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(worker_runs());
}

}  // namespace
