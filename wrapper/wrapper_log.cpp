#include "wrapper_log.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "diagnostics.h"
#include "nubra_api.h"

namespace {

enum class LOG_STATE { NOT_HOLDING, HOLDING, OPEN };
LOG_STATE log_state = LOG_STATE::NOT_HOLDING;
int held_fd = -1;      // the memory file that standard error writes to
int original_fd = -1;  // the standard error the wrapper was started with

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += (size_t)n;
    }
}

// What was written to the memory file (its write position marks the end).
std::string read_held() {
    std::string text;
    off_t end = lseek(held_fd, 0, SEEK_CUR);
    if (end <= 0) return text;
    text.resize((size_t)end);
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = pread(held_fd, &text[got], text.size() - got, (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    text.resize(got);
    if (end >= EARLY_MESSAGE_LIMIT) {
        text += "(messages beyond the first " + std::to_string(EARLY_MESSAGE_LIMIT) +
                " bytes before the log was opened were dropped)\n";
    }
    return text;
}

bool same_file(int a, int b) {
    struct stat sa, sb;
    if (fstat(a, &sa) || fstat(b, &sb)) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

const char* wrapper_msg_prefix() {
    static char buf[256];
    return nubra_msg_prefix(buf, sizeof buf);
}

void hold_early_messages() {
    if (log_state != LOG_STATE::NOT_HOLDING) return;
    log_state = LOG_STATE::HOLDING;
    int mem = memfd_create("nubra_early_stderr", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (mem < 0) return;
    // A fixed size that cannot grow: writes past it fail instead of taking
    // memory without bound (a job file of millions of stray tags).
    if (ftruncate(mem, EARLY_MESSAGE_LIMIT) ||
        fcntl(mem, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK)) {
        close(mem);
        return;
    }
    int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) {
        close(mem);
        return;
    }
    fflush(stderr);
    if (dup2(mem, 2) < 0) {
        close(saved);
        close(mem);
        return;
    }
    held_fd = mem;
    original_fd = saved;
}

void open_wrapper_log() {
    if (log_state == LOG_STATE::OPEN) return;
    log_state = LOG_STATE::OPEN;
    std::string held;
    if (held_fd >= 0) {
        fflush(stderr);
        held = read_held();
        // Standard error goes back where it went; diagnostics then move it
        // to the log.
        bool restored = dup2(original_fd, 2) >= 0;
        if (restored) write_all(2, held);
        close(original_fd);
        close(held_fd);
        held_fd = original_fd = -1;
        if (!restored) return;
    }
    if (!diagnostics_is_initialized()) {
        int original = fcntl(2, F_DUPFD_CLOEXEC, 3);
        int retval = nubra_init_diagnostics(NUBRA_DIAG_DEFAULTS);
        // Started with standard error already on the log: written once.
        bool already_there = original >= 0 && same_file(original, 2);
        if (original >= 0) close(original);
        if (retval == 0 && stderr_file && !already_there) write_all(2, held);
    }
}

void wrapper_plain_exit(int status) {
    if (log_state == LOG_STATE::HOLDING) open_wrapper_log();
    fflush(nullptr);
    _exit(status);
}
