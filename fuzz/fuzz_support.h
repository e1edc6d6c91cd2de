// Helpers shared by the fuzz targets: a private scratch directory made once
// per process, and whole-file writes.
#ifndef NUBRA_FUZZ_SUPPORT_H
#define NUBRA_FUZZ_SUPPORT_H

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace fuzz_support {

// A directory of its own for this process (mkdtemp under TMPDIR or /tmp),
// made on the first call. Aborts when it cannot be made: nothing useful
// could be fuzzed.
inline const std::string& scratch_dir() {
    static std::string dir = [] {
        const char* base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/nubra_fuzz_XXXXXX";
        std::string buf = templ;
        if (!mkdtemp(&buf[0])) abort();
        return buf;
    }();
    return dir;
}

// Writes the bytes as the whole content of path; false on failure.
inline bool write_whole(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += (size_t)n;
    }
    return close(fd) == 0;
}

// A read stream over the bytes (zero bytes included). The bytes must stay
// alive and unchanged until the stream is closed.
inline FILE* stream_of(const uint8_t* data, size_t size) {
    if (size == 0) return tmpfile();  // fmemopen refuses an empty buffer
    return fmemopen(const_cast<uint8_t*>(data), size, "r");
}

}  // namespace fuzz_support

#endif
