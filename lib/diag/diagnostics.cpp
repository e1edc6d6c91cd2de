#include "diagnostics.h"

#include "containment.h"
#include "crash_report.h"
#include "thread_parking.h"
#include "error_numbers.h"
#include "filesys.h"
#include "xml_text.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

bool diagnostics_initialized = false;
int flags = 0;
char stdout_log[1024];
char stdout_archive[1024];
char stderr_log[1024];
char stderr_archive[1024];
char nubra_dir[1024];
char nubra_install_dir[1024];
bool nubra_proxy_enabled = false;
char nubra_proxy[256];
char symstore[256];
FILE* stderr_file = nullptr;
FILE* stdout_file = nullptr;
double stderr_file_size = 0;
double stdout_file_size = 0;
double max_stderr_file_size = 2048 * 1024;
double max_stdout_file_size = 2048 * 1024;
std::atomic<bool> aborted_via_gui{false};
int signal_exit_code = NUBRA_SIGNAL_EXIT_CODE;

namespace {

void copy_bounded(char* dst, size_t dst_size, const char* src) {
    snprintf(dst, dst_size, "%s", src);
}

// Writes all of text to a file descriptor with plain system calls, so that
// it is usable inside a signal handler.
void write_fd(int fd, const char* text) {
    size_t len = strlen(text);
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
}

// Creates dir and, unlike a single nubra_mkdir, every missing parent: the
// per-user log directory lies several levels below a home directory that
// has none of them on a fresh Linux account.
void make_dir_with_parents(const char* dir) {
    char path[1024];
    copy_bounded(path, sizeof(path), dir);
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = 0;
        if (!is_dir(path)) nubra_mkdir(path);
        *p = '/';
    }
    if (!is_dir(path)) nubra_mkdir(path);
}

// Formats a path into a 1024-byte field; an overlong path is cut.
void format_path(char* dst, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void format_path(char* dst, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(dst, size, format, args);
    va_end(args);
}

void build_log_paths(const char* stdout_name, const char* stderr_name) {
    // Without HOME there is no per-user directory; the logs then stay in
    // the current directory rather than landing under the file-system root.
    const char* home = getenv("HOME");
    if ((flags & NUBRA_DIAG_PER_USER_DIR) && home != nullptr) {
        char user_dir[1024];
        format_path(user_dir, sizeof(user_dir), "%s/Library/Application Support/NUBRA", home);
        if (!is_dir(user_dir)) make_dir_with_parents(user_dir);
        format_path(stdout_log, sizeof(stdout_log), "%s/%s.txt", user_dir, stdout_name);
        format_path(stdout_archive, sizeof(stdout_archive), "%s/%s.old", user_dir, stdout_name);
        format_path(stderr_log, sizeof(stderr_log), "%s/%s.txt", user_dir, stderr_name);
        format_path(stderr_archive, sizeof(stderr_archive), "%s/%s.old", user_dir, stderr_name);
    } else {
        format_path(stdout_log, sizeof(stdout_log), "%s.txt", stdout_name);
        format_path(stdout_archive, sizeof(stdout_archive), "%s.old", stdout_name);
        format_path(stderr_log, sizeof(stderr_log), "%s.txt", stderr_name);
        format_path(stderr_archive, sizeof(stderr_archive), "%s.old", stderr_name);
    }
}

// Points stream at the log path, appending or truncating; records it in
// *kept. The log is opened first and put onto the stream's descriptor only
// when that worked: a failed reopen would have freed the descriptor, and
// the next file that this process or a task opens would become the stream.
// Without the log the old stream stays, or /dev/null when its descriptor
// was not open. False on failure.
bool redirect_stream(FILE* stream, const char* path, bool append, FILE** kept) {
    int target = fileno(stream);
    if (target < 0) return false;
    // Never blocking: a FIFO left under the log's name is no log; a link
    // there is replaced by a log of our own rather than written through.
    int fd = nubra_open_kept(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) {
        if (fcntl(target, F_GETFD) == -1) {
            int null_fd = open("/dev/null", O_WRONLY);
            if (null_fd >= 0 && null_fd != target) {
                dup2(null_fd, target);
                close(null_fd);
            }
        }
        return false;
    }
    fflush(stream);
    if (fd == target) {
        // The descriptor was free and the log took it: keep it across exec
        // like a standard stream.
        fcntl(target, F_SETFD, 0);
    } else {
        int r;
        while ((r = dup2(fd, target)) < 0 && errno == EINTR) {
        }
        close(fd);
        if (r < 0) return false;
    }
    clearerr(stream);
    *kept = stream;
    return true;
}

// Picks the data directory, symbol store and HTTP proxy out of
// ./init_data.xml, element by element, one line at a time. Only host and
// port of the proxy are kept: its credentials are never read.
void read_settings_from_init_data() {
    FILE* f = nubra_fopen_regular("init_data.xml", "r");
    if (f == nullptr) return;
    char line[256];
    char proxy_server[256] = "";
    int proxy_port = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (strstr(line, "</app_init_data>")) break;
        if (parse_str(line, "<nubra_dir>", nubra_dir, sizeof(nubra_dir))) continue;
        if (parse_str(line, "<symstore>", symstore, sizeof(symstore))) continue;
        if (strstr(line, "<use_http_proxy/>")) {
            nubra_proxy_enabled = true;
            continue;
        }
        if (parse_str(line, "<http_server_name>", proxy_server, sizeof(proxy_server))) continue;
        const char* port_tag = strstr(line, "<http_server_port>");
        if (port_tag) {
            errno = 0;
            long port = strtol(port_tag + strlen("<http_server_port>"), nullptr, 0);
            // One that does not fit an int is refused, not wrapped.
            bool fits = errno == 0 && port >= INT_MIN && port <= INT_MAX;
            proxy_port = fits ? static_cast<int>(port) : 0;
        }
    }
    fclose(f);
    if (nubra_proxy_enabled) {
        int n = snprintf(nubra_proxy, sizeof(nubra_proxy), "%s:%d", proxy_server, proxy_port);
        // An address too long for the buffer is cut, like every bounded text here.
        if (n < 0) nubra_proxy[0] = 0;
    }
}

int set_handler(int sig, nubra_signal_handler_t handler, bool keep_ignored) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) != 0) return -1;
    if (keep_ignored && action.sa_handler == SIG_IGN) return 0;
    action.sa_handler = handler;
    // A plain one-argument handler: the three-argument form must be off.
    action.sa_flags &= ~SA_SIGINFO;
    return sigaction(sig, &action, nullptr);
}

void crash_report_and_exit() {
    // No other thread may act on the job from here on (wait for its
    // processes, end them, end the process): they would take statuses,
    // kill the report's tools or exit in the middle of the report.
    park_other_threads();
    // First, so that a report that hangs or faults cannot leave the job's
    // tasks and daemons running under init.
    end_job_processes_now();
    PrintBacktrace();
    end_job_processes_now();  // a symbol tool the report gave up on
    write_fd(STDERR_FILENO, "\nExiting...\n");
    _exit(signal_exit_code);
}

}  // namespace

int nubra_init_diagnostics(int diag_flags) {
    return diagnostics_init(diag_flags | NUBRA_DIAG_APPLICATION, "stdout", "stderr");
}

int nubra_init_graphics_diagnostics(int diag_flags) {
    return diagnostics_init(diag_flags | NUBRA_DIAG_APPLICATION, "stdoutgfx", "stderrgfx");
}

int diagnostics_init(int diag_flags, const char* stdout_name, const char* stderr_name) {
    if (diagnostics_initialized) return ERR_INVALID_PARAMETER;
    diagnostics_initialized = true;
    flags = diag_flags;
    stdout_log[0] = stdout_archive[0] = stderr_log[0] = stderr_archive[0] = 0;
    nubra_dir[0] = nubra_install_dir[0] = nubra_proxy[0] = symstore[0] = 0;
    nubra_proxy_enabled = false;

    if ((flags & NUBRA_DIAG_REDIRECT_STDERR) && (flags & NUBRA_DIAG_REDIRECT_STDERR_OVERWRITE)) {
        return ERR_INVALID_PARAMETER;
    }
    if ((flags & NUBRA_DIAG_REDIRECT_STDOUT) && (flags & NUBRA_DIAG_REDIRECT_STDOUT_OVERWRITE)) {
        return ERR_INVALID_PARAMETER;
    }
    build_log_paths(stdout_name, stderr_name);

    if (flags & NUBRA_DIAG_ARCHIVE_STDERR) nubra_copy(stderr_log, stderr_archive);
    if (flags & NUBRA_DIAG_ARCHIVE_STDOUT) nubra_copy(stdout_log, stdout_archive);

    if (flags & NUBRA_DIAG_REDIRECT_STDERR) {
        stderr_file_size = 0;
        file_size(stderr_log, stderr_file_size);
        if (!redirect_stream(stderr, stderr_log, true, &stderr_file)) return ERR_FOPEN_FAILED;
        setbuf(stderr_file, nullptr);
    }
    if (flags & NUBRA_DIAG_REDIRECT_STDERR_OVERWRITE) {
        if (!redirect_stream(stderr, stderr_log, false, &stderr_file)) return ERR_FOPEN_FAILED;
        setbuf(stderr_file, nullptr);
    }
    if (flags & NUBRA_DIAG_REDIRECT_STDOUT) {
        stdout_file_size = 0;
        file_size(stdout_log, stdout_file_size);
        if (!redirect_stream(stdout, stdout_log, true, &stdout_file)) return ERR_FOPEN_FAILED;
    }
    if (flags & NUBRA_DIAG_REDIRECT_STDOUT_OVERWRITE) {
        if (!redirect_stream(stdout, stdout_log, false, &stdout_file)) return ERR_FOPEN_FAILED;
    }

    nubra_install_signal_handlers();
    if (flags & NUBRA_DIAG_APPLICATION) read_settings_from_init_data();
    return 0;
}

int nubra_finish_diag() { return diagnostics_finish(); }

int diagnostics_finish() {
    diagnostics_initialized = false;
    return 0;
}

bool diagnostics_is_initialized() { return diagnostics_initialized; }
int diagnostics_is_flag_set(int flag) { return flags & flag; }
char* diagnostics_get_nubra_dir() { return nubra_dir; }
char* diagnostics_get_nubra_install_dir() { return nubra_install_dir; }
char* diagnostics_get_symstore() { return symstore; }
bool diagnostics_is_proxy_enabled() { return nubra_proxy_enabled; }
char* diagnostics_get_proxy() { return nubra_proxy; }
bool diagnostics_is_aborted_via_gui() { return aborted_via_gui; }

int diagnostics_set_symstore(const char* text) {
    if (symstore[0] == 0) copy_bounded(symstore, sizeof(symstore), text);
    return 0;
}

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui = true;
    return 0;
}

int diagnostics_set_max_file_sizes(int stdout_max, int stderr_max) {
    if (stdout_max) max_stdout_file_size = stdout_max;
    if (stderr_max) max_stderr_file_size = stderr_max;
    return 0;
}

// The logs are truncated by pointing their streams at them afresh, never
// by closing a standard stream: a failure then keeps the old log instead of
// leaving the descriptor free. Flushing before the copy gives the archive
// the whole log.
int diagnostics_cycle_logs() {
    if ((flags & NUBRA_DIAG_REDIRECT_STDERR) && stderr_file_size > max_stderr_file_size) {
        if (stderr_file == nullptr) return ERR_FOPEN_FAILED;
        fflush(stderr_file);
        nubra_copy(stderr_log, stderr_archive);
        stderr_file_size = 0;
        if (!redirect_stream(stderr_file, stderr_log, false, &stderr_file)) return ERR_FOPEN_FAILED;
        setbuf(stderr_file, nullptr);
    }
    if ((flags & NUBRA_DIAG_REDIRECT_STDOUT) && stdout_file_size > max_stdout_file_size) {
        if (stdout_file == nullptr) return ERR_FOPEN_FAILED;
        fflush(stdout_file);
        stdout_file_size = 0;
        nubra_copy(stdout_log, stdout_archive);
        if (!redirect_stream(stdout_file, stdout_log, false, &stdout_file)) return ERR_FOPEN_FAILED;
    }
    return 0;
}

int diagnostics_thread_init() {
    nubra_install_signal_handlers();
    return 0;
}

int diagnostics_trace_to_debugger() { return 0; }

int nubra_install_signal_handlers() {
    crash_report_prepare();
    nubra_set_signal_handler(SIGILL, nubra_catch_signal);
    nubra_set_signal_handler(SIGABRT, nubra_catch_signal);
    nubra_set_signal_handler(SIGBUS, nubra_catch_signal);
    nubra_set_signal_handler(SIGSEGV, nubra_catch_signal);
    nubra_set_signal_handler(SIGSYS, nubra_catch_signal);
    nubra_set_signal_handler(SIGPIPE, nubra_catch_signal);
    return 0;
}

int nubra_set_signal_handler(int sig, nubra_signal_handler_t handler) {
    return set_handler(sig, handler, true);
}

int nubra_set_signal_handler_force(int sig, nubra_signal_handler_t handler) {
    return set_handler(sig, handler, false);
}

void nubra_catch_signal(int sig) {
    // A second thread that takes a fatal signal while the first reports
    // (both fault on a shrunk shared block) parks here.
    if (sig != SIGHUP && sig != SIGPIPE) claim_fatal_report();
    switch (sig) {
    case SIGHUP:
        write_fd(STDERR_FILENO, "SIGHUP: terminal line hangup\n");
        return;
    case SIGPIPE:
        write_fd(STDERR_FILENO, "SIGPIPE: write on a pipe with no reader\n");
        return;
    case SIGINT:
        write_fd(STDERR_FILENO, "SIGINT: interrupt program\n");
        break;
    case SIGILL:
        write_fd(STDERR_FILENO, "SIGILL: illegal instruction\n");
        break;
    case SIGABRT:
        write_fd(STDERR_FILENO, "SIGABRT: abort called\n");
        break;
    case SIGBUS:
        write_fd(STDERR_FILENO, "SIGBUS: bus error\n");
        break;
    case SIGSEGV:
        write_fd(STDERR_FILENO, "SIGSEGV: segmentation violation\n");
        break;
    case SIGSYS:
        write_fd(STDERR_FILENO, "SIGSYS: system call given invalid argument\n");
        break;
    default: {
        char text[64];
        snprintf(text, sizeof(text), "unknown signal %d\n", sig);
        write_fd(STDERR_FILENO, text);
        break;
    }
    }
    crash_report_and_exit();
}

void set_signal_exit_code(int code) {
    signal_exit_code = code;
    crash_report_set_exit_status(code);
}

void nubra_trace(const char* format, ...) {
    if (!(flags & (NUBRA_DIAG_TRACE_TO_STDERR | NUBRA_DIAG_TRACE_TO_STDOUT))) return;
    static char time_text[64];
    static char message[4096];
    time_t now = time(nullptr);
    struct tm tm;
    time_text[0] = 0;
    if (localtime_r(&now, &tm) != nullptr && asctime_r(&tm, time_text) != nullptr) {
        size_t n = strlen(time_text);
        while (n > 0 && (time_text[n - 1] == '\n' || time_text[n - 1] == '\r')) {
            time_text[--n] = 0;
        }
    }
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (flags & NUBRA_DIAG_TRACE_TO_STDERR) {
        int n = fprintf(stderr, "[%s] TRACE: %s\n", time_text, message);
        if (n > 0) stderr_file_size += n;
    }
    if (flags & NUBRA_DIAG_TRACE_TO_STDOUT) {
        int n = fprintf(stdout, "[%s] TRACE: %s\n", time_text, message);
        if (n > 0) stdout_file_size += n;
    }
}

void nubra_info(const char* format, ...) { (void)format; }
