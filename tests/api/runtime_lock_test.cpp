// A second instance in a slot whose lock is held waits 35 s, then leaves a
// temporary-exit marker and ends with status 0.
#include <gtest/gtest.h>

#include <string>

#include "api/client_fixture.h"
#include "filesys.h"

using namespace nubra_test;

namespace {

TEST(SlotLock, SecondInstanceWaitsThenExitsTemporarily) {
    ClientSlot slot(BlockKind::MAPPED_FILE);
    ASSERT_TRUE(slot.ok());
    slot.write_init_data();
    // This process plays the first instance; record locks are per process,
    // so the forked child does not share it.
    FILE_LOCK first;
    ASSERT_EQ(first.lock("nubra_lockfile"), 0);

    double start = monotonic_now();
    pid_t pid = run_in_child([] {
        NUBRA_OPTIONS o = wrapper_options();
        nubra_init_options(&o);
        _exit(96);  // start-up returned although the lock stayed busy
    });
    int status = wait_child(pid, 90);
    double elapsed = monotonic_now() - start;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(elapsed, 35.0);
    EXPECT_EQ(read_text_file(slot.path("nubra_temporary_exit")), "600\nWaiting to acquire lock\n");
    EXPECT_FALSE(file_exists(slot.path("nubra_finish_called")));
    std::string err = read_text_file(slot.path("stderr.txt"));
    EXPECT_NE(err.find(" Can't acquire lockfile (-154) - waiting 35s\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << err;
    // The first instance still holds its lock file.
    EXPECT_TRUE(file_exists(slot.path("nubra_lockfile")));
    first.unlock("nubra_lockfile");
}

}  // namespace
