// Reading marks from /proc/PID/environ.
#include "process_mark.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_numbers.h"

// Builds a "device:inode" text that identifies a directory whatever path leads to it, and finds
// processes by a NAME=value entry in their environment. The search over /proc asks
// process_has_mark about each process, which compares the value that process_mark_value extracts.
// What is read is the environment given at exec, so variables a process sets later normally do not
// show. Nothing is kept between calls.
int slot_mark_value(const char* dir, char* out, size_t len) {
    if (len > 0) out[0] = '\0';
    struct stat st;
    if (stat(dir, &st) != 0) return ERR_FILE_MISSING;
    int n = snprintf(out, len, "%llu:%llu", static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
    if (n < 0 || static_cast<size_t>(n) >= len) {
        if (len > 0) out[0] = '\0';
        return ERR_BUFFER_OVERFLOW;
    }
    return 0;
}

// False covers an unreadable process, an absent entry and a value too long for out alike; out is
// then empty if len is above 0. The first matching entry decides.
bool process_mark_value(int pid, const char* name, char* out, size_t len) {
    if (len == 0) return false;
    out[0] = '\0';
    if (pid <= 0) return false;
    // The "=" keeps a name from matching a longer one that begins with it.
    std::string prefix = std::string(name) + "=";
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/environ", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Entries are kept only up to the longest that could match, so a huge
    // environment costs reading, never memory.
    const size_t longest = prefix.size() + len;
    std::string pending;
    bool found = false, fits = false;
    char buf[8192];
    auto finish_entry = [&] {
        if (pending.compare(0, prefix.size(), prefix) == 0 && pending.size() >= prefix.size()) {
            found = true;
            size_t n = pending.size() - prefix.size();
            fits = n < len;
            if (fits) {
                memcpy(out, pending.data() + prefix.size(), n);
                out[n] = '\0';
            }
        }
        pending.clear();
    };
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !found; i++) {
            if (buf[i] == '\0') {
                finish_entry();
            } else if (pending.size() <= longest) {
                // With prefix "M=" and len 4, longest is 6 and pending stops at 7 bytes. A cut
                // entry thus still shows a value of 5, too long to fit, and is never taken for a
                // shorter one.
                pending.push_back(buf[i]);
            }
        }
        if (found) break;
    }
    // The last entry may lack its closing NUL, so the remainder is tested too.
    if (!found && !pending.empty()) finish_entry();
    close(fd);
    if (!fits) out[0] = '\0';
    return found && fits;
}

bool process_has_mark(int pid, const char* name, const char* value) {
    // One byte more than the value: a longer value does not fit, and so
    // does not match; one that merely begins with ours is longer.
    std::vector<char> found(strlen(value) + 2);
    // For "ab" the buffer has 4 bytes: "abc" fits but fails the comparison, and "abcd" does not
    // fit.
    return process_mark_value(pid, name, found.data(), found.size()) && strcmp(found.data(), value) == 0;
}

int processes_with_mark(const char* name, const char* value, std::vector<int>& pids) {
    pids.clear();
    DIR* d = opendir("/proc");
    if (!d) return ERR_OPENDIR_FAILED;
    int self = static_cast<int>(getpid());
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        // Drops names such as "self", and keeps the casts to int below lossless.
        if (!end || *end != '\0' || pid <= 0 || pid > 0x3fffffff) continue;
        if (static_cast<int>(pid) == self) continue;
        // A process that ends during the scan, or whose environment may not be read, is passed
        // over without an error.
        if (process_has_mark(static_cast<int>(pid), name, value)) pids.push_back(static_cast<int>(pid));
    }
    closedir(d);
    std::sort(pids.begin(), pids.end());
    return 0;
}
