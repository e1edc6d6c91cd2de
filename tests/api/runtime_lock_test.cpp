// A second instance in a slot whose lock is held waits 35 s, then leaves a
// temporary-exit marker and ends with status 0; it never runs past start-up
// without the lock.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "api/client_fixture.h"
#include "filesys.h"

using namespace nubra_test;

namespace {

// A slot with init data whose lock this process holds as the first
// instance; record locks are per process, so a forked child does not share
// it.
class SlotLock : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(slot.ok());
        slot.write_init_data();
        ASSERT_EQ(first.lock("nubra_lockfile"), 0);
    }
    // Starts another instance in a child; it ends with 96 if start-up
    // returns there.
    static pid_t start_second_instance() {
        return run_in_child([] {
            NUBRA_OPTIONS o = wrapper_options();
            nubra_init_options(&o);
            _exit(96);
        });
    }
    ClientSlot slot{BlockKind::MAPPED_FILE};
    FILE_LOCK first;
};

TEST_F(SlotLock, SecondInstanceWaitsThenExitsTemporarily) {
    double start = monotonic_now();
    pid_t pid = start_second_instance();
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

// Waits until text appears in the file at path; false after timeout seconds.
bool wait_for_text(const std::string& path, const std::string& text, double timeout) {
    double end = monotonic_now() + timeout;
    while (monotonic_now() < end) {
        if (read_text_file(path).find(text) != std::string::npos) return true;
        usleep(20000);
    }
    return false;
}

// The temporary exit cannot be written (a directory stands at its name):
// the waiting instance still ends, and never runs past start-up.
TEST_F(SlotLock, SecondInstanceEndsEvenWhenTheTemporaryExitCannotBeWritten) {
    ASSERT_EQ(mkdir(slot.path("nubra_temporary_exit").c_str(), 0755), 0);
    pid_t pid = start_second_instance();
    int status = wait_child(pid, 90);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(file_exists(slot.path("nubra_finish_called")));
    std::string err = read_text_file(slot.path("stderr.txt"));
    EXPECT_NE(err.find(" Can't acquire lockfile (-154) - exiting\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" Can't write temporary exit file (-108) - exiting anyway\n"), std::string::npos) << err;
    first.unlock("nubra_lockfile");
}

// Three instances: the first ends while the second waits, and a third takes
// the slot in between. The second must not take the slot too when its wait
// is over, though the lock file it opened while waiting is no longer locked.
TEST_F(SlotLock, WaitingInstanceDoesNotJoinANewHolder) {
    pid_t second = start_second_instance();
    ASSERT_TRUE(wait_for_text(slot.path("stderr.txt"), " - waiting 35s\n", 30));
    first.unlock("nubra_lockfile");  // the first instance ends
    ASSERT_FALSE(file_exists(slot.path("nubra_lockfile")));
    FILE_LOCK third;
    ASSERT_EQ(third.lock("nubra_lockfile"), 0);

    int status = wait_child(second, 90);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text_file(slot.path("nubra_temporary_exit")), "600\nWaiting to acquire lock\n");
    // The third instance's lock file is still there for it.
    EXPECT_TRUE(file_exists(slot.path("nubra_lockfile")));
    third.unlock("nubra_lockfile");
}

}  // namespace
