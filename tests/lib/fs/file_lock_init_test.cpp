// A FILE_LOCK with static storage is usable from static initialisers that
// run before its own turn: it is constant-initialised (no descriptor yet).
#include <gtest/gtest.h>

#include "filesys.h"

namespace {

extern FILE_LOCK later_lock;

// Runs during dynamic initialisation, before later_lock's own place in
// this file comes.
struct EARLY_LOOK {
    int fd_seen;
    bool locked_seen;
    EARLY_LOOK() : fd_seen(later_lock.lock_fd), locked_seen(later_lock.is_locked) {}
};

EARLY_LOOK early_look;
FILE_LOCK later_lock;

TEST(FileLockInit, ReadyBeforeDynamicInitialisation) {
    EXPECT_EQ(early_look.fd_seen, -1);
    EXPECT_FALSE(early_look.locked_seen);
}

}  // namespace
