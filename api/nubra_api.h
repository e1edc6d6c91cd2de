// Public interface of the NUBRA application runtime.
//
// An application calls one of the start-up functions once, early, from its
// main thread. Start-up takes the slot's lock file, reads init_data.xml,
// attaches the client's message block and starts the timer thread that
// watches the client. Without init data or shared memory the process runs
// standalone. Unless stated otherwise functions return 0 for success or a
// negative error code (error_numbers.h) and never throw.
#ifndef NUBRA_API_H
#define NUBRA_API_H

#include <string>

#include "init_data.h"

// The caller's choice of runtime behaviour (0 off, non-zero on).
struct NUBRA_OPTIONS {
    int reserved;            // not read by anything
    int is_job_main;         // take/release nubra_lockfile, write nubra_finish_called
    int watch_client;        // read heartbeats, watch for client death
    int read_control_msgs;   // read suspend/resume/quit/abort
    int timer_sends_status;  // timer thread sends the status message each second
    int act_on_requests;     // runtime suspends/exits itself; else only records
    int forked_worker;       // forked master/worker start (not offered, see nubra_init_parallel)
    int multi_process;       // descendants are suspended/resumed/killed with the process
};

// The fields of the client's requests, named once: X(type, name) for each.
// NUBRA_STATUS below, the runtime's shared copy the timer thread writes and
// the copy from one to the other are all made from this list.
#define NUBRA_STATUS_FIELDS(X) \
    X(int, client_lost)        \
    X(int, suspended)          \
    X(int, quit_requested)     \
    X(int, reread_app_info)    \
    X(int, abort_requested)    \
    X(double, wss)             \
    X(double, max_wss)         \
    X(int, net_suspended)

// The client's requests as recorded by the timer thread.
struct NUBRA_STATUS {
#define NUBRA_STATUS_FIELD(type, name) type name;
    NUBRA_STATUS_FIELDS(NUBRA_STATUS_FIELD)
#undef NUBRA_STATUS_FIELD
};

// Interface version of the runtime library: "API_VERSION_7.5.0".
extern const char* api_version;

// ---- Start-up and shutdown --------------------------------------------------

// Start-up with default options (all on except reserved, forked_worker,
// multi_process); as nubra_init_options, which initialises diagnostics
// (NUBRA_DIAG_DEFAULTS of diagnostics.h) first if needed.
int nubra_init();

// Start-up for a parallel application: like nubra_init but with
// forked_worker on in the record passed; that record's flag does not select
// the forked start, so this behaves as nubra_init_options.
int nubra_init_parallel();

// Full start-up: nubra_init_options_general, then the timer thread, the
// SIGALRM handler and a 0.1 s interval timer. Returns the first error; -1
// when the handler or interval timer cannot be installed. Standalone mode
// is not an error. A lock that stays busy after one 35 s retry ends the
// process through nubra_temporary_exit(600, "Waiting to acquire lock").
int nubra_init_options(NUBRA_OPTIONS* opt);

// Everything of start-up except the timer thread and the interval timer.
// Diagnostics that cannot be set up are logged and start-up goes on: the
// lock, the init data and the channel keep the job under the client's
// control. Start-up never returns without the lock when is_job_main is on.
int nubra_init_options_general(NUBRA_OPTIONS& opt);

// Creates the timer thread. Returns 0 or the thread-creation error number.
int start_timer_thread();

// (Re)reads init_data.xml into the runtime's record. -108 when the file is
// missing or unopenable, the parser's error when it is rejected. Start-up
// calls it before the timer thread runs; the timer thread reads the record,
// so later calls must not overlap a running timer thread.
int nubra_parse_init_data_file();

// Copy the runtime's init data into the caller's record; return 0.
int nubra_get_init_data(APP_INIT_DATA& out);
int nubra_get_init_data_p(APP_INIT_DATA* out);

// 1 in standalone mode (no client), else 0.
int nubra_is_standalone();

// Copies the recorded client requests into *s; returns 0.
int nubra_get_status(NUBRA_STATUS* s);

// Sets t to the job's CPU seconds as last computed; returns 0.
int nubra_wu_cpu_time(double& t);

// User plus system CPU seconds of this process.
double nubra_worker_thread_cpu_time();

// Records the network use reported by the application.
void nubra_network_usage(double sent, double received);

// Ends the job: waits 2 s for the timer thread's last status, writes the
// empty nubra_finish_called (is_job_main and status 0), exits with status.
[[noreturn]] void nubra_finish(int status);

// Releases the lock, kills descendants (multi_process), flushes streams and
// _exits with status. Used by the runtime's own exit paths.
[[noreturn]] void nubra_exit(int status);

// Writes nubra_temporary_exit (delay; reason if given; "notice" if given
// with a reason) and exits 0. Returns -108 only if the file cannot be
// created; otherwise does not return.
int nubra_temporary_exit(int delay, const char* reason = nullptr, bool is_notice = false);

// Fills buf (capacity size) with the log prefix "HH:MM:SS (pid):", cut to
// size-1 characters; returns buf.
char* nubra_msg_prefix(char* buf, int size);

// ---- Status reporting ----------------------------------------------------

// Sends the report form of the status message on the status channel.
// 0 when sent or in standalone mode, -103 when the channel is still full.
int nubra_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int nubra_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);

// Seconds the job has run unsuspended in this process (ticks x 0.1).
double nubra_elapsed_time();

// ---- Trickle, upload, network, graphics ----------------------------------

// Writes trickle_up.xml ("<variety>%s</variety>\n" then text) and lets the
// timer thread announce it. -108 when the file cannot be created, -103
// when the text is not fully written (no notice then).
int nubra_send_trickle_up(const char* variety, const char* text);

// 1 with the name of the first slot file whose name contains
// "trickle_down" in buf (cut to len-1), else 0.
int nubra_receive_trickle_down(char* buf, int len);

// Writes the empty request file "nubra_ufr_<name>" and lets the timer
// thread announce it. The resolver's error, or -108 when the file cannot be
// created; -178 when the name is longer than 255 characters.
int nubra_upload_file(const std::string& name);

// The client's status for an upload of name, or -161 if none arrived.
int nubra_upload_status(const std::string& name);

void nubra_need_network();
// 0 when the network is available, 1 while still waiting.
int nubra_network_poll();
void nubra_network_done();

// Record a graphics address for the timer thread to send (ignored standalone).
void nubra_web_graphics_url(const char* url);
void nubra_remote_desktop_addr(const char* addr);

// Function called once a second on the timer thread; null unregisters.
void nubra_register_timer_callback(void (*fn)());

// The application's fraction done (negative: not reported). Returns 0.
int nubra_fraction_done(double fraction);
double nubra_get_fraction_done();

// ---- Checkpoints and critical sections -----------------------------------

// Sets the minimum checkpoint period, raising the countdown to it. Returns 0.
int nubra_set_min_checkpoint_period(int seconds);

// 1 when the application may checkpoint now (it is then inside a critical
// section that nubra_checkpoint_completed ends), else 0.
int nubra_time_to_checkpoint();

// Records the checkpoint's CPU time, restarts the countdown and ends the
// critical section (which may end the process on a pending quit/abort).
int nubra_checkpoint_completed();

// Nesting count of sections in which suspend, quit and abort are held back.
// Ending the outermost section exits with 0 on a pending quit and 194 on a
// pending abort; with act_on_requests on, a pending suspend takes effect.
void nubra_begin_critical_section();
void nubra_end_critical_section();

#endif
