// The confinement layers on the running kernel: a ruleset of each Landlock
// ABI up to the one the kernel reports, and the namespaces a child gets.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "isolation.h"

namespace {

// Runs body in a child; the child's exit code (body's return), -1 when it
// did not exit.
template <typename F>
int in_child(F body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int refused_with(int r, int err) { return r < 0 && errno == err ? 0 : 1; }

int tcp_connect_local() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = errno;
    close(s);
    errno = err;
    return r;
}

// What each ABI adds is in force under a ruleset of that ABI, and what it
// does not know is left alone: the sizes and bits match the kernel's.
TEST(LandlockRuleset, EachAbiUpToTheKernelsConfinesWhatItKnows) {
    int err = 0;
    int kernel = landlock_abi(err);
    if (kernel <= 0) GTEST_SKIP() << "no Landlock on this kernel: " << strerror(err);
    for (int abi = 1; abi <= kernel; abi++) {
        SCOPED_TRACE("ABI " + std::to_string(abi));
        int code = in_child([abi] {
            int fd = landlock_ruleset_new(abi, false);
            if (fd < 0) return 10;
            if (landlock_allow(fd, abi, "/usr", GRANT_READ_EXEC) != 0) return 11;
            if (landlock_allow(fd, abi, "/dev/null", GRANT_DEVICE_RW) != 0) return 12;
            if (prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0 || landlock_enforce(fd) != 0)
                return 13;
            if (access("/usr/bin/env", R_OK) != 0) return 20;
            int null_fd = open("/dev/null", O_WRONLY | O_TRUNC);
            if (null_fd < 0) return 21;
            close(null_fd);
            if (refused_with(open("/etc/passwd", O_RDONLY), EACCES)) return 22;
            int tcp = tcp_connect_local();
            if (abi >= 4 ? refused_with(tcp, EACCES) : (tcp < 0 && errno == EACCES)) return 23;
            int sig = kill(1, 0);
            if (abi >= 6 ? refused_with(sig, EPERM) : (sig < 0 && errno == EPERM && geteuid() == 0))
                return 24;
            return 0;
        });
        EXPECT_EQ(0, code);
    }
}

TEST(LandlockRuleset, NetworkAllowedLeavesTcpAlone) {
    int err = 0;
    int abi = landlock_abi(err);
    if (abi < 4) GTEST_SKIP() << "Landlock ABI " << abi << " has no TCP rules";
    int code = in_child([abi] {
        int fd = landlock_ruleset_new(abi, true);
        if (fd < 0 || prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0 || landlock_enforce(fd) != 0)
            return 10;
        return tcp_connect_local() < 0 && errno == EACCES ? 1 : 0;
    });
    EXPECT_EQ(0, code);
}

TEST(LandlockRuleset, MissingPathIsRefusedNotFatal) {
    int err = 0;
    int abi = landlock_abi(err);
    if (abi <= 0) GTEST_SKIP() << "no Landlock on this kernel: " << strerror(err);
    int fd = landlock_ruleset_new(abi, false);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(-1, landlock_allow(fd, abi, "/no/such/path", GRANT_READ_EXEC));
    EXPECT_EQ(ENOENT, errno);
    close(fd);
}

// Network devices in /proc/net/dev (two header lines, one line each).
int devices_seen() {
    FILE* f = fopen("/proc/net/dev", "r");
    if (!f) return -1;
    int lines = 0;
    for (int c; (c = fgetc(f)) != EOF;) lines += c == '\n';
    fclose(f);
    return lines - 2;
}

// The child of namespace_fork with every namespace the probe found: pid 1
// of its own /proc, our uid, loopback only.
TEST(Namespaces, ProbedLayersGiveInitOwnProcAndOwnUid) {
    std::string why;
    int ns = namespace_probe(NS_USER | NS_PID | NS_MOUNT | NS_NET, why);
    if (!(ns & NS_PID)) GTEST_SKIP() << "no PID namespace here: " << why;
    pid_t self = getpid();
    uid_t uid = geteuid();
    gid_t gid = getegid();
    pid_t pid = namespace_fork(ns);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (namespace_child_setup(ns, self, uid, gid) != 0) _exit(10);
        if (getpid() != 1) _exit(11);
        char buf[16] = {0};
        ssize_t n = readlink("/proc/self", buf, sizeof buf - 1);
        if (n <= 0 || std::string(buf) != "1") _exit(12);
        if (geteuid() != uid) _exit(13);
        if ((ns & NS_NET) && devices_seen() != 1) _exit(14);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// A child whose parent has gone before it could ask for the parent-death
// signal ends at once rather than outlive it.
TEST(Namespaces, SetupRefusesWhenTheParentIsNotTheOneNamed) {
    std::string why;
    int ns = namespace_probe(NS_USER | NS_PID | NS_MOUNT, why);
    if (!(ns & NS_PID)) GTEST_SKIP() << "no PID namespace here: " << why;
    pid_t pid = namespace_fork(ns);
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(namespace_child_setup(ns, getpid() /* not the parent */, geteuid(), getegid()) == -1
                  ? 0
                  : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
