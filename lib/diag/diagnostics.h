// Diagnostics: redirection of standard error and output into log files in
// the slot directory, log archives and cycling, trace lines, and the
// handlers for fatal signals (which name the signal, write a crash report
// and end the process with signal_exit_code).
#ifndef NUBRA_DIAGNOSTICS_H
#define NUBRA_DIAGNOSTICS_H

#include <atomic>
#include <cstdio>

// Flags of diagnostics_init. 0x1, 0x2 and 0x4 are stored but not acted on.
#define NUBRA_DIAG_DUMPCALLSTACKENABLED 0x0001
#define NUBRA_DIAG_HEAPCHECKENABLED 0x0002
#define NUBRA_DIAG_MEMORYLEAKCHECKENABLED 0x0004
#define NUBRA_DIAG_ARCHIVE_STDERR 0x0008
#define NUBRA_DIAG_ARCHIVE_STDOUT 0x0010
#define NUBRA_DIAG_REDIRECT_STDERR 0x0020
#define NUBRA_DIAG_REDIRECT_STDOUT 0x0040
#define NUBRA_DIAG_REDIRECT_STDERR_OVERWRITE 0x0080
#define NUBRA_DIAG_REDIRECT_STDOUT_OVERWRITE 0x0100
#define NUBRA_DIAG_TRACE_TO_STDERR 0x0200
#define NUBRA_DIAG_TRACE_TO_STDOUT 0x0400
#define NUBRA_DIAG_APPLICATION 0x1000
#define NUBRA_DIAG_PER_USER_DIR 0x2000
// What the runtime's start-up uses unless the application initialised
// diagnostics itself: stderr appended to stderr.txt, traces to stderr.
#define NUBRA_DIAG_DEFAULTS                                                                 \
    (NUBRA_DIAG_DUMPCALLSTACKENABLED | NUBRA_DIAG_HEAPCHECKENABLED |                        \
     NUBRA_DIAG_MEMORYLEAKCHECKENABLED | NUBRA_DIAG_REDIRECT_STDERR | NUBRA_DIAG_TRACE_TO_STDERR)

// Exit status after a fatal signal unless set_signal_exit_code changes it.
#define NUBRA_SIGNAL_EXIT_CODE 193

// ---- Process-wide state (plain globals; read by tests and the runtime) ----
extern bool diagnostics_initialized;
extern int flags;
extern char stdout_log[1024];
extern char stdout_archive[1024];
extern char stderr_log[1024];
extern char stderr_archive[1024];
extern char nubra_dir[1024];
extern char nubra_install_dir[1024];
extern bool nubra_proxy_enabled;
extern char nubra_proxy[256];
extern char symstore[256];
extern FILE* stderr_file;
extern FILE* stdout_file;
extern double stderr_file_size;
extern double stdout_file_size;
extern double max_stderr_file_size;
extern double max_stdout_file_size;
// Set by the timer thread, read by the main thread on the exit path.
extern std::atomic<bool> aborted_via_gui;
extern int signal_exit_code;

// diagnostics_init(flags | NUBRA_DIAG_APPLICATION, "stdout", "stderr").
int nubra_init_diagnostics(int flags);
// The same with the graphics logs "stdoutgfx" and "stderrgfx".
int nubra_init_graphics_diagnostics(int flags);

// Sets up diagnostics: builds the log paths ("<name>.txt", "<name>.old" in
// the current directory, or in $HOME/Library/Application Support/NUBRA with
// NUBRA_DIAG_PER_USER_DIR), archives and redirects the streams as the flags
// say, installs the fatal-signal handlers and, with NUBRA_DIAG_APPLICATION,
// reads nubra_dir, symstore and the HTTP proxy from ./init_data.xml.
// Returns 0; ERR_INVALID_PARAMETER when already initialised (nothing
// changed) or when append and overwrite are both asked for one stream
// (state reset, nothing redirected, no handlers); ERR_FOPEN_FAILED when a
// log cannot be reopened (later steps skipped).
int diagnostics_init(int flags, const char* stdout_name, const char* stderr_name);

// Mark diagnostics finished (a later diagnostics_init runs again in full).
// Nothing is closed. Return 0.
int nubra_finish_diag();
int diagnostics_finish();

// Readers of the state. diagnostics_is_flag_set returns flags & flag.
bool diagnostics_is_initialized();
int diagnostics_is_flag_set(int flag);
char* diagnostics_get_nubra_dir();
char* diagnostics_get_nubra_install_dir();
char* diagnostics_get_symstore();
bool diagnostics_is_proxy_enabled();
char* diagnostics_get_proxy();
bool diagnostics_is_aborted_via_gui();

// Sets symstore to text (cut to 255 characters) only if it is still empty.
// Returns 0.
int diagnostics_set_symstore(const char* text);
// Records that the job was aborted on the client's request. Returns 0.
int diagnostics_set_aborted_via_gui();
// Each argument that is not 0 replaces the cycling threshold of its stream.
// Returns 0.
int diagnostics_set_max_file_sizes(int stdout_max, int stderr_max);

// When an appended log has grown (by nubra_trace) past its threshold: close
// it, copy it to its archive, and reopen it truncated. Returns 0, or
// ERR_FOPEN_FAILED when the stream is missing or cannot be reopened.
int diagnostics_cycle_logs();

// Installs the fatal-signal handlers for the calling thread's use. Returns 0.
int diagnostics_thread_init();
// Does nothing; returns 0.
int diagnostics_trace_to_debugger();

// Installs nubra_catch_signal for SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS
// and SIGPIPE (signals that are ignored stay ignored). Returns 0.
int nubra_install_signal_handlers();

typedef void (*nubra_signal_handler_t)(int);
// Installs handler for sig keeping the current mask and flags, unless the
// signal is currently ignored. Returns sigaction's result (0 or -1).
int nubra_set_signal_handler(int sig, nubra_signal_handler_t handler);
// The same, also replacing an "ignore" disposition.
int nubra_set_signal_handler_force(int sig, nubra_signal_handler_t handler);

// The fatal-signal handler: names the signal on standard error; SIGHUP and
// SIGPIPE then return, every other signal gets a crash report, "Exiting..."
// and _exit(signal_exit_code).
void nubra_catch_signal(int sig);

// Exit status used after a fatal signal (also by the crash report's own
// time limit).
void set_signal_exit_code(int code);

// With NUBRA_DIAG_TRACE_TO_STDERR / _STDOUT, writes "[<asctime>] TRACE: msg"
// to that stream and counts it into the stream's log size. Message cut to
// 4095 bytes. Not for concurrent use (static buffers).
void nubra_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Informational hook for notes of the runtime; writes nothing.
void nubra_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
