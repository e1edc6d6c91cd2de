// Output for the crash report without the allocator or stdio locks: plain
// write(2) on descriptor 2, formatting into a stack buffer, bounded copies,
// small files read with open/read, and the monotonic clock.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "crash_report_internal.h"

namespace crash_detail {

void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            // An interrupted write has transferred nothing, so data and len still describe what is
            // left to send.
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void out(const char* text) { write_all(STDERR_FILENO, text, strlen(text)); }

void outf(const char* format, ...) {
    char buf[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    // n is the untruncated length, so it serves only to detect a format error; out measures the
    // cut text itself.
    if (n < 0) return;
    out(buf);
}

void copy_bounded(char* dst, size_t dst_size, const char* src) {
    if (dst_size == 0) return;
    size_t n = strlen(src);
    // With dst_size 4 and "abcdef", n drops from 6 to 3 and dst becomes "abc" plus the terminator.
    if (n >= dst_size) n = dst_size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

void append_bounded(char* dst, size_t dst_size, const char* src) {
    size_t used = strlen(dst);
    // Past this check at least one character fits: dst_size 8 holding "abcde" leaves 3 bytes, two
    // characters and the terminator.
    if (used + 1 >= dst_size) return;
    copy_bounded(dst + used, dst_size - used, src);
}

bool read_small_file(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the text like end of file: what arrived is kept and the result is
        // still true.
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    // Written even when nothing was read, so size must be at least 1.
    buf[used] = 0;
    close(fd);
    return true;
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 345678901 ns give 2345; the fraction is cut, not rounded.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace crash_detail
