// A runtime process that keeps its descendants (a subreaper, as the job
// runner is) leaves none of them behind when it exits through nubra_exit,
// not even one that ignores SIGTERM; one that ends on SIGTERM does not
// hold the exit up; and the slot stays locked until they have ended.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "api/client_fixture.h"
#include "containment.h"
#include "filesys.h"
#include "procinfo.h"

using namespace nubra_test;

namespace {

// Starts, in a forked child, the runtime as the job runner starts it (a
// subreaper, holding the slot lock, ending its descendants at exit) with
// one worker process that runs prepare and waits for signals. Once the
// worker is set up and the test has read it (seen), the child exits through
// nubra_exit(0): a worker that ends on SIGTERM is gone at once after that.
// worker becomes the worker's id; the child's id, or 0 (child reaped) when
// the worker did not report or could not be read.
pid_t start_instance_with_worker(void (*prepare)(), int& worker, PROCINFO& seen) {
    // The worker tells the child it is set up; the child tells us, and
    // waits for our word to exit.
    int to_child[2], to_test[2], go[2];
    if (pipe(to_child) != 0) return 0;
    if (pipe(to_test) != 0) return 0;
    if (pipe(go) != 0) return 0;
    pid_t pid = run_in_child([&] {
        close(to_test[0]);
        close(go[1]);
        if (nubra_become_subreaper() != 0) _exit(96);
        diagnostics_finish();
        NUBRA_OPTIONS o = wrapper_options();
        o.multi_process = 1;
        if (nubra_init_options(&o) != 0) _exit(98);
        pid_t child = fork();
        if (child == 0) {
            prepare();
            int self = static_cast<int>(getpid());
            if (write(to_child[1], &self, sizeof self) != sizeof self) _exit(3);
            for (;;) pause();
        }
        int ready;
        if (read(to_child[0], &ready, sizeof ready) != sizeof ready) _exit(95);
        if (write(to_test[1], &ready, sizeof ready) != sizeof ready) _exit(94);
        char word;
        if (read(go[0], &word, 1) != 1) _exit(93);
        nubra_exit(0);
    });
    close(to_child[0]);
    close(to_child[1]);
    close(to_test[1]);
    close(go[0]);
    worker = 0;
    struct pollfd pfd = {to_test[0], POLLIN, 0};
    bool told = pid > 0 && poll(&pfd, 1, 30000) == 1 &&
                read(to_test[0], &worker, sizeof worker) == static_cast<ssize_t>(sizeof worker);
    close(to_test[0]);
    told = told && procinfo_read(worker, seen);
    if (told && write(go[1], "x", 1) != 1) told = false;
    close(go[1]);
    if (!told && pid > 0) wait_child(pid, 0);
    return told ? pid : 0;
}

bool still_runs(int pid, const PROCINFO& seen) {
    PROCINFO now;
    return procinfo_read(pid, now) && now.start_time == seen.start_time && now.state != 'Z' &&
           now.state != 'X';
}

struct EXIT_CASE {
    const char* name;
    void (*prepare)();
    double at_least, at_most;  // seconds until the process has ended
};

TEST(NubraExitDescendants, NoneOutlivesASubreaper) {
    const EXIT_CASE cases[] = {
        {"ends on SIGTERM", [] {}, 0, 4},
        {"ignores SIGTERM", [] { signal(SIGTERM, SIG_IGN); }, 9, 16},
    };
    for (const EXIT_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        ClientSlot slot(BlockKind::MAPPED_FILE);
        ASSERT_TRUE(slot.ok());
        int worker = 0;
        PROCINFO seen;
        pid_t pid = start_instance_with_worker(c.prepare, worker, seen);
        ASSERT_GT(pid, 0);
        double start = monotonic_now();
        int status = wait_child(pid, 30);
        double elapsed = monotonic_now() - start;
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(0, WEXITSTATUS(status));
        bool gone = !still_runs(worker, seen);
        EXPECT_TRUE(gone);
        if (!gone) kill(worker, SIGKILL);
        EXPECT_GE(elapsed, c.at_least);
        EXPECT_LE(elapsed, c.at_most);
    }
}

// A descendant that takes a while to end on SIGTERM: a new instance in
// the slot (which first takes the lock) must not start while it runs.
TEST(NubraExitDescendants, SlotStaysLockedUntilTheyHaveEnded) {
    ClientSlot slot(BlockKind::MAPPED_FILE);
    ASSERT_TRUE(slot.ok());
    int worker = 0;
    PROCINFO seen;
    pid_t pid = start_instance_with_worker(
        [] {
            signal(SIGTERM, [](int) {
                const struct timespec linger = {1, 500 * 1000 * 1000};
                nanosleep(&linger, nullptr);
                _exit(0);
            });
        },
        worker, seen);
    ASSERT_GT(pid, 0);
    bool free_while_running = false;
    double end = monotonic_now() + 30;
    while (monotonic_now() < end) {
        bool running = still_runs(worker, seen);
        FILE_LOCK probe;
        if (probe.lock("nubra_lockfile") == 0) {
            // Taken: the instance has let go; it must have been alone.
            if (running && still_runs(worker, seen)) free_while_running = true;
            probe.unlock("nubra_lockfile");
            if (!running) break;
        }
        usleep(10 * 1000);
    }
    int status = wait_child(pid, 30);
    EXPECT_FALSE(free_while_running);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_FALSE(still_runs(worker, seen));
}

}  // namespace
