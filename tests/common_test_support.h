// Helpers that tests of every folder share: a private temporary directory,
// reading and writing whole files, and a bounded wait for a child process.
// Header only.
#ifndef NUBRA_TESTS_COMMON_TEST_SUPPORT_H
#define NUBRA_TESTS_COMMON_TEST_SUPPORT_H

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The instrumented builds start and run the wrapper several times slower,
// and their runs load the host more: a bound on how soon the wrapper acts
// stretches by this much there, still far below the waits it must not take.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double INSTRUMENTED_SLOWDOWN = 3;
#else
constexpr double INSTRUMENTED_SLOWDOWN = 1;
#endif

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's content with bytes; false when that failed.
inline bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return bool(out);
}

// True when path names something, following links.
inline bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Removes path and everything below it without following links. Directories
// are made accessible first, so that a test may leave unreadable ones behind.
inline void remove_tree(const std::string& path) {
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return;
    if (!S_ISDIR(status.st_mode)) {
        unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") remove_tree(path + "/" + name);
        }
        closedir(dir);
    }
    rmdir(path.c_str());
}

// A fresh directory made with mkdtemp, removed with its content at the end.
// It is made under base, or under TMPDIR (else /tmp) when base is null;
// path() is empty when it could not be made.
class TempDir {
public:
    explicit TempDir(const char* base = nullptr, const char* prefix = "nubra_test") {
        if (!base) {
            const char* env = getenv("TMPDIR");
            base = env && *env ? env : "/tmp";
        }
        std::string pattern = std::string(base) + "/" + prefix + "_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        if (mkdtemp(buffer.data())) path_ = buffer.data();
    }
    ~TempDir() {
        if (!path_.empty()) remove_tree(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Waits until pred() holds or timeout seconds have passed, looking again
// every poll_seconds; returns pred().
template <typename PRED>
bool wait_for(PRED pred, double timeout, double poll_seconds = 0.05) {
    const double end = monotonic_seconds() + timeout;
    while (!pred()) {
        if (monotonic_seconds() > end) return pred();
        usleep(static_cast<useconds_t>(poll_seconds * 1e6));
    }
    return true;
}

// Waits for child pid at most timeout seconds. Its raw wait status; -1 when
// it did not end in time (it is then killed by its id and reaped); -2 when
// it cannot be waited for (not a child of this process).
inline int wait_child(pid_t pid, double timeout) {
    const double give_up = monotonic_seconds() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -2;
        if (monotonic_seconds() > give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10 * 1000);
    }
}

// While it lives, this process ignores SIGPIPE and blocks SIGUSR2, as a
// client may, and ignores signal 32, which the C library keeps for itself
// and will not change (a parent that is no such program can leave it so):
// what it starts inherits all three unless reset.
class InheritedSignals {
public:
    InheritedSignals() {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &saved_pipe_);
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR2);
        sigprocmask(SIG_BLOCK, &block, &saved_mask_);
        // The kernel's call: the handler is the first field of its action.
        unsigned long kernel_ignore[8] = {reinterpret_cast<unsigned long>(SIG_IGN)};
        kernel_call_ok_ = syscall(SYS_rt_sigaction, kLibrarySignal, kernel_ignore, saved_library_, 8) == 0;
    }
    ~InheritedSignals() {
        if (kernel_call_ok_) syscall(SYS_rt_sigaction, kLibrarySignal, saved_library_, nullptr, 8);
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
        sigaction(SIGPIPE, &saved_pipe_, nullptr);
    }
    InheritedSignals(const InheritedSignals&) = delete;
    InheritedSignals& operator=(const InheritedSignals&) = delete;

private:
    static constexpr int kLibrarySignal = 32;
    struct sigaction saved_pipe_;
    sigset_t saved_mask_;
    unsigned long saved_library_[8] = {};
    bool kernel_call_ok_ = false;
};

// What /proc/self/status of a process with default signal state says.
inline const char* default_signal_lines() {
    return "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";
}

// The wrapper that the end-to-end tests start. NUBRA_TEST_WRAPPER names a
// wrapper built for another processor; unset or empty, this build's own.
inline std::string wrapper_under_test() {
    const char* foreign = getenv("NUBRA_TEST_WRAPPER");
    if (foreign && *foreign) return foreign;
    return std::string(NUBRA_BIN_DIR) + "/nubra_wrapper";
}

// The command put before the wrapper: NUBRA_TEST_EMULATOR split at blanks
// (the user-mode emulator that runs a foreign wrapper, with its options);
// unset or empty, none, and the wrapper is started directly.
inline std::vector<std::string> wrapper_emulator() {
    std::vector<std::string> words;
    const char* text = getenv("NUBRA_TEST_EMULATOR");
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// True when the wrapper under test runs under an emulator.
inline bool wrapper_is_emulated() { return !wrapper_emulator().empty(); }

// The argument vector that starts the wrapper under test with args: the
// emulator's words, the wrapper, then args. Start it with execvp.
inline std::vector<std::string> wrapper_command(const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = wrapper_emulator();
    all.push_back(wrapper_under_test());
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

}  // namespace test_support

#endif
