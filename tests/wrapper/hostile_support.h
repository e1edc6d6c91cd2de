// Test support for hostile-input runs of the wrapper: a private directory
// tree per run (root/slot where the wrapper works, root/tmp as its TMPDIR),
// bounded runs of many wrappers at once, and the checks that every hostile
// run must pass (no signal, no sanitizer report, nothing written outside
// the slot). Header only.
#ifndef NUBRA_TESTS_WRAPPER_HOSTILE_SUPPORT_H
#define NUBRA_TESTS_WRAPPER_HOSTILE_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common_test_support.h"

extern char** environ;

namespace hostile {

// Names the launcher itself puts into the root, beside the slot.
constexpr const char* LAUNCH_ERR = "launch_stderr.log";
constexpr const char* LAUNCH_OUT = "launch_stdout.log";

inline double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// "" for anything but a regular file: a FIFO left in a slot would hold the
// test at the open.
inline std::string read_file(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    chmod(path.c_str(), mode);
}

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// root/ (mkdtemp) holding slot/ and tmp/.
class JAIL {
public:
    std::string root, slot, tmp;

    JAIL() {
        char templ[] = "/tmp/nubra_hostile_XXXXXX";
        const char* made = mkdtemp(templ);
        if (!made) return;
        root = made;
        slot = root + "/slot";
        tmp = root + "/tmp";
        mkdir(slot.c_str(), 0755);
        mkdir(tmp.c_str(), 0755);
    }
    ~JAIL() {
        std::error_code ec;
        if (root.empty()) return;
        // A hostile archive may leave a read-only directory behind.
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
        }
        std::filesystem::remove_all(root, ec);
    }
    JAIL(const JAIL&) = delete;
    JAIL& operator=(const JAIL&) = delete;

    std::string path(const std::string& name) const { return slot + "/" + name; }
    void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
        write_file(path(name), bytes, mode);
    }
    void script(const std::string& name, const std::string& body) const {
        write(name, "#!/bin/sh\n" + body + "\n", 0755);
    }
    std::string read(const std::string& name) const { return read_file(path(name)); }
    bool exists(const std::string& name) const {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0;
    }

    // Everything in the root that is neither the slot (with its content),
    // the launcher's logs, nor the empty tmp directory.
    std::vector<std::string> written_outside() const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
            std::string name = entry.path().filename().string();
            if (name == "slot" || name == LAUNCH_ERR || name == LAUNCH_OUT) continue;
            if (name == "tmp") {
                for (const auto& t : std::filesystem::directory_iterator(entry.path(), ec)) {
                    found.push_back("tmp/" + t.path().filename().string());
                }
                continue;
            }
            found.push_back(name);
        }
        return found;
    }

    // All the wrapper wrote to standard error, before and after its
    // diagnostics moved it into stderr.txt.
    std::string log() const {
        return read_file(root + "/" + LAUNCH_ERR) + read_file(path("stderr.txt"));
    }
};

struct RUN_OPTIONS {
    std::vector<std::string> args;  // after the program name
    rlim_t max_file_size = 0;       // RLIMIT_FSIZE in bytes; 0: unchanged
};

struct OUTCOME {
    int exit_code = -1;   // exit status, -1 when it did not exit normally
    int signal = 0;       // signal that ended it
    bool timed_out = false;
    bool left_running = false;  // something of its process group outlived it
    double seconds = 0;
    std::string log;
    std::vector<std::string> outside;
};

inline std::string wrapper_path() { return test_support::wrapper_under_test(); }

// A started wrapper in its own process group.
struct STARTED {
    pid_t pid = -1;
    double started = 0;
};

inline STARTED start(const JAIL& jail, const RUN_OPTIONS& run_opts = RUN_OPTIONS()) {
    std::vector<std::string> all = test_support::wrapper_command(run_opts.args);
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The environment as it is, with TMPDIR pointing into the root so that
    // temporary files would show up as written outside the slot.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; e++) {
        if (strncmp(*e, "TMPDIR=", 7) != 0) env_text.push_back(*e);
    }
    env_text.push_back("TMPDIR=" + jail.tmp);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string err_path = jail.root + "/" + LAUNCH_ERR;
    std::string out_path = jail.root + "/" + LAUNCH_OUT;

    STARTED s;
    s.started = now_seconds();
    s.pid = fork();
    if (s.pid == 0) {
        setpgid(0, 0);
        if (chdir(jail.slot.c_str())) _exit(120);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDONLY);
        if (err < 0 || out < 0 || in < 0) _exit(121);
        dup2(err, 2);
        dup2(out, 1);
        dup2(in, 0);
        if (run_opts.max_file_size) {
            struct rlimit lim = {run_opts.max_file_size, run_opts.max_file_size};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        execvpe(argv[0], argv.data(), envp.data());
        _exit(122);
    }
    if (s.pid > 0) setpgid(s.pid, s.pid);  // either side may win the race
    return s;
}

// True while some process of the group exists and is not a zombie of ours.
inline bool group_alive(pid_t pgid) { return kill(-pgid, 0) == 0; }

// Waits for a started run to end (timeout seconds at most, then kills its
// process group) and gathers the outcome.
inline OUTCOME finish(const JAIL& jail, const STARTED& s, double timeout) {
    OUTCOME o;
    if (s.pid <= 0) return o;
    double end = s.started + timeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(s.pid, &status, WNOHANG);
        if (r == s.pid) break;
        if (r < 0 || now_seconds() > end) {
            o.timed_out = true;
            kill(-s.pid, SIGKILL);
            waitpid(s.pid, &status, 0);
            break;
        }
        usleep(20 * 1000);
    }
    o.seconds = now_seconds() - s.started;
    if (!o.timed_out) {
        if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
    }
    // Tasks and daemons are killed by the wrapper; give their ends a moment.
    double grace = now_seconds() + 5;
    while (group_alive(s.pid) && now_seconds() < grace) usleep(20 * 1000);
    if (group_alive(s.pid)) {
        o.left_running = true;
        kill(-s.pid, SIGKILL);
    }
    o.log = jail.log();
    o.outside = jail.written_outside();
    return o;
}

inline OUTCOME run(const JAIL& jail, const RUN_OPTIONS& run_opts = RUN_OPTIONS(), double timeout = 60) {
    return finish(jail, start(jail, run_opts), timeout);
}

// Runs the wrapper in every jail, at most `parallel` at a time.
inline std::vector<OUTCOME> run_all(const std::vector<JAIL*>& jails, const RUN_OPTIONS& run_opts,
                                    double timeout, size_t parallel) {
    std::vector<OUTCOME> outcomes(jails.size());
    for (size_t first = 0; first < jails.size(); first += parallel) {
        size_t last = std::min(jails.size(), first + parallel);
        std::vector<STARTED> started;
        for (size_t i = first; i < last; i++) started.push_back(start(*jails[i], run_opts));
        for (size_t i = first; i < last; i++) {
            outcomes[i] = finish(*jails[i], started[i - first], timeout);
        }
    }
    return outcomes;
}

// A sanitizer's report in a log.
inline bool has_sanitizer_report(const std::string& log) {
    return contains(log, "AddressSanitizer") || contains(log, "LeakSanitizer") ||
           contains(log, "ThreadSanitizer") || contains(log, "runtime error:") ||
           contains(log, "UndefinedBehaviorSanitizer");
}

// What every hostile run must show, as one text for test messages: empty
// when the run ended by itself, without a signal or sanitizer report, left
// nothing running and wrote nothing outside the slot.
inline std::string clean_end_problems(const OUTCOME& o) {
    std::string problems;
    if (o.timed_out) problems += "timed out; ";
    if (o.signal) problems += "ended by signal " + std::to_string(o.signal) + "; ";
    if (o.left_running) problems += "processes left running; ";
    if (has_sanitizer_report(o.log)) problems += "sanitizer report; ";
    for (const std::string& name : o.outside) problems += "wrote outside the slot: " + name + "; ";
    return problems;
}

// A test name made of the letters and digits of a case's description.
inline std::string case_name(const char* what) {
    std::string name;
    bool upper = true;
    for (const char* p = what; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (isalnum(c) && c < 128) {
            name += upper ? (char)toupper(c) : (char)c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name.empty() ? "Case" : name;
}

inline std::string tail(const std::string& log, size_t n = 1500) {
    return log.size() <= n ? log : "..." + log.substr(log.size() - n);
}

}  // namespace hostile

#endif
