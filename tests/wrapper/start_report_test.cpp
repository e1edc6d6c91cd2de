// The error pipe of a task's start, at unit level: the words for each step,
// and a report sent by a new process read by the wrapper once it is reaped.
#include "start_report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

TEST(StartReport, EachStepInWords) {
    struct {
        START_FAILURE failure;
        const char* words;
    } cases[] = {
        {{(int)START_STEP::EXEC, EACCES, -1}, "exec failed: Permission denied (EACCES)"},
        {{(int)START_STEP::CHDIR, ENOENT, -1},
         "changing to its exec directory failed: No such file or directory (ENOENT)"},
        {{(int)START_STEP::REDIRECTION, ENOENT, 0}, "opening its stdin failed: No such file or directory (ENOENT)"},
        {{(int)START_STEP::REDIRECTION, EISDIR, 2}, "opening its stderr failed: Is a directory (EISDIR)"},
        {{(int)START_STEP::CONFINEMENT, 0, -1}, "its confinement set-up failed"},
        {{99, EPERM, -1}, "an unknown step failed: Operation not permitted (EPERM)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_start_failure(c.failure), c.words);
}

// Returns the log line (standard error) of a child that sends what send
// says, then either execs true or ends.
std::string line_for_child(bool fail) {
    int ends[2];
    EXPECT_EQ(open_start_report(ends), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (fail) {
            send_start_failure(ends[1], START_STEP::EXEC, ENOENT);
            _exit(108);
        }
        execl("/bin/true", "true", (char*)nullptr);
        _exit(1);
    }
    keep_start_report(pid, ends);
    int status;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    testing::internal::CaptureStderr();
    log_start_failure(pid, "prog");
    return testing::internal::GetCapturedStderr();
}

TEST(StartReport, AFailedStartIsLoggedAndAStartedProgramIsNot) {
    std::string line = line_for_child(true);
    EXPECT_NE(line.find(" task prog did not start: exec failed: No such file or directory (ENOENT)\n"),
              std::string::npos)
        << line;
    EXPECT_EQ(line_for_child(false), "");
}

}  // namespace
