// What the files of the crash report share (internal to them). All of it
// runs while the process is dying: nothing here allocates, takes a lock or
// uses stdio streams; every buffer is bounded by the size passed with it.
#ifndef NUBRA_CRASH_REPORT_INTERNAL_H
#define NUBRA_CRASH_REPORT_INTERNAL_H

#include <csignal>
#include <cstddef>
#include <ctime>
#include <sys/types.h>

struct utsname;

namespace crash_detail {

// ---- Settings, defined once in crash_report.cpp. ----

// Status the process ends with when the report is cut short.
extern volatile sig_atomic_t g_exit_status;
// Directories searched for the symbol tools, separated by ":".
extern char g_tool_dirs[1024];
// Seconds the whole report may take.
extern unsigned g_time_limit_seconds;

// ---- Output without the allocator or stdio locks (crash_output.cpp). ----

// Writes all of data to fd, resuming after signals; gives up silently on
// any other failure (there is nowhere left to report it).
void write_all(int fd, const char* data, size_t len);

// Writes text, or the formatted text cut to 2047 bytes, to standard error.
void out(const char* text);
void outf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Copies src into dst, cut to dst_size - 1 bytes and terminated; does
// nothing when dst_size is 0.
void copy_bounded(char* dst, size_t dst_size, const char* src);

// Appends src to the terminated text in dst, cut so that dst stays within
// dst_size bytes; does nothing when dst is already full.
void append_bounded(char* dst, size_t dst_size, const char* src);

// Reads up to size - 1 bytes of a small file into buf; false if it cannot
// be opened.
bool read_small_file(const char* path, char* buf, size_t size);

// Milliseconds of the monotonic clock.
long long now_ms();

// ---- Guard: time limit, faults inside the report, SIGPIPE (crash_guard.cpp). ----

const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
const int kGuardedCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]) + 1;

// While it lives, the process ends with the exit status if the report
// takes longer than the limit or faults; a tool that closes its pipe cannot
// raise SIGPIPE. Everything is put back on destruction. A signal action or
// timer that cannot be set is left as it was (the report then runs
// unguarded in that respect).
class ReportGuard {
public:
    ReportGuard();
    ~ReportGuard();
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

// ---- Symbol tools as child processes over pipes (crash_tools.cpp). ----

struct Tool {
    pid_t pid = -1;
    int to_tool = -1;    // its standard input
    int from_tool = -1;  // its standard output
    bool running() const { return pid > 0; }
};

// Finds name in the tool directories and puts its path in path; false if
// it is not there or the path would not fit in path_size.
bool find_tool(const char* name, char* path, size_t path_size);

// Starts argv[0] with its standard input and output on pipes and its
// standard error on /dev/null; false (tool left as it was) if the pipes or
// the child cannot be made.
bool start_tool(char* const argv[], Tool& tool);

// Sends one query line and reads one answer line (line break dropped, cut
// to answer_size - 1). A tool that fails, closes its pipe or does not
// answer in time is stopped and not asked again; the answer is then empty
// and false is returned.
bool ask_tool(Tool& tool, const char* query, char* answer, size_t answer_size);

// Closes the tool's pipes and waits for it to quit, killing it if it has
// not within about 200 ms. Safe on a tool that is not running.
void stop_tool(Tool& tool);

// ---- Backtrace of the calling thread (crash_backtrace.cpp). ----

// Looks up where the program lies in memory, once; done ahead of a crash
// so that the report need not take the loader's lock.
void find_program_layout();

// Writes the calling thread's frames, symbolised by the tools when they
// are found (addr2line needs exe_path; "" leaves the frames unlocated).
void print_backtrace(const char* exe_path);

// ---- Header lines (crash_system_version.cpp). ----

// Writes "System version: ..." from os-release and uts (may be null);
// writes nothing when no os-release file can be read.
void print_system_version(const struct utsname* uts);

// ---- Threads and images (crash_sections.cpp). ----

// Writes the threads of the process with their names and states.
void print_threads();

// Writes the executable files mapped into the process, one range each.
void print_images();

}  // namespace crash_detail

#endif
