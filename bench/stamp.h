// Appends "<what> <seconds on the monotonic clock>" to the file named by
// NUBRA_BENCH_STAMP, if set: the start-up benchmark reads these lines.
#ifndef NUBRA_BENCH_STAMP_H
#define NUBRA_BENCH_STAMP_H

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

inline void bench_stamp(const char* what) {
    const char* path = getenv("NUBRA_BENCH_STAMP");
    if (!path || !*path) return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[96];
    int n = snprintf(line, sizeof line, "%s %lld.%09ld\n", what, (long long)ts.tv_sec, ts.tv_nsec);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (n > 0 && write(fd, line, (size_t)n) != n) perror("bench_stamp");
    close(fd);
}

#endif
