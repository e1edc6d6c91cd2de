#include "wrapper_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "filesys.h"
#include "diagnostics.h"
#include "nubra_api.h"

namespace {

// Where diagnostics put standard error (the wrapper's log in the slot).
const char* const WRAPPER_LOG = "stderr.txt";

enum class LOG_STATE { NOT_HOLDING, HOLDING, OPEN };
LOG_STATE log_state = LOG_STATE::NOT_HOLDING;
bool held = false;         // standard error is on the log since the hold
off_t held_from = 0;       // the log's size when the hold began
int original_fd = -1;      // the standard error the wrapper was started with
bool created_log = false;  // the hold made the log; it was not there before

// Copies what the log gained since the hold began to fd, piece by piece.
void copy_held_lines(int fd) {
    int log = nubra_open_regular(WRAPPER_LOG, O_RDONLY);
    if (log < 0) return;
    char buf[65536];
    off_t at = held_from;
    for (;;) {
        ssize_t n = pread(log, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !nubra_write_all(fd, buf, (size_t)n)) break;
        at += n;
    }
    close(log);
}

bool same_file(int a, int b) {
    struct stat sa, sb;
    if (fstat(a, &sa) || fstat(b, &sb)) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Ends the hold: the lines written since go also to the standard error the
// wrapper was started with (unless that is the log itself), which becomes
// standard error again.
void release_held_lines() {
    if (log_state != LOG_STATE::HOLDING) return;
    log_state = LOG_STATE::OPEN;
    if (!held) return;
    held = false;
    fflush(stderr);
    if (original_fd < 0) return;
    if (!same_file(original_fd, 2)) copy_held_lines(original_fd);
    dup2(original_fd, 2);
    close(original_fd);
    original_fd = -1;
}

}  // namespace

const char* wrapper_msg_prefix() {
    static char buf[256];
    return nubra_msg_prefix(buf, sizeof buf);
}

void hold_early_messages() {
    if (log_state != LOG_STATE::NOT_HOLDING) return;
    log_state = LOG_STATE::HOLDING;
    struct stat before;
    bool existed = stat(WRAPPER_LOG, &before) == 0;
    // Saved before the log opens: started without a standard error, the
    // log itself would take descriptor 2 (-1 then, nothing to give back).
    int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    // Never blocking: a FIFO left under the log's name is no log.
    int log = nubra_open_kept(WRAPPER_LOG, O_WRONLY | O_CREAT | O_APPEND, 0666);
    struct stat status;
    if (log < 0 || fstat(log, &status)) {
        if (log >= 0 && log != 2) close(log);
        if (saved >= 0) close(saved);
        return;
    }
    fflush(stderr);
    if (log != 2) {
        if (dup2(log, 2) < 0) {
            if (saved >= 0) close(saved);
            close(log);
            return;
        }
        close(log);
    }
    held = true;
    created_log = !existed;
    held_from = status.st_size;
    original_fd = saved;
}

const char* log_made_by_hold() { return created_log ? WRAPPER_LOG : ""; }

void open_wrapper_log() {
    if (log_state == LOG_STATE::OPEN) return;
    // Diagnostics then move standard error onto the log as they would have
    // without the hold.
    release_held_lines();
    if (!diagnostics_is_initialized()) nubra_init_diagnostics(NUBRA_DIAG_DEFAULTS);
}

void release_held_messages() { release_held_lines(); }
