// Test support: a private slot directory per test and a bounded run of the
// wrapper binary in it. Header only; every test executable includes it.
#ifndef NUBRA_TESTS_WRAPPER_SLOT_SUPPORT_H
#define NUBRA_TESTS_WRAPPER_SLOT_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace slot_support {

inline double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Waits until pred() holds or timeout seconds have passed; returns pred().
template <typename PRED>
bool wait_for(PRED pred, double timeout) {
    double end = now_seconds() + timeout;
    while (!pred()) {
        if (now_seconds() > end) return pred();
        usleep(50 * 1000);
    }
    return true;
}

// A temporary directory made with mkdtemp and removed with everything in it.
class SLOT {
public:
    std::string dir;

    SLOT() {
        char templ[] = "/tmp/nubra_slot_XXXXXX";
        const char* made = mkdtemp(templ);
        dir = made ? made : "";
    }
    ~SLOT() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    SLOT(const SLOT&) = delete;
    SLOT& operator=(const SLOT&) = delete;

    std::string path(const std::string& name) const { return dir + "/" + name; }
    void write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
        write_file(path(name), text, mode);
    }
    // A shell script the wrapper can start by its name.
    void script(const std::string& name, const std::string& body) const {
        write(name, "#!/bin/sh\n" + body + "\n", 0755);
    }
    std::string read(const std::string& name) const { return read_file(path(name)); }
    bool exists(const std::string& name) const { return file_exists(path(name)); }
};

// A started wrapper process in a slot, its standard error in
// "wrapper_stderr.log" of the slot.
struct WRAPPER_RUN {
    int pid = -1;
    int wait_status = -1;  // raw wait status once it ended, -1 before/timeout

    bool exited() const { return wait_status != -1 && WIFEXITED(wait_status); }
    int exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
};

inline std::string wrapper_path() { return std::string(NUBRA_BIN_DIR) + "/nubra_wrapper"; }

// Starts build/bin/nubra_wrapper in the slot with the arguments.
inline WRAPPER_RUN start_wrapper(const SLOT& slot, const std::vector<std::string>& args = {}) {
    WRAPPER_RUN run;
    std::string program = wrapper_path();
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string err_path = slot.path("wrapper_stderr.log");
    std::string out_path = slot.path("wrapper_stdout.log");
    run.pid = fork();
    if (run.pid == 0) {
        if (chdir(slot.dir.c_str())) _exit(120);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (err < 0 || out < 0 || in < 0) _exit(121);
        dup2(err, 2);
        dup2(out, 1);
        dup2(in, 0);
        execv(program.c_str(), argv.data());
        _exit(122);
    }
    return run;
}

// Waits up to timeout seconds for the run to end; on timeout the wrapper
// (by its own id) is killed and wait_status stays -1.
inline void wait_wrapper(WRAPPER_RUN& run, double timeout) {
    if (run.pid <= 0) return;
    double end = now_seconds() + timeout;
    for (;;) {
        int status;
        pid_t r = waitpid(run.pid, &status, WNOHANG);
        if (r == run.pid) {
            run.wait_status = status;
            return;
        }
        if (r < 0 || now_seconds() > end) break;
        usleep(50 * 1000);
    }
    kill(run.pid, SIGKILL);
    int status;
    waitpid(run.pid, &status, 0);
}

inline WRAPPER_RUN run_wrapper(const SLOT& slot, const std::vector<std::string>& args = {},
                               double timeout = 60) {
    WRAPPER_RUN run = start_wrapper(slot, args);
    wait_wrapper(run, timeout);
    return run;
}

// All the wrapper wrote to standard error: before diagnostics start and
// after (the runtime moves it to stderr.txt).
inline std::string wrapper_log(const SLOT& slot) {
    return slot.read("wrapper_stderr.log") + slot.read("stderr.txt");
}

// True while a process with that id exists and is not a zombie.
inline bool process_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    std::string line;
    std::getline(stat, line);
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

}  // namespace slot_support

#endif
