// A file bound read only over its name inside another process's user and
// mount namespaces, the way the wrapper covers a checkpoint it is about to
// rename into place while a confined task runs.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "isolation.h"

namespace {

class Rebind : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/nubra_rebind_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        int ready[2];
        ASSERT_EQ(0, pipe(hold_));
        ASSERT_EQ(0, pipe(ready));
        uid_t uid = getuid();
        gid_t gid = getgid();
        holder_ = fork();
        ASSERT_GE(holder_, 0);
        if (holder_ == 0) {
            close(hold_[1]);
            close(ready[0]);
            // A user namespace of its own where it can make one (root may
            // not need it), private mounts, as a confined task's init has.
            char word = 'u';
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
                std::string m = std::to_string(uid) + " " + std::to_string(uid) + " 1";
                std::string g = std::to_string(gid) + " " + std::to_string(gid) + " 1";
                if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", m) ||
                    !write_file("/proc/self/gid_map", g)) {
                    _exit(1);
                }
            } else if (unshare(CLONE_NEWNS) == 0) {
                word = 'm';
            } else {
                word = 'x';
            }
            if (word != 'x' && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) word = 'x';
            if (write(ready[1], &word, 1) != 1) _exit(1);
            char c;
            while (read(hold_[0], &c, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(hold_[0]);
        close(ready[1]);
        char word = 0;
        ssize_t n = read(ready[0], &word, 1);
        close(ready[0]);
        if (n != 1 || word == 'x') GTEST_SKIP() << "no mount namespace for this user";
        std::string proc = "/proc/" + std::to_string(holder_) + "/ns/";
        user_ = word == 'u' ? open((proc + "user").c_str(), O_RDONLY | O_CLOEXEC) : -1;
        mnt_ = open((proc + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(mnt_, 0) << strerror(errno);
    }
    void TearDown() override {
        close(hold_[1]);
        if (holder_ > 0) waitpid(holder_, nullptr, 0);
        if (user_ >= 0) close(user_);
        if (mnt_ >= 0) close(mnt_);
        if (!dir_.empty()) system(("rm -rf " + dir_).c_str());
    }
    static bool write_file(const char* path, const std::string& text) {
        int fd = open(path, O_WRONLY);
        if (fd < 0) return false;
        bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
        close(fd);
        return ok;
    }
    std::string make(const std::string& name, const char* text) {
        std::string path = dir_ + "/" + name;
        FILE* f = fopen(path.c_str(), "w");
        fputs(text, f);
        fclose(f);
        return path;
    }
    // Runs body in a child inside the holder's namespaces; its exit code.
    template <typename F>
    int inside(F body) {
        pid_t pid = fork();
        if (pid == 0) {
            if (user_ >= 0 && setns(user_, CLONE_NEWUSER) != 0) _exit(100);
            if (setns(mnt_, CLONE_NEWNS) != 0) _exit(101);
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string dir_;
    int hold_[2] = {-1, -1};
    pid_t holder_ = -1;
    int user_ = -1;
    int mnt_ = -1;
};

// The bind made on the new file moves with it when it is renamed over the
// trusted name; the old file's cover goes: the name is never writable.
TEST_F(Rebind, TheCoverMovesWithTheFileRenamedOverTheName) {
    std::string name = make("trusted.txt", "old\n");
    std::string fresh = make("trusted_temp.txt", "new\n");
    struct stat st;
    ASSERT_EQ(0, stat(fresh.c_str(), &st));
    ASSERT_EQ(0, root_rebind_file(user_, mnt_, fresh.c_str(), st.st_dev, st.st_ino)) << strerror(errno);
    ASSERT_EQ(0, rename(fresh.c_str(), name.c_str()));
    std::string moved = dir_ + "/moved.txt";
    EXPECT_EQ(0, inside([&] {
        int fd = open(name.c_str(), O_WRONLY);
        if (fd >= 0 || errno != EROFS) return 1;
        if (rename(name.c_str(), moved.c_str()) == 0 || errno != EBUSY) return 2;
        if (unlink(name.c_str()) == 0 || errno != EBUSY) return 3;
        char buf[8] = {};
        fd = open(name.c_str(), O_RDONLY);
        if (fd < 0 || read(fd, buf, sizeof buf - 1) != 4 || std::string(buf) != "new\n") return 4;
        return 0;
    }));
}

// Another file at the name than the one written (swapped in meanwhile) is
// left writable and reported, so the caller does not use it.
TEST_F(Rebind, AnotherFileAtTheNameIsRefused) {
    std::string written = make("written.txt", "ours\n");
    std::string swapped = make("swapped.txt", "theirs\n");
    struct stat st;
    ASSERT_EQ(0, stat(written.c_str(), &st));
    EXPECT_EQ(-1, root_rebind_file(user_, mnt_, swapped.c_str(), st.st_dev, st.st_ino));
    EXPECT_EQ(ESTALE, errno);
    EXPECT_EQ(0, inside([&] {
        int fd = open(swapped.c_str(), O_WRONLY);
        if (fd < 0) return 1;
        close(fd);
        return 0;
    }));
}

}  // namespace
