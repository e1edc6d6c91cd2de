#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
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
    // release_fn runs in the child when it is told to go, before it exits.
    template <typename F>
    explicit LockHolder(F lock_fn) : LockHolder(lock_fn, [] {}) {}
    template <typename F, typename R>
    LockHolder(F lock_fn, R release_fn) {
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
            release_fn();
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

// Runs fn in a fresh child process and returns its result (a small
// negative error code or 0). State that fn leaves behind in the process,
// such as the client mutex, dies with the child.
template <typename F>
int result_in_child(F fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(-fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? -WEXITSTATUS(status) : 1;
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

// The lock of a holder child. Each child has its own copy after the fork;
// the test process itself never uses it.
FILE_LOCK child_lock;

// A child that locks path and, when told to go, ends as the runtime does:
// unlock (which deletes the file it locked), then exit.
LockHolder* new_instance(const std::string& path) {
    return new LockHolder([&path] { return child_lock.lock(path.c_str()); },
                          [&path] { child_lock.unlock(path.c_str()); });
}

// A waiting instance keeps its descriptor between tries. When the holder
// releases and deletes the lock file and a third instance creates a new one
// and locks it, the waiting instance must not count a lock on the deleted
// file: two instances would be past the lock at once.
TEST_F(FileLockTest, WaiterDoesNotCountALockOnTheDeletedFile) {
    std::string path = dir / "lockfile";
    std::unique_ptr<LockHolder> first(new_instance(path));
    ASSERT_EQ(0, first->result());
    FILE_LOCK waiting;
    ASSERT_EQ(ERR_FCNTL_FAILED, waiting.lock(path.c_str()));
    first->finish();
    EXPECT_FALSE(nubra_file_or_symlink_exists(path.c_str()));

    std::unique_ptr<LockHolder> third(new_instance(path));
    ASSERT_EQ(0, third->result());
    EXPECT_EQ(ERR_FCNTL_FAILED, waiting.lock(path.c_str()));
    EXPECT_FALSE(waiting.is_locked);
    third->finish();
    EXPECT_EQ(0, waiting.lock(path.c_str()));
    EXPECT_TRUE(waiting.is_locked);
    // The lock is on the file now at the path: another process is refused.
    EXPECT_EQ(ERR_FCNTL_FAILED, lock_in_child(path));
}

// An instance deletes the lock file at its end only while the file at the
// path is the one it locked; a file put there since belongs to another.
TEST_F(FileLockTest, UnlockLeavesAFileThatReplacedTheLockedOne) {
    std::string path = dir / "lockfile";
    std::string other = dir / "other";
    FILE_LOCK fl;
    ASSERT_EQ(0, fl.lock(path.c_str()));
    FILE* f = fopen(other.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
    EXPECT_EQ(0, fl.unlock(path.c_str()));
    EXPECT_TRUE(is_file(path.c_str()));
    EXPECT_EQ(-1, fl.lock_fd);
    EXPECT_FALSE(fl.is_locked);
}

// A lock object that held one path and is asked for another opens the other
// instead of locking its old descriptor again.
TEST_F(FileLockTest, LockOfAnotherPathOpensThatPath) {
    FILE_LOCK fl;
    ASSERT_EQ(0, fl.lock((dir / "lockfile").c_str()));
    EXPECT_EQ(ERR_OPEN_FAILED, fl.lock((dir / "missing/lockfile").c_str()));
    EXPECT_FALSE(nubra_file_or_symlink_exists((dir / "missing").c_str()));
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

// The client mutex is held by the process for its whole life, so every call
// runs in a child of its own and no case sees what another left behind.
TEST_F(FileLockTest, ClientMutexWaitsThenReportsAlreadyRunning) {
    std::string path = dir / "lockfile";
    std::string where = dir.path();
    LockHolder holder([&] {
        static FILE_LOCK fl;
        return fl.lock(path.c_str());
    });
    ASSERT_EQ(0, holder.result());
    EXPECT_EQ(ERR_ALREADY_RUNNING, result_in_child([&] { return wait_client_mutex(where.c_str(), 0); }));
    holder.finish();
    LockHolder client([&] { return wait_client_mutex(where.c_str(), 0); });
    EXPECT_EQ(0, client.result());
    EXPECT_EQ(ERR_FCNTL_FAILED, lock_in_child(path));
}

TEST_F(FileLockTest, ClientMutexRefusesOverlongDirectory) {
    std::string dir_name(NUBRA_MAXPATHLEN, 'x');
    std::string missing = dir / "missing";
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, result_in_child([&] { return wait_client_mutex(dir_name.c_str(), 0); }));
    EXPECT_EQ(ERR_OPEN_FAILED, result_in_child([&] { return wait_client_mutex(missing.c_str(), 0); }));
}

}  // namespace

namespace {

// Whether a classic lock watcher in another process (F_GETLK, as a second
// instance or a test would look) finds the file locked.
bool watcher_sees_lock(const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0) _exit(2);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &fl) != 0) _exit(2);
        _exit(fl.l_type == F_UNLCK ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace

// The holder opening and closing another descriptor of the lock file (a
// listing that reads it, a copy) must not drop the lock: a classic record
// lock would go with that close.
TEST_F(FileLockTest, CloseOfAnotherDescriptorOfTheFileKeepsTheLock) {
    std::string path = dir / "lockfile";
    FILE_LOCK fl;
    ASSERT_EQ(0, fl.lock(path.c_str()));
    ASSERT_TRUE(watcher_sees_lock(path));
    int other = open(path.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    close(other);
    EXPECT_TRUE(watcher_sees_lock(path));
    EXPECT_EQ(ERR_FCNTL_FAILED, lock_in_child(path));
    EXPECT_EQ(0, fl.unlock(path.c_str()));
}
