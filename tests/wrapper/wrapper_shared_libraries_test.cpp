// The wrapper is one file shipped to hosts we never see: at run time it may
// need nothing but the C library, libm and the dynamic loader. The C++
// runtime, libgcc and the archive kit are linked into it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_test_support.h"

namespace {

struct COMMAND_OUTPUT {
    bool ended = false;
    int exit_code = -1;
    std::string text;
};

using test_support::monotonic_seconds;

// Runs the program (looked up in PATH) with the arguments, collecting its
// standard output; killed by its id after timeout seconds.
COMMAND_OUTPUT run_command(const std::vector<std::string>& args, double timeout) {
    COMMAND_OUTPUT out;
    int fds[2];
    if (pipe(fds)) return out;
    std::vector<std::string> copy(args);
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return out;
    }
    double end = monotonic_seconds() + timeout;
    char buf[4096];
    for (;;) {
        int left_ms = (int)((end - monotonic_seconds()) * 1000);
        if (left_ms <= 0) break;
        struct pollfd pfd = {fds[0], POLLIN, 0};
        if (poll(&pfd, 1, left_ms) <= 0) break;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.text.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = test_support::wait_child(pid, end - monotonic_seconds());
    if (status < 0) return out;
    out.ended = WIFEXITED(status);
    out.exit_code = out.ended ? WEXITSTATUS(status) : -1;
    return out;
}

// The library name of one line of the listing: its first word, without
// the directory ("/lib64/ld-linux-x86-64.so.2" gives "ld-linux-x86-64.so.2").
std::string library_of(const std::string& line) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return "";
    size_t stop = line.find_first_of(" \t", start);
    std::string word = line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    size_t slash = word.rfind('/');
    return slash == std::string::npos ? word : word.substr(slash + 1);
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST(WrapperSharedLibraries, OnlyTheCLibraryLibmAndTheLoader) {
    std::string wrapper = std::string(NUBRA_BIN_DIR) + "/nubra_wrapper";
    ASSERT_EQ(access(wrapper.c_str(), X_OK), 0) << wrapper;
    COMMAND_OUTPUT out = run_command({"ldd", wrapper}, 60);
    if (out.exit_code == 127) GTEST_SKIP() << "ldd is not installed";
    ASSERT_TRUE(out.ended);
    // A fully static wrapper needs no library at all.
    if (out.text.find("not a dynamic executable") != std::string::npos) return;
    ASSERT_EQ(out.exit_code, 0) << out.text;
    // Sanitizer builds bring their runtime libraries along by design.
    for (const char* sanitizer : {"libasan", "libtsan", "libubsan", "liblsan"}) {
        if (out.text.find(sanitizer) != std::string::npos) GTEST_SKIP() << "sanitizer build";
    }

    std::vector<std::string> libraries;
    size_t pos = 0;
    while (pos < out.text.size()) {
        size_t nl = out.text.find('\n', pos);
        std::string line = out.text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.text.size() : nl + 1;
        std::string lib = library_of(line);
        if (!lib.empty()) libraries.push_back(lib);
    }
    bool libc = false;
    for (const std::string& lib : libraries) {
        SCOPED_TRACE(lib);
        // The kernel's virtual object is listed for every program; it is no
        // file on disk.
        bool allowed = starts_with(lib, "linux-vdso.so") || starts_with(lib, "linux-gate.so") ||
                       lib == "libc.so.6" || lib == "libm.so.6" || starts_with(lib, "ld-linux");
        EXPECT_TRUE(allowed) << out.text;
        if (lib == "libc.so.6") libc = true;
    }
    EXPECT_TRUE(libc) << out.text;
}

}  // namespace
