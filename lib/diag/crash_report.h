// Crash report written to standard error when the process dies of a fatal
// signal or is aborted: executable, library version, machine, system
// version, time, a symbolised backtrace of the calling thread, the threads
// of the process and the loaded images.
#ifndef NUBRA_CRASH_REPORT_H
#define NUBRA_CRASH_REPORT_H

#include <cstdio>

#define NUBRA_LIBRARY_VERSION "7.5.0"

// Writes the crash report to standard error (file descriptor 2) and
// returns; the caller then ends the process. The report is bounded in
// time: if it has not finished within the time limit, or faults itself, the
// process ends at once with the status set by crash_report_set_exit_status.
// Symbol tools (addr2line, c++filt) are used when present in the tool
// directories and dropped when they do not answer in time. While it runs it
// owns SIGALRM and the real-time interval timer; both are restored before
// it returns.
void PrintBacktrace();

// Fills name with the executable's short name and path with its full path
// (from /proc/self/exe), each cut to its size - 1. Both are left empty when
// the path cannot be read; sizes below 1 leave that buffer untouched.
void GetNameOfAndPathToThisProcess(char* name, int name_size, char* path, int path_size);

// Reads one line (up to a line feed, end of file, an error, or size - 1
// bytes) into buf, resuming reads interrupted by a signal. Returns buf when
// something was read, else null. size 0 returns null without touching buf.
char* BT_PersistentFGets(char* buf, unsigned size, FILE* stream);

// Exit status used when the report has to be cut short (default 193).
void crash_report_set_exit_status(int status);

// Directories searched for addr2line and c++filt, separated by ":"
// (default "/usr/bin:/bin"); cut to 1023 characters. Null or "" means no
// tools are used.
void crash_report_set_tool_dirs(const char* dirs);

// Seconds the whole report may take before the process is ended (default
// 30, at least 1).
void crash_report_set_time_limit(unsigned seconds);

// Loads what the report needs at crash time (the unwinder, time-zone data)
// so that the report itself need not allocate. Called when the signal
// handlers are installed; safe to call more than once.
void crash_report_prepare();

#endif
