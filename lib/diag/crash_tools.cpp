// The symbol tools (addr2line, c++filt) as child processes talking over
// pipes: found in the tool directories, started as vfork-style clones that
// execute at once, asked one line at a time with a bounded wait, stopped.
#include <cerrno>
#include <csignal>
#include <sched.h>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crash_report_internal.h"

namespace crash_detail {

namespace {

const int kToolAnswerTimeoutMs = 3000;

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// What the child of start_tool needs; filled in before it is cloned.
struct ToolLaunch {
    char* const* argv;
    int stdin_fd;
    int stdout_fd;
    int stderr_fd;  // -1: keep the parent's
};

char* const* tool_environment() {
    static char env_path[] = "PATH=/usr/bin:/bin";
    static char env_locale[] = "LC_ALL=C";
    static char* const envp[] = {env_path, env_locale, nullptr};
    return envp;
}

// Runs in the child, on its own stack and in the parent's memory until
// execve: plain system calls only, nothing that allocates or locks.
__attribute__((no_sanitize("address"))) int tool_child(void* arg) {
    const ToolLaunch* launch = static_cast<const ToolLaunch*>(arg);
    syscall(SYS_dup3, launch->stdin_fd, STDIN_FILENO, 0);
    syscall(SYS_dup3, launch->stdout_fd, STDOUT_FILENO, 0);
    if (launch->stderr_fd >= 0) syscall(SYS_dup3, launch->stderr_fd, STDERR_FILENO, 0);
    sigset_t none;
    sigemptyset(&none);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, _NSIG / 8);
    syscall(SYS_execve, launch->argv[0], launch->argv, tool_environment());
    syscall(SYS_exit, 127);
    return 127;
}

// Moves fd to a number of at least 3 (so that the child's dup3 onto 0..2
// never meets its own source), close-on-exec. -1 on failure.
int high_fd(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

}  // namespace

bool find_tool(const char* name, char* path, size_t path_size) {
    const char* dir = g_tool_dirs;
    while (*dir) {
        size_t len = strcspn(dir, ":");
        if (len > 0 && len + strlen(name) + 2 <= path_size) {
            memcpy(path, dir, len);
            path[len] = '/';
            copy_bounded(path + len + 1, path_size - len - 1, name);
            if (access(path, X_OK) == 0) return true;
        }
        dir += len;
        if (*dir == ':') dir++;
    }
    return false;
}

void stop_tool(Tool& tool) {
    close_fd(tool.to_tool);
    close_fd(tool.from_tool);
    if (tool.pid <= 0) return;
    // End of input makes the tool quit; give it a moment, then force it.
    for (int i = 0; i < 20; i++) {
        pid_t r = waitpid(tool.pid, nullptr, WNOHANG);
        if (r == tool.pid || (r < 0 && errno != EINTR)) {
            tool.pid = -1;
            return;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(tool.pid, SIGKILL);
    while (waitpid(tool.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    tool.pid = -1;
}

// Starts argv[0] with its standard input and output on pipes and its
// standard error on /dev/null. The child shares the parent's memory and the
// parent waits until it has executed (as vfork), so no fork handlers run
// (the allocator's would take its locks) and nothing is copied.
bool start_tool(char* const argv[], Tool& tool) {
    static char child_stack[64 * 1024] __attribute__((aligned(16)));
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return false;
    }
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) *fd = high_fd(*fd);
    int null_fd = high_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    bool ok = in_pipe[0] >= 0 && in_pipe[1] >= 0 && out_pipe[0] >= 0 && out_pipe[1] >= 0;
    pid_t pid = -1;
    if (ok) {
        ToolLaunch launch = {argv, in_pipe[0], out_pipe[1], null_fd};
        sigset_t all, saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        pid = clone(tool_child, child_stack + sizeof(child_stack),
                    CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    for (int fd : {null_fd, in_pipe[0], out_pipe[1]}) {
        if (fd >= 0) close(fd);
    }
    if (pid < 0) {
        if (in_pipe[1] >= 0) close(in_pipe[1]);
        if (out_pipe[0] >= 0) close(out_pipe[0]);
        return false;
    }
    // A tool that stops reading must not block the report.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    tool.pid = pid;
    tool.to_tool = in_pipe[1];
    tool.from_tool = out_pipe[0];
    return true;
}

bool ask_tool(Tool& tool, const char* query, char* answer, size_t answer_size) {
    answer[0] = 0;
    if (!tool.running()) return false;
    const size_t len = strlen(query);
    ssize_t written;
    do {
        written = write(tool.to_tool, query, len);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(len)) {
        stop_tool(tool);
        return false;
    }
    size_t used = 0;
    const long long deadline = now_ms() + kToolAnswerTimeoutMs;
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0) break;
        struct pollfd pfd = {tool.from_tool, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char c;
        ssize_t n = read(tool.from_tool, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') return true;
        if (used + 1 < answer_size) {
            answer[used++] = c;
            answer[used] = 0;
        }
    }
    answer[0] = 0;
    stop_tool(tool);
    return false;
}

}  // namespace crash_detail
