// The ways a runtime process ends: finish markers, temporary exit, exit
// statuses and the lock release. Each case runs in a forked child.
#include <gtest/gtest.h>

#include <string>

#include "api/client_fixture.h"
#include "error_numbers.h"

using namespace nubra_test;

namespace {

// Starts the runtime standalone in the current directory (no init data);
// standard error goes to stderr.txt there.
void start_standalone(int is_job_main) {
    diagnostics_finish();  // as in a fresh process
    NUBRA_OPTIONS o = wrapper_options();
    o.is_job_main = is_job_main;
    if (nubra_init_options(&o) != 0) _exit(98);
}

TEST(NubraFinish, MarkerAndStatus) {
    struct Case {
        int is_job_main;
        int status;
        bool marker;
    } cases[] = {{1, 0, true}, {1, 5, false}, {0, 0, false}, {0, 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("is_job_main " + std::to_string(c.is_job_main) + " status " + std::to_string(c.status));
        ClientSlot slot(BlockKind::MAPPED_FILE);
        ASSERT_TRUE(slot.ok());
        double start = monotonic_now();
        pid_t pid = run_in_child([&] {
            start_standalone(c.is_job_main);
            if (c.is_job_main && !file_exists("nubra_lockfile")) _exit(97);
            nubra_finish(c.status);
        });
        int status = wait_child(pid, 30);
        double elapsed = monotonic_now() - start;
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_GE(elapsed, 2.0);
        EXPECT_EQ(file_exists(slot.path("nubra_finish_called")), c.marker);
        if (c.marker) {
            EXPECT_EQ(read_text_file(slot.path("nubra_finish_called")), "");
        }
        EXPECT_FALSE(file_exists(slot.path("nubra_temporary_exit")));
        // The lock is released (its file removed) on the way out.
        EXPECT_FALSE(file_exists(slot.path("nubra_lockfile")));
        EXPECT_NE(read_text_file(slot.path("stderr.txt")).find(" called nubra_finish(" + std::to_string(c.status) + ")\n"),
                  std::string::npos);
    }
}

TEST(NubraTemporaryExit, MarkerLines) {
    struct Case {
        int delay;
        const char* reason;
        bool notice;
        const char* expected;
    } cases[] = {{300, nullptr, true, "300\n"},
                 {300, "waiting for GPU", true, "300\nwaiting for GPU\nnotice\n"},
                 {600, "Waiting to acquire lock", false, "600\nWaiting to acquire lock\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ClientSlot slot(BlockKind::MAPPED_FILE);
        ASSERT_TRUE(slot.ok());
        pid_t pid = run_in_child([&] {
            start_standalone(1);
            nubra_temporary_exit(c.delay, c.reason, c.notice);
        });
        int status = wait_child(pid, 30);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(read_text_file(slot.path("nubra_temporary_exit")), c.expected);
        EXPECT_FALSE(file_exists(slot.path("nubra_finish_called")));
        EXPECT_FALSE(file_exists(slot.path("nubra_lockfile")));
    }
}

TEST(NubraTemporaryExit, UncreatableMarkerReturnsFopenError) {
    ClientSlot slot(BlockKind::MAPPED_FILE);
    ASSERT_TRUE(slot.ok());
    // A directory under the marker's name cannot be opened for writing.
    ASSERT_EQ(mkdir(slot.path("nubra_temporary_exit").c_str(), 0700), 0);
    EXPECT_EQ(nubra_temporary_exit(300, "x", false), ERR_FOPEN_FAILED);
}

}  // namespace
