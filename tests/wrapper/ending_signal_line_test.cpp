// The line an ending signal leaves while the wrapper ends at once (the wait
// for the slot's lock) carries the log's time-and-pid prefix, as every
// other line of the log does, and the process ends with 128 + the signal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "ending_signals.h"
#include "nubra_api.h"

namespace {

TEST(EndingSignalLine, AtOnceLineHasTheTimeAndPidPrefix) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        catch_ending_signals();
        end_at_once_on_signal(true);
        raise(SIGTERM);
        _exit(1);  // not reached: the handler ends the process
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m,
                                 std::regex("(\\d\\d:\\d\\d:\\d\\d) \\((\\d+)\\): wrapper ended by "
                                            "signal 15 \\(SIGTERM\\) before the job started\n")))
        << out;
    EXPECT_EQ(m[2].str(), std::to_string(child));
    // The clock is the local one the other lines use (within a second).
    char prefix[64];
    nubra_msg_prefix(prefix, sizeof prefix);
    int h1, m1, s1, h2, m2, s2;
    ASSERT_EQ(sscanf(m[1].str().c_str(), "%d:%d:%d", &h1, &m1, &s1), 3);
    ASSERT_EQ(sscanf(prefix, "%d:%d:%d", &h2, &m2, &s2), 3);
    int diff = (((h2 * 60 + m2) * 60 + s2) - ((h1 * 60 + m1) * 60 + s1) + 86400) % 86400;
    EXPECT_TRUE(diff >= 0 && diff <= 2) << out << " vs " << prefix;
}

}  // namespace
