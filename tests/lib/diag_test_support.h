// Helpers for tests that must run in a child process (they redirect the
// standard streams, install signal handlers or die): a private temporary
// directory, a bounded wait, and file reading.
#ifndef NUBRA_TESTS_DIAG_TEST_SUPPORT_H
#define NUBRA_TESTS_DIAG_TEST_SUPPORT_H

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace diag_test {

// A fresh directory under the system's temporary directory, removed with
// its files when the object goes.
class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/nubra_diag_XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        if (path_.empty()) return;
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
        remove(path);
        return 0;
    }
    std::string path_;
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Result of a child: its exit status, or 1000 + the signal that ended it,
// or -1 when it had to be killed after the time limit.
inline int wait_bounded(pid_t pid, int limit_seconds) {
    const time_t give_up = time(nullptr) + limit_seconds;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
            return -2;
        }
        if (r < 0) return -3;
        if (time(nullptr) > give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10 * 1000);
    }
}

// Runs body() in a forked child inside dir; the child ends with body's
// result. Failure notes written with note_failure land in dir/failures.txt.
template <class Body>
int run_in_child(const std::string& dir, Body body, int limit_seconds = 60) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -4;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(100);
        int rc = body();
        fflush(stdout);
        _exit(rc);
    }
    return wait_bounded(pid, limit_seconds);
}

inline void note_failure(const char* what, int line) {
    FILE* f = fopen("failures.txt", "a");
    if (f == nullptr) return;
    fprintf(f, "line %d: %s\n", line, what);
    fclose(f);
}

}  // namespace diag_test

// Inside a child body: record a failed condition and return 1.
#define CHILD_CHECK(cond)                                   \
    do {                                                    \
        if (!(cond)) {                                      \
            diag_test::note_failure(#cond, __LINE__);       \
            return 1;                                       \
        }                                                   \
    } while (0)

#endif
