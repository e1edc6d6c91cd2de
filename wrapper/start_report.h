// The error pipe of a task's start: the new process tells the wrapper which
// step of its start failed and with which errno, so that the wrapper's log
// says it in words even when the task's own standard error is a file of
// the job's. The exit status of the new process stays what it was.
#ifndef NUBRA_WRAPPER_START_REPORT_H
#define NUBRA_WRAPPER_START_REPORT_H

#include <string>

// The steps of a start that can fail in the new process.
enum class START_STEP : int { CONFINEMENT = 1, REDIRECTION = 2, CHDIR = 3, EXEC = 4 };

// What the new process sends: the step, its errno (0 when the step set
// none) and, for a redirection, the standard stream's descriptor.
struct START_FAILURE {
    int step;
    int err;
    int stream;
};

// Before the fork: a close-on-exec pipe; the read end does not block.
// 0, or -1 with both ends -1 (the task then starts without the report).
int open_start_report(int ends[2]);

// In the new process, between fork and exec: write(2) only, so it is
// async-signal-safe. A write end of -1 does nothing.
void send_start_failure(int write_end, START_STEP step, int err, int stream = -1);

// In the wrapper after the fork: the write end closed, the read end kept
// for pid until that process is reaped or ended.
void keep_start_report(int pid, int ends[2]);

// Once pid has been reaped: a start failure it reported gives one log line,
// "task APP did not start: STEP failed: ERRNO TEXT"; the read end is closed.
// Nothing is logged when the process started its program.
void log_start_failure(int pid, const std::string& application);

// The start failure in words: "exec failed: Permission denied",
// "opening its stdout failed: No such file or directory".
std::string describe_start_failure(const START_FAILURE& failure);

#endif
