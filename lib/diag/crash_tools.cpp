// The report runs while the process is dying, possibly with the allocator
// or stdio in an inconsistent state, so it writes with write(2), formats
// into fixed buffers, reads /proc with open/read/getdents64, starts the
// symbol tools as vfork-style clones that execute at once, and bounds
// every wait.
#include "crash_report.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sched.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "containment.h"

namespace {

const int kMaxFrames = 128;
const int kToolAnswerTimeoutMs = 3000;

volatile sig_atomic_t g_exit_status = 193;
char g_tool_dirs[1024] = "/usr/bin:/bin";
unsigned g_time_limit_seconds = 30;
std::atomic_flag g_report_running = ATOMIC_FLAG_INIT;

// ---- Output without the allocator or stdio locks. ----

void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void out(const char* text) { write_all(STDERR_FILENO, text, strlen(text)); }

void outf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void outf(const char* format, ...) {
    char buf[2048];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (n < 0) return;
    out(buf);
}

void copy_bounded(char* dst, size_t dst_size, const char* src) {
    if (dst_size == 0) return;
    size_t n = strlen(src);
    if (n >= dst_size) n = dst_size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
}

void append_bounded(char* dst, size_t dst_size, const char* src) {
    size_t used = strlen(dst);
    if (used + 1 >= dst_size) return;
    copy_bounded(dst + used, dst_size - used, src);
}

// Reads up to size - 1 bytes of a small file into buf; false if it cannot
// be opened.
bool read_small_file(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    buf[used] = 0;
    close(fd);
    return true;
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---- Guard: time limit, faults inside the report, SIGPIPE from tools. ----

void cut_short(int) {
    static const char kText[] = "\ncrash report cut short\n\nExiting...\n";
    write_all(STDERR_FILENO, kText, sizeof(kText) - 1);
    end_job_processes_now();  // the symbol tools the report started
    _exit(g_exit_status);
}

// The watchdog has a signal of its own: SIGALRM belongs to the runtime's
// interval timer, whose ticks keep coming while a report is written and must
// not be taken for the end of the time limit.
int watchdog_signal() { return SIGRTMIN + 4; }

const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
const int kGuardedCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]) + 1;

int guarded_signal(int i) {
    return i < kGuardedCount - 1 ? kFaultSignals[i] : watchdog_signal();
}

// While it lives, the process ends with the exit status if the report
// takes longer than the limit or faults; a tool that closes its pipe cannot
// raise SIGPIPE. Everything is put back on destruction.
class ReportGuard {
public:
    ReportGuard() {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = cut_short;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_NODEFER;
        sigset_t unblock;
        sigemptyset(&unblock);
        for (int i = 0; i < kGuardedCount; i++) {
            saved_ok_[i] = sigaction(guarded_signal(i), &action, &saved_[i]) == 0;
            sigaddset(&unblock, guarded_signal(i));
        }
        struct sigaction ignore;
        memset(&ignore, 0, sizeof(ignore));
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        pipe_saved_ok_ = sigaction(SIGPIPE, &ignore, &pipe_saved_) == 0;
        mask_saved_ok_ = pthread_sigmask(SIG_UNBLOCK, &unblock, &mask_saved_) == 0;
        // A one-shot timer that signals this thread when the limit is up.
        struct sigevent event;
        memset(&event, 0, sizeof(event));
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = watchdog_signal();
        event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
        timer_ok_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        if (timer_ok_) {
            struct itimerspec limit;
            memset(&limit, 0, sizeof(limit));
            limit.it_value.tv_sec = g_time_limit_seconds;
            if (timer_settime(timer_, 0, &limit, nullptr) != 0) {
                timer_delete(timer_);
                timer_ok_ = false;
            }
        }
    }
    ~ReportGuard() {
        if (timer_ok_) timer_delete(timer_);
        if (mask_saved_ok_) pthread_sigmask(SIG_SETMASK, &mask_saved_, nullptr);
        if (pipe_saved_ok_) sigaction(SIGPIPE, &pipe_saved_, nullptr);
        for (int i = 0; i < kGuardedCount; i++) {
            if (saved_ok_[i]) sigaction(guarded_signal(i), &saved_[i], nullptr);
        }
    }
    ReportGuard(const ReportGuard&) = delete;
    ReportGuard& operator=(const ReportGuard&) = delete;

private:
    struct sigaction saved_[kGuardedCount];
    bool saved_ok_[kGuardedCount];
    struct sigaction pipe_saved_;
    bool pipe_saved_ok_;
    sigset_t mask_saved_;
    bool mask_saved_ok_;
    timer_t timer_;
    bool timer_ok_;
};

// ---- Symbol tools as child processes talking over pipes. ----

struct Tool {
    pid_t pid = -1;
    int to_tool = -1;    // its standard input
    int from_tool = -1;  // its standard output
    bool running() const { return pid > 0; }
};

// Finds name in the tool directories; false if it is not there.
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

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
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

// Sends one query line and reads one answer line (line break dropped).
// A tool that fails, closes its pipe or does not answer in time is stopped
// and not asked again; the answer is then empty and false is returned.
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

// ---- Backtrace of the calling thread. ----

// Symbol texts of the frames, one line each, as the C library gives them
// (written to a memory file so that no allocation is needed).
char g_symbol_text[kMaxFrames * 1100];

int collect_symbol_lines(void* const* frames, int count, char* lines[]) {
    int fd = static_cast<int>(syscall(SYS_memfd_create, "nubra_backtrace", MFD_CLOEXEC));
    if (fd < 0) return 0;
    backtrace_symbols_fd(frames, count, fd);
    ssize_t total = 0;
    if (lseek(fd, 0, SEEK_SET) == 0) {
        while (total < static_cast<ssize_t>(sizeof(g_symbol_text)) - 1) {
            ssize_t n = read(fd, g_symbol_text + total, sizeof(g_symbol_text) - 1 - total);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += n;
        }
    }
    close(fd);
    g_symbol_text[total] = 0;
    int found = 0;
    char* p = g_symbol_text;
    while (found < count && *p) {
        lines[found++] = p;
        char* nl = strchr(p, '\n');
        if (nl == nullptr) break;
        *nl = 0;
        p = nl + 1;
    }
    return found;
}

// Where the program itself lies in memory: its load address and its
// executable segments. dl_iterate_phdr gives it in static and dynamic
// programs alike (its first entry is the program); it is looked up ahead of
// a crash by crash_report_prepare, so that the report need not take the
// loader's lock.
const int kMaxProgramSegments = 16;
struct ProgramLayout {
    bool known = false;
    unsigned long long base = 0;
    int segments = 0;
    unsigned long long start[kMaxProgramSegments];
    unsigned long long end[kMaxProgramSegments];
};
ProgramLayout g_program;

int note_program_layout(struct dl_phdr_info* info, size_t, void*) {
    g_program.base = static_cast<unsigned long long>(info->dlpi_addr);
    g_program.segments = 0;
    for (int i = 0; i < info->dlpi_phnum && g_program.segments < kMaxProgramSegments; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        g_program.start[g_program.segments] = g_program.base + ph.p_vaddr;
        g_program.end[g_program.segments] = g_program.base + ph.p_vaddr + ph.p_memsz;
        g_program.segments++;
    }
    g_program.known = true;
    return 1;  // only the first entry, the program itself, is wanted
}

void find_program_layout() {
    if (!g_program.known) dl_iterate_phdr(note_program_layout, nullptr);
}

// Address of a frame relative to the executable's load address, as
// addr2line wants it; false for frames in shared libraries. One byte is
// taken off because a return address points after the call, possibly
// already into the next function or line.
bool executable_relative_address(void* frame, unsigned long long& address) {
    find_program_layout();
    unsigned long long pc = reinterpret_cast<unsigned long long>(frame);
    if (pc > 0) pc -= 1;
    for (int i = 0; i < g_program.segments; i++) {
        if (pc >= g_program.start[i] && pc < g_program.end[i]) {
            address = pc - g_program.base;
            return true;
        }
    }
    return false;
}

// The C library writes "object(symbol+0xoffset)[0xaddress]"; a mangled
// symbol is replaced by the demangler's answer, the rest kept as it is.
void demangle_frame(Tool& demangler, char* line, size_t line_size) {
    char* open = strchr(line, '(');
    if (open == nullptr || open[1] != '_') return;
    char* symbol = open + 1;
    size_t symbol_len = strcspn(symbol, "+)");
    char query[1024];
    char rest[1024];
    if (symbol_len + 2 > sizeof(query)) return;
    memcpy(query, symbol, symbol_len);
    query[symbol_len] = '\n';
    query[symbol_len + 1] = 0;
    copy_bounded(rest, sizeof(rest), symbol + symbol_len);
    char answer[1024];
    if (!ask_tool(demangler, query, answer, sizeof(answer)) || answer[0] == 0) return;
    *symbol = 0;
    append_bounded(line, line_size, answer);
    append_bounded(line, line_size, rest);
}

// Appends " function at file:line" from addr2line when it knows the place.
void locate_frame(Tool& locator, void* frame, char* line, size_t line_size) {
    unsigned long long address;
    if (!executable_relative_address(frame, address)) return;
    char query[64];
    snprintf(query, sizeof(query), "%#llx\n", address);
    char answer[1024];
    if (!ask_tool(locator, query, answer, sizeof(answer))) return;
    if (answer[0] == 0 || strncmp(answer, "??", 2) == 0 || strstr(answer, "0x")) return;
    append_bounded(line, line_size, " ");
    append_bounded(line, line_size, answer);
    char* nl = strchr(line, '\n');
    if (nl) *nl = 0;
}

void print_backtrace(const char* exe_path) {
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    if (count <= 0) return;
    char* lines[kMaxFrames];
    int line_count = collect_symbol_lines(frames, count, lines);
    if (line_count == 0) {
        // No memory file to edit the texts in: give them as they are.
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
        return;
    }

    Tool locator, demangler;
    char tool_path[1100];
    if (exe_path[0] && find_tool("addr2line", tool_path, sizeof(tool_path))) {
        char* argv[] = {tool_path, const_cast<char*>("-C"), const_cast<char*>("-f"),
                        const_cast<char*>("-p"), const_cast<char*>("-e"),
                        const_cast<char*>(exe_path), nullptr};
        start_tool(argv, locator);
    }
    if (find_tool("c++filt", tool_path, sizeof(tool_path))) {
        char* argv[] = {tool_path, const_cast<char*>("-n"), nullptr};
        start_tool(argv, demangler);
    }
    for (int i = 0; i < line_count; i++) {
        char line[1024];
        copy_bounded(line, sizeof(line), lines[i]);
        if (demangler.running()) demangle_frame(demangler, line, sizeof(line));
        if (locator.running()) locate_frame(locator, frames[i], line, sizeof(line));
        outf("%s\n", line);
    }
    stop_tool(locator);
    stop_tool(demangler);
}

// ---- Header lines. ----

// Value of KEY=value in os-release text, quotes removed; false if absent.
bool os_release_value(const char* text, const char* key, char* value, size_t value_size) {
    const size_t key_len = strlen(key);
    const char* p = text;
    while (*p) {
        if (strncmp(p, key, key_len) == 0 && p[key_len] == '=') {
            const char* v = p + key_len + 1;
            size_t len = strcspn(v, "\n");
            if (len > 0 && (v[0] == '"' || v[0] == '\'')) {
                v++;
                len--;
                if (len > 0 && (v[len - 1] == '"' || v[len - 1] == '\'')) len--;
            }
            if (len >= value_size) len = value_size - 1;
            memcpy(value, v, len);
            value[len] = 0;
            return true;
        }
        const char* nl = strchr(p, '\n');
        if (nl == nullptr) break;
        p = nl + 1;
    }
    return false;
}

// "System version: <distribution> (Linux <kernel release>)[ build <id>]".
void print_system_version(const struct utsname* uts) {
    static char text[4096];
    if (!read_small_file("/etc/os-release", text, sizeof(text)) &&
        !read_small_file("/usr/lib/os-release", text, sizeof(text))) {
        return;
    }
    char name[256];
    if (!os_release_value(text, "PRETTY_NAME", name, sizeof(name)) &&
        !os_release_value(text, "NAME", name, sizeof(name))) {
        copy_bounded(name, sizeof(name), "Linux");
    }
    outf("System version: %s", name);
    if (uts) outf(" (%s %s)", uts->sysname, uts->release);
    char build[256];
    if (os_release_value(text, "BUILD_ID", build, sizeof(build))) outf(" build %s", build);
    out("\n");
}

// ---- Threads and images. ----

struct LinuxDirent64 {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Copies the value of "Key:\t..." from /proc status text.
void status_value(const char* text, const char* key, char* value, size_t value_size) {
    value[0] = 0;
    const size_t key_len = strlen(key);
    for (const char* p = text; *p;) {
        if (strncmp(p, key, key_len) == 0 && p[key_len] == ':') {
            const char* v = p + key_len + 1;
            while (*v == ' ' || *v == '\t') v++;
            size_t len = strcspn(v, "\n");
            if (len >= value_size) len = value_size - 1;
            memcpy(value, v, len);
            value[len] = 0;
            return;
        }
        const char* nl = strchr(p, '\n');
        if (nl == nullptr) return;
        p = nl + 1;
    }
}

void print_threads() {
    outf("\nThreads of process %d:\n", static_cast<int>(getpid()));
    int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    const long self = syscall(SYS_gettid);
    alignas(8) char entries[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, entries, sizeof(entries));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const LinuxDirent64* d = reinterpret_cast<const LinuxDirent64*>(entries + off);
            off += d->d_reclen;
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            char path[128];
            snprintf(path, sizeof(path), "/proc/self/task/%.32s/status", d->d_name);
            char status[2048];
            char name[64] = "", state[64] = "";
            if (read_small_file(path, status, sizeof(status))) {
                status_value(status, "Name", name, sizeof(name));
                status_value(status, "State", state, sizeof(state));
            }
            outf("  Thread %s \"%s\" state %s%s\n", d->d_name, name, state,
                 atol(d->d_name) == self ? " (this thread)" : "");
        }
    }
    close(dir);
}

// One line of /proc/self/maps: range, permissions and path (may be empty).
struct MapLine {
    char range_start[32];
    char range_end[32];
    bool executable;
    const char* path;
};

bool parse_map_line(char* line, MapLine& m) {
    char* dash = strchr(line, '-');
    char* space = strchr(line, ' ');
    if (dash == nullptr || space == nullptr || dash > space) return false;
    *dash = 0;
    *space = 0;
    copy_bounded(m.range_start, sizeof(m.range_start), line);
    copy_bounded(m.range_end, sizeof(m.range_end), dash + 1);
    char* perms = space + 1;
    m.executable = strlen(perms) > 3 && perms[2] == 'x';
    // Fields after the permissions: offset, device, inode, then the path.
    char* p = perms;
    for (int field = 0; field < 4 && p; field++) {
        p = strchr(p, ' ');
        if (p) while (*p == ' ') p++;
    }
    m.path = p ? p : "";
    return true;
}

// Images are files mapped into the process; consecutive mappings of one
// file are shown as one range, and only files with executable code count.
struct ImageRange {
    char path[1024];
    char start[32];
    char end[32];
    bool executable;
};

void flush_image(ImageRange& image) {
    if (image.path[0] && image.executable) {
        outf("  0x%s - 0x%s  %s\n", image.start, image.end, image.path);
    }
    image.path[0] = 0;
    image.executable = false;
}

// Feeds one line of /proc/self/maps into the current image range.
void add_map_line(char* line, ImageRange& image) {
    MapLine m;
    if (!parse_map_line(line, m) || m.path[0] != '/') return;
    if (strcmp(m.path, image.path) == 0) {
        copy_bounded(image.end, sizeof(image.end), m.range_end);
        image.executable = image.executable || m.executable;
        return;
    }
    flush_image(image);
    copy_bounded(image.path, sizeof(image.path), m.path);
    copy_bounded(image.start, sizeof(image.start), m.range_start);
    copy_bounded(image.end, sizeof(image.end), m.range_end);
    image.executable = m.executable;
}

void print_images() {
    out("\nLoaded images:\n");
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    static char buf[8192];
    static ImageRange image;
    image.path[0] = 0;
    image.executable = false;
    size_t used = 0;
    bool eof = false;
    for (;;) {
        char* nl = static_cast<char*>(memchr(buf, '\n', used));
        if (nl == nullptr && !eof && used + 1 < sizeof(buf)) {
            ssize_t n = read(fd, buf + used, sizeof(buf) - 1 - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) eof = true;
            else used += static_cast<size_t>(n);
            continue;
        }
        if (nl == nullptr && used == 0) break;
        // Without a line break this is the last line or an overlong one.
        const size_t line_len = nl ? static_cast<size_t>(nl - buf) : used;
        buf[line_len] = 0;
        add_map_line(buf, image);
        const size_t consumed = nl ? line_len + 1 : used;
        memmove(buf, buf + consumed, used - consumed);
        used -= consumed;
    }
    flush_image(image);
    close(fd);
}

void print_report() {
    static char name[256];
    static char path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    if (name[0]) outf("\nCrashed executable name: %s\n", name);
    outf("built using NUBRA library version %s\n", NUBRA_LIBRARY_VERSION);

    struct utsname uts;
    const bool have_uts = uname(&uts) == 0;
    outf("Machine type %s", have_uts ? uts.machine : "unknown");
    outf(" (%d-bit executable)\n", static_cast<int>(sizeof(void*) * 8));
    print_system_version(have_uts ? &uts : nullptr);

    time_t now = time(nullptr);
    struct tm tm;
    char when[64];
    if (localtime_r(&now, &tm) != nullptr && asctime_r(&tm, when) != nullptr) {
        outf("%s\n", when);
    } else {
        out("\n");
    }

    print_backtrace(path);
    // Everything goes straight to descriptor 2: no stream buffer to flush.
    out("\n");
    print_threads();
    print_images();
}

}  // namespace

void PrintBacktrace() {
    // A second thread crashing meanwhile waits for the first report, which
    // normally ends the process; it goes on alone only after the time limit.
    const long long give_up = now_ms() + 1000LL * g_time_limit_seconds;
    while (g_report_running.test_and_set()) {
        if (now_ms() > give_up) break;
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    {
        ReportGuard guard;
        print_report();
    }
    g_report_running.clear();
}

void GetNameOfAndPathToThisProcess(char* name, int name_size, char* path, int path_size) {
    if (name_size > 0) name[0] = 0;
    if (path_size > 0) path[0] = 0;
    char exe[1024];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return;
    exe[n] = 0;
    if (path_size > 0) copy_bounded(path, static_cast<size_t>(path_size), exe);
    const char* slash = strrchr(exe, '/');
    if (name_size > 0) copy_bounded(name, static_cast<size_t>(name_size), slash ? slash + 1 : exe);
}

char* BT_PersistentFGets(char* buf, unsigned size, FILE* stream) {
    if (size == 0) return nullptr;
    // A byte at a time: an interrupted fgets has consumed what it had read
    // without saying how much, so its retry would lose the line's start.
    size_t len = 0;
    while (len + 1 < size) {
        errno = 0;
        int c = getc(stream);
        if (c == EOF) {
            if (errno == EINTR && ferror(stream) && !feof(stream)) {
                clearerr(stream);
                continue;
            }
            break;
        }
        buf[len++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[len] = 0;
    return buf[0] ? buf : nullptr;
}

void crash_report_set_exit_status(int status) { g_exit_status = status; }

void crash_report_set_tool_dirs(const char* dirs) {
    copy_bounded(g_tool_dirs, sizeof(g_tool_dirs), dirs ? dirs : "");
}

void crash_report_set_time_limit(unsigned seconds) {
    g_time_limit_seconds = seconds < 1 ? 1 : seconds;
}

void crash_report_prepare() {
    // The first backtrace() loads the unwinder library, which allocates.
    void* frames[2];
    backtrace(frames, 2);
    tzset();
    find_program_layout();
}
