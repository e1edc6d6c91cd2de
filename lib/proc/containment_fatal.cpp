// Ending the job's processes on the fatal-signal path, where only system
// calls are safe: no allocation, no stdio, no locks.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "containment.h"
#include "containment_roots.h"
#include "numeric_entries.h"

namespace {

const int MAX_ROOTS = 64;
std::atomic<int> roots[MAX_ROOTS];

// Decimal digits of value into out (at least 12 bytes); the end of them.
char* put_number(char* out, long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 20);
    while (n > 0) *out++ = digits[--n];
    return out;
}

// The parent id in /proc/PID/stat, -1 when it cannot be read.
long parent_of(long pid) {
    char path[48] = "/proc/";
    char* end = put_number(path + 6, pid);
    const char tail[] = "/stat";
    for (size_t i = 0; i < sizeof(tail); i++) end[i] = tail[i];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[512];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof(buf) - 1);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    // The command name may hold any character; the fields after it do
    // not hold ')': the last one closes the name.
    char* close_paren = nullptr;
    for (char* p = buf; *p; p++) {
        if (*p == ')') close_paren = p;
    }
    if (!close_paren || close_paren[1] != ' ' || !close_paren[2] || close_paren[3] != ' ') {
        return -1;
    }
    long ppid = 0;
    for (char* p = close_paren + 4; *p >= '0' && *p <= '9'; p++) ppid = ppid * 10 + (*p - '0');
    return ppid;
}

// SIGKILL to every child of the caller (ended ones included); how many
// there were. A child's id cannot be reused before the caller reaps it.
int kill_children() {
    long self = getpid();
    return for_each_numeric_entry(
        "/proc",
        [](long pid, void* parent) {
            if (pid == *static_cast<long*>(parent) || parent_of(pid) != *static_cast<long*>(parent)) return false;
            kill(static_cast<pid_t>(pid), SIGKILL);
            return true;
        },
        &self);
}

void reap_all_ended() {
    int status;
    for (;;) {
        pid_t r = waitpid(-1, &status, WNOHANG);
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace

void record_root(int pid) {
    for (std::atomic<int>& slot : roots) {
        int empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

void forget_root(int pid) {
    for (std::atomic<int>& slot : roots) {
        int expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void end_job_processes_now() {
    for (std::atomic<int>& slot : roots) {
        int pid = slot.load();
        if (pid > 0) kill(pid, SIGKILL);
    }
    // Only a subreaper's children are all of the job: the processes of a
    // task or daemon come to it, level by level, as their parents end.
    if (!nubra_is_subreaper()) return;
    const int MAX_ROUNDS = 200;
    const struct timespec pause = {0, 5 * 1000 * 1000};
    for (int round = 0; round < MAX_ROUNDS; round++) {
        int found = kill_children();
        reap_all_ended();
        if (found == 0) return;
        nanosleep(&pause, nullptr);
    }
}
