// The prefix of every log line of the runtime and the job runner.
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "nubra_api.h"

namespace {

// The fallback texts go through here so a log line still begins with readable text; size must be
// at least 1, because the last byte is written unconditionally.
void copy_bounded(char* buf, int size, const char* text) {
    snprintf(buf, static_cast<size_t>(size), "%s", text);
    buf[size - 1] = 0;
}

}  // namespace

char* nubra_msg_prefix(char* buf, int size) {
    if (!buf || size <= 0) return buf;
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        copy_bounded(buf, size, "time() failed");
        return buf;
    }
    // localtime_r fills this local record, so threads logging at once share no static buffer.
    struct tm tm_buf;
    if (!localtime_r(&now, &tm_buf)) {
        copy_bounded(buf, size, "localtime() failed");
        return buf;
    }
    char tbuf[256];
    if (strftime(tbuf, 255, "%H:%M:%S", &tm_buf) == 0) {
        copy_bounded(buf, size, "strftime() failed");
        return buf;
    }
    // Truncation is not a failure here: with size 10, "12:34:56 (77):" is cut to "12:34:56 ".
    if (snprintf(buf, static_cast<size_t>(size), "%s (%d):", tbuf, static_cast<int>(getpid())) < 0) {
        copy_bounded(buf, size, "sprintf() failed");
    }
    buf[size - 1] = 0;
    return buf;
}
