// The runtime's timer thread and the main thread's SIGALRM handler
// (internal to the runtime and its tests).
#ifndef NUBRA_TIMER_THREAD_H
#define NUBRA_TIMER_THREAD_H

#include <cstddef>

// Thread body: blocks SIGALRM, then runs timer_tick every 0.1 s until the
// process ends or exit_from_timer_thread ends the thread. arg is ignored.
void* timer_thread(void* arg);

// One pass of the timer loop without its 0.1 s sleep: counts the tick,
// reads the heartbeat, trickle-down and control channels, and on every
// tenth tick does the once-a-second work. Tests call it to drive the clock.
void timer_tick();

// SIGALRM handler of the main thread: carries out an exit decided by the
// timer thread; with act_on_requests on, holds the thread while suspended.
void worker_signal_handler(int signum);

// Takes one heartbeat message, if any, and records what it says.
void handle_heartbeat_msg();

// Handles one process-control message text (caller holds the mutex unless
// act_on_requests is off). May end the timer thread on quit/abort.
void handle_process_control_msg(const char* msg);

// True when the client is gone: by process id (checked every 100 ticks, or
// at once with look_now) when the init data gave one, else by the heartbeat
// deadline.
bool client_dead(bool look_now = false);

// Sends the timer form of the status message (nothing in standalone mode).
void update_app_progress(double cpu_time, double checkpoint_cpu_time);

// Asks the main thread to exit with status at its next SIGALRM and ends the
// calling thread.
[[noreturn]] void exit_from_timer_thread(int status);

// Builds the status message texts into buf (size bytes, cut to fit).
// Returns buf. The timer form scales the fraction into the init data's range.
char* format_timer_status(char* buf, size_t size, double cpu_time, double checkpoint_cpu_time);
char* format_report_status(char* buf, size_t size, double cpu_time, double checkpoint_cpu_time,
                           double fraction_done, int other_pid, double bytes_sent,
                           double bytes_received);

// Takes one trickle-down message, if any, and handles it (trickle-down
// notice, upload status scan).
void handle_trickle_down_msg();

// Scans the slot directory for "nubra_ufs_" status files and appends their
// results to the upload status list.
void handle_upload_file_status();

#endif
