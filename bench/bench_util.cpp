/*
 * Gives the benchmarks their clock, scratch directories, table output and a background load of
 * idle processes, and reads the figures of other processes from /proc. The readers are independent
 * snapshots: they keep no state, and a process that ends in between shows up as an empty or
 * missing value. The crowd is run by a separate helper program found beside the running
 * executable. One pipe tells the caller that the crowd is ready, and closing another ends it.
 */
#include "bench_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace bench {

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Process and thread directories in /proc have purely numeric names, so this drops entries such as
// "." and "self". An empty string is refused too.
static bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; s++) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

int host_process_count() {
    DIR* d = opendir("/proc");
    if (!d) return -1;
    int n = 0;
    while (struct dirent* e = readdir(d)) {
        if (all_digits(e->d_name)) n++;
    }
    closedir(d);
    return n;
}

Crowd::~Crowd() { stop(); }

bool Crowd::resize(int n) {
    stop();
    if (n <= 0) return true;
    int ready[2], control[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    // Close-on-exec keeps the write end out of programs started later. A copy held there would
    // keep the pipe open, and the leader would not see the end of file that stop() relies on.
    if (pipe2(control, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    std::string prog = self_dir() + "/nubra_bench_crowd";
    std::string count = std::to_string(n);
    pid_t pid = fork();
    if (pid < 0) {
        close(ready[0]);
        close(ready[1]);
        close(control[0]);
        close(control[1]);
        return false;
    }
    if (pid == 0) {
        // dup2 leaves close-on-exec off on the new descriptor, so the read end survives the exec
        // as standard input.
        dup2(control[0], 0);
        int fd = dup(ready[1]);  // without close-on-exec
        std::string fd_text = std::to_string(fd);
        execl(prog.c_str(), prog.c_str(), count.c_str(), fd_text.c_str(), (char*)nullptr);
        // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and the parent then reads end of file instead of 'y'.
        _exit(127);
    }
    // The parent must drop its own write end, or a leader that dies early would leave the read
    // below waiting forever.
    close(ready[1]);
    close(control[0]);
    char ok = 0;
    ssize_t got;
    do {
        got = read(ready[0], &ok, 1);
    } while (got < 0 && errno == EINTR);
    close(ready[0]);
    // Set before the answer is judged, so that stop() can end and reap a leader that failed to
    // start its crowd.
    leader_ = pid;
    control_fd_ = control[1];
    size_ = n;
    if (got != 1 || ok != 'y') {
        stop();
        return false;
    }
    return true;
}

void Crowd::stop() {
    if (leader_ <= 0) return;
    close(control_fd_);  // end of file tells the leader to end the crowd
    control_fd_ = -1;
    // Waiting also reaps the leader, which would otherwise stay in the process table as a zombie.
    while (waitpid(leader_, nullptr, 0) < 0 && errno == EINTR) {
    }
    leader_ = 0;
    size_ = 0;
}

long long schedstat_ns(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    long long total = 0;
    while (struct dirent* e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        std::string text = read_text(dir + "/" + e->d_name + "/schedstat");
        // The first number in schedstat is the time on the CPU, and atoll stops at the blank after
        // it. A thread that ended since readdir reads as empty text and adds 0.
        total += atoll(text.c_str());
    }
    closedir(d);
    return total;
}

char proc_state(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain blanks or ')', so the last one
    // is taken. In "42 (a) b) S 1" it is at index 8, and index 10 holds the state S.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return 0;
    return stat[close_paren + 2];
}

std::vector<pid_t> proc_children(pid_t pid) {
    std::string p = std::to_string(pid);
    std::istringstream in(read_text("/proc/" + p + "/task/" + p + "/children"));
    std::vector<pid_t> out;
    pid_t child;
    while (in >> child) out.push_back(child);
    return out;
}

long long peak_rss_bytes(pid_t pid) {
    std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    if (at == std::string::npos) return -1;
    // 6 is the length of "VmHWM:", and the kernel gives the value in kB: 2048 becomes 2097152
    // bytes.
    return atoll(status.c_str() + at + 6) * 1024;
}

std::string self_dir() {
    char buf[PATH_MAX];
    // readlink does not terminate the string, so one byte is kept back for the 0 added below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = 0;
    char* slash = strrchr(buf, '/');
    if (slash) *slash = 0;
    return buf;
}

TempDir::TempDir(const char* tag) {
    std::string tmpl = std::string("/tmp/nubra_bench_") + tag + "_XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy. If it
    // fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::string fmt(const char* format, double value) {
    char buf[64];
    snprintf(buf, sizeof buf, format, value);
    return buf;
}

void emit(const Row& row) {
    // From 100 up the decimal is dropped: 12.34 prints as "12.3x" and 250.4 as "250x".
    std::string ratio = row.ratio > 0 ? fmt(row.ratio >= 100 ? "%.0fx" : "%.1fx", row.ratio) : "-";
    std::string line = "| " + row.figure + " | " + row.what + " | " + row.ours + " | " + row.peer +
                       " | " + ratio + " | " + row.target + " | " + (row.met ? "yes" : "**no**") +
                       " |\n";
    const char* path = getenv("NUBRA_BENCH_TABLE");
    FILE* f = path && *path ? fopen(path, "a") : stdout;
    if (!f) f = stdout;
    fputs(line.c_str(), f);
    if (f != stdout) fclose(f);
    else fflush(stdout);
}

}  // namespace bench
