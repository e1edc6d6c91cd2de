/*
 * Carries one fixed-size failure record over a pipe from a forked process to its parent, which
 * turns it into a log line. The pipe is opened before the fork; afterwards the child may write to
 * it, while the parent files the read end in read_ends under the child's pid. Logging takes that
 * entry out again once the child has ended.
 */
#include "start_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "wrapper_log.h"

namespace {

// Read ends by the pid of the process that may write to them.
std::map<int, int> read_ends;

const char* step_words(const START_FAILURE& f) {
    switch ((START_STEP)f.step) {
        case START_STEP::CONFINEMENT: return "its confinement set-up";
        case START_STEP::REDIRECTION:
            return f.stream == 0 ? "opening its stdin"
                   : f.stream == 1 ? "opening its stdout"
                   : f.stream == 2 ? "opening its stderr"
                                   : "opening a standard stream";
        case START_STEP::CHDIR: return "changing to its exec directory";
        case START_STEP::EXEC: return "exec";
    }
    // Reached when the step number, which arrives as a plain int, matches no enumerator.
    return "an unknown step";
}

}  // namespace

int open_start_report(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) {
        ends[0] = ends[1] = -1;
        return -1;
    }
    int flags = fcntl(ends[0], F_GETFL);
    // With O_NONBLOCK, a read while some process still holds the write end fails with EAGAIN
    // instead of hanging the wrapper.
    if (flags < 0 || fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) < 0) {
        close(ends[0]);
        close(ends[1]);
        ends[0] = ends[1] = -1;
        return -1;
    }
    return 0;
}

void send_start_failure(int write_end, START_STEP step, int err, int stream) {
    if (write_end < 0) return;
    START_FAILURE f = {(int)step, err, stream};
    // One write of fewer than PIPE_BUF bytes: whole or not at all.
    ssize_t n;
    do {
        n = write(write_end, &f, sizeof f);
    } while (n < 0 && errno == EINTR);
}

void keep_start_report(int pid, int ends[2]) {
    if (ends[1] >= 0) close(ends[1]);
    ends[1] = -1;
    if (ends[0] < 0) return;
    if (pid > 0) {
        read_ends[pid] = ends[0];
    } else {
        // The fork failed, so there is no pid to file the read end under.
        close(ends[0]);
    }
    ends[0] = -1;
}

void log_start_failure(int pid, const std::string& application) {
    auto it = read_ends.find(pid);
    if (it == read_ends.end()) return;
    START_FAILURE f;
    ssize_t n;
    do {
        n = read(it->second, &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    close(it->second);
    // A second call for the same pid finds no entry and returns early, so the descriptor is closed
    // once.
    read_ends.erase(it);
    // A successful exec closed the write end without a record, so read gives 0.
    if (n != (ssize_t)sizeof f) return;
    fprintf(stderr, "%s task %s did not start: %s\n", wrapper_msg_prefix(), application.c_str(),
            describe_start_failure(f).c_str());
}

std::string describe_start_failure(const START_FAILURE& f) {
    std::string text = std::string(step_words(f)) + " failed";
    // Step EXEC with EACCES gives "exec failed: Permission denied (EACCES)"; with err 0 the text
    // stops at "failed".
    if (f.err > 0) {
        const char* desc = strerrordesc_np(f.err);
        const char* name = strerrorname_np(f.err);
        text += ": ";
        text += desc ? desc : "unknown error";
        if (name) text += std::string(" (") + name + ")";
    }
    return text;
}
