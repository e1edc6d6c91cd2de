// Why the slot's lock could not be taken, in the log's follow-up line: the
// lock file's absolute path with the system's reason, or the other holder.
#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "error_numbers.h"
#include "slot_lock.h"

namespace {

TEST(SlotLockReason, NamesThePathAndTheCause) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string lock_path = std::string(cwd) + "/nubra_lockfile";
    struct Case {
        int retval, err;
        std::string says;
    } cases[] = {
        {ERR_OPEN_FAILED, EACCES, "can't open " + lock_path + ": Permission denied"},
        {ERR_OPEN_FAILED, EROFS, "can't open " + lock_path + ": Read-only file system"},
        {ERR_FCNTL_FAILED, EAGAIN, lock_path + " is locked by another process (a second instance in this slot?)"},
        {ERR_FCNTL_FAILED, ENOLCK, "can't lock " + lock_path + ": No locks available"},
    };
    for (const Case& c : cases) {
        char buf[8192];
        describe_lock_failure(c.retval, c.err, buf, sizeof buf);
        EXPECT_EQ(std::string(buf), c.says);
    }
}

TEST(SlotLockReason, CutToTheBuffer) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    describe_lock_failure(ERR_OPEN_FAILED, EACCES, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), "can't o");
    describe_lock_failure(ERR_OPEN_FAILED, EACCES, nullptr, 0);  // nothing written, no crash
}

}  // namespace
