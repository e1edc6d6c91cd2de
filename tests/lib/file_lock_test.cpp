#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "error_numbers.h"
#include "filesys.h"
#include "lib/scratch_dir.h"
#include "proc_control.h"

namespace {

// A child process that takes a lock and holds it until told to go.
class LockHolder {
public:
    // lock_fn runs in the child; its result is sent back before holding.
    template <typename F>
    explicit LockHolder(F lock_fn) {
        int up[2], down[2];
        if (pipe(up) || pipe(down)) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            int result = lock_fn();
            if (write(up[1], &result, sizeof(result)) != sizeof(result)) _exit(2);
            char c;
            while (read(down[0], &c, 1) < 0) {
            }
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        release_fd_ = down[1];
        if (read(up[0], &result_, sizeof(result_)) != sizeof(result_)) result_ = 1;
        close(up[0]);
    }
    ~LockHolder() { finish(); }

    int result() const { return result_; }
    // Lets the child exit and reaps it.
    void finish() {
        if (release_fd_ >= 0) close(release_fd_);
        release_fd_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
    int result_ = 1;
};

// The lock taken in a fresh child: its result code.
int lock_in_child(const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE_LOCK fl;
        _exit(-fl.lock(path.c_str()));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return -WEXITSTATUS(status);
}

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    ScratchDir dir;
};

TEST_F(FileLockTest, SecondProcessIsRefusedUntilHolderExits) {
    std::string path = dir / "lockfile";
    LockHolder holder([&] {
        static FILE_LOCK fl;  // held until the child exits
        return fl.lock(path.c_str());
    });
    ASSERT_EQ(0, holder.result());
    FILE_LOCK mine;
    EXPECT_EQ(ERR_FCNTL_FAILED, mine.lock(path.c_str()));
    EXPECT_NE(-1, mine.lock_fd);  // kept open for the next try
    EXPECT_FALSE(mine.is_locked);
    holder.finish();
    EXPECT_EQ(0, mine.lock(path.c_str()));
    EXPECT_TRUE(mine.is_locked);
}

TEST_F(FileLockTest, UnlockReleasesAndDeletesDestructorKeepsFile) {
    std::string path = dir / "lockfile";
    {
        FILE_LOCK fl;
        ASSERT_EQ(0, fl.lock(path.c_str()));
        EXPECT_EQ(ERR_FCNTL_FAILED, lock_in_child(path));
        EXPECT_EQ(0, fl.unlock(path.c_str()));
        EXPECT_EQ(-1, fl.lock_fd);
        EXPECT_FALSE(fl.is_locked);
        EXPECT_FALSE(nubra_file_or_symlink_exists(path.c_str()));
        EXPECT_EQ(0, lock_in_child(path));
        ASSERT_EQ(0, fl.lock(path.c_str()));
    }
    EXPECT_TRUE(is_file(path.c_str()));  // the destructor leaves the file
    EXPECT_EQ(0, lock_in_child(path));   // but no longer locked
}

TEST_F(FileLockTest, LockFileThatCannotBeOpened) {
    FILE_LOCK fl;
    EXPECT_EQ(ERR_OPEN_FAILED, fl.lock((dir / "no/such/lockfile").c_str()));
    EXPECT_EQ(-1, fl.lock_fd);
}

// Something other than a file under the lock's name (a FIFO nobody reads
// would block the open for good) is refused at once.
TEST_F(FileLockTest, LockNameThatIsNoFileIsRefusedWithoutBlocking) {
    ASSERT_EQ(0, mkfifo((dir / "fifo").c_str(), 0644));
    ASSERT_EQ(0, mkdir((dir / "sub").c_str(), 0755));
    alarm(20);  // a blocked open ends the test here
    for (const char* name : {"fifo", "sub"}) {
        FILE_LOCK fl;
        EXPECT_EQ(ERR_OPEN_FAILED, fl.lock((dir / name).c_str())) << name;
        EXPECT_EQ(-1, fl.lock_fd) << name;
    }
    alarm(0);
}

TEST_F(FileLockTest, ClientMutexWaitsThenReportsAlreadyRunning) {
    std::string path = dir / "lockfile";
    LockHolder holder([&] {
        static FILE_LOCK fl;
        return fl.lock(path.c_str());
    });
    ASSERT_EQ(0, holder.result());
    EXPECT_EQ(ERR_ALREADY_RUNNING, wait_client_mutex(dir.path().c_str(), 0));
    holder.finish();
    EXPECT_EQ(0, wait_client_mutex(dir.path().c_str(), 0));
    EXPECT_EQ(ERR_FCNTL_FAILED, lock_in_child(path));
}

TEST_F(FileLockTest, ClientMutexRefusesOverlongDirectory) {
    std::string dir_name(NUBRA_MAXPATHLEN, 'x');
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, wait_client_mutex(dir_name.c_str(), 0));
    EXPECT_EQ(ERR_OPEN_FAILED, wait_client_mutex((dir / "missing").c_str(), 0));
}

}  // namespace
