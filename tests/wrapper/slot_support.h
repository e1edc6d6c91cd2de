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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common_test_support.h"

namespace slot_support {

inline double now_seconds() { return test_support::monotonic_seconds(); }

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    test_support::write_file(path, text);
    chmod(path.c_str(), mode);
}

using test_support::file_exists;
using test_support::read_file;

using test_support::wait_for;

// A temporary directory made with mkdtemp and removed with everything in it.
class SLOT {
public:
private:
    test_support::TempDir made_{"/tmp", "nubra_slot"};

public:
    const std::string dir = made_.path();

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

// A slot that is the working directory while it lives; the earlier working
// directory is restored at the end, before the slot is removed.
class CWD_SLOT : public SLOT {
public:
    CWD_SLOT() {
        entered_ = !dir.empty() && getcwd(saved_cwd_, sizeof saved_cwd_) != nullptr &&
                   chdir(dir.c_str()) == 0;
    }
    ~CWD_SLOT() {
        if (entered_ && chdir(saved_cwd_) != 0) perror("chdir");
    }
    // True when the slot became the working directory.
    bool entered() const { return entered_; }

private:
    char saved_cwd_[4096] = "";
    bool entered_ = false;
};

// A started wrapper process in a slot, its standard error in
// "wrapper_stderr.log" of the slot.
struct WRAPPER_RUN {
    int pid = -1;
    int wait_status = -1;  // raw wait status once it ended, -1 before/timeout

    bool exited() const { return wait_status != -1 && WIFEXITED(wait_status); }
    int exit_code() const { return exited() ? WEXITSTATUS(wait_status) : -1; }
};

inline std::string wrapper_path() { return test_support::wrapper_under_test(); }

// Starts the wrapper under test (build/bin/nubra_wrapper, or a foreign one
// through its emulator) in the slot with the arguments.
inline WRAPPER_RUN start_wrapper(const SLOT& slot, const std::vector<std::string>& args = {}) {
    WRAPPER_RUN run;
    std::vector<std::string> all = test_support::wrapper_command(args);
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
        execvp(argv[0], argv.data());
        _exit(122);
    }
    return run;
}

// Waits up to timeout seconds for the run to end; on timeout the wrapper
// (by its own id) is killed and wait_status stays -1.
inline void wait_wrapper(WRAPPER_RUN& run, double timeout) {
    if (run.pid <= 0) return;
    int status = test_support::wait_child(run.pid, timeout);
    if (status >= 0) run.wait_status = status;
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
