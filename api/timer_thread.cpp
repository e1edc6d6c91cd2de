// The timer thread: reads the client's heartbeat and control messages every
// 0.1 s tick and once a second counts down the checkpoint timer, watches the
// client, and sends notices. Also the main thread's SIGALRM handler.
#include "timer_thread.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "crash_report.h"
#include "diagnostics.h"
#include "log_lines.h"
#include "proc_control.h"
#include "runtime_state.h"
#include "util.h"
#include "xml_text.h"

using namespace nubra_runtime;

namespace {

// The tick length and the ticks per second must agree, as 0.1 s times 10 is one second. The
// process check interval has to stay a multiple of ten, because client_dead is reached from the
// once-a-second step, where the tick count is 10, 20, 30 and so on.
const double TICK_SECONDS = 0.1;
const int TICKS_PER_SECOND = 10;
// The client's process is looked for every 10 seconds.
const int CLIENT_PID_CHECK_TICKS = 100;

// Reads the number right after tag in text into value when there is one
// that converts without error and is finite.
void parse_heartbeat_number(const char* text, const char* tag, std::atomic<double>& value) {
    const char* p = strstr(text, tag);
    if (!p) return;
    // strtod sets errno on a range error but does not clear it, so a stale value would reject a
    // good number. "1e999" is refused by errno, "inf" and "nan" by the finite test; either way the
    // old value stays.
    errno = 0;
    double x = strtod(p + strlen(tag), nullptr);
    if (errno == 0 && std::isfinite(x)) value = x;
}

void handle_control_channel() {
    char buf[MSG_CHANNEL_TEXT_SIZE];
    if (!app_client_shm->shm->control_request.get_msg(buf)) return;
    // Locked by hand, not with a guard: on quit or abort the handler unlocks the mutex itself and
    // ends the thread, so the unlock below is then not reached.
    mutex.lock();
    handle_process_control_msg(buf);
    mutex.unlock();
}

void check_client() {
    if (!options.watch_client) return;
    if (in_critical_section != 0) {
        // Deferred, not dropped: skipping it would leave a dead client
        // unnoticed until the next look, ten seconds on.
        if (aid.client_pid && interrupt_count % CLIENT_PID_CHECK_TICKS == 0) client_check_due = true;
        return;
    }
    // The exchange uses up a deferred look. If tick 300 fell inside a critical section and tick
    // 310 does not, the look is made at 310 instead of waiting for 400.
    if (!client_dead(client_check_due.exchange(false))) return;
    char prefix[256];
    fprintf(stderr, "%s timer handler: client dead, exiting\n", nubra_msg_prefix(prefix, sizeof(prefix)));
    // This call does not return, so client_lost is set only when the application handles requests
    // itself.
    if (options.act_on_requests) exit_from_timer_thread(0);
    nubra_status.client_lost = 1;
}

void send_status_from_timer() {
    // The CPU time from the init data is the base: with 500 s there and 20 s used by this process,
    // 520 s is reported.
    last_wu_cpu_time = initial_wu_cpu_time + nubra_worker_thread_cpu_time();
    update_app_progress(last_wu_cpu_time, last_checkpoint_cpu_time);
}

void send_trickle_notice() {
    bool trickle = have_new_trickle_up;
    bool upload = have_new_upload_file;
    if ((!trickle && !upload) || standalone || !attached()) return;
    char buf[MSG_CHANNEL_TEXT_SIZE] = "";
    if (trickle) strcat(buf, "<have_new_trickle_up/>\n");
    if (upload) strcat(buf, "<have_new_upload_file/>\n");
    // When the send fails both flags stay up, and the notice is tried again a second later.
    if (!app_client_shm->shm->trickle_up.send_msg(buf)) return;
    // Only what was announced is cleared, so a request raised meanwhile waits.
    if (trickle) have_new_trickle_up = false;
    if (upload) have_new_upload_file = false;
}

void send_graphics_address(std::atomic<bool>& pending, const char* format, const char* address) {
    MSG_CHANNEL& channel = app_client_shm->shm->graphics_info;
    // An unread message is not overwritten; the address stays pending until the channel is free.
    if (!pending || channel.has_msg()) return;
    char buf[MSG_CHANNEL_TEXT_SIZE];
    {
        std::lock_guard<std::mutex> lock(graphics_mutex);
        snprintf(buf, sizeof(buf), format, address);
    }
    channel.send_msg(buf);
    pending = false;
}

void once_a_second() {
    if (!ready_to_checkpoint) {
        // fetch_sub returns the old value, so the 1 is taken off again to get the new one. From
        // 300, the 300th call reaches 0 and raises the flag; the countdown then rests while the
        // flag is up.
        if (time_until_checkpoint.fetch_sub(1) - 1 <= 0) ready_to_checkpoint = true;
    }
    check_client();
    if (options.timer_sends_status && nubra_status.suspended == 0) send_status_from_timer();
    send_trickle_notice();
    // Loaded once, so the pointer tested is the pointer called. The callback runs on this thread,
    // and a slow one delays the following ticks.
    void (*callback)() = timer_callback;
    if (callback) callback();
    if (attached()) {
        send_graphics_address(send_web_graphics_url, "<web_graphics_url>%s</web_graphics_url>", web_graphics_url);
        send_graphics_address(send_remote_desktop_addr, "<remote_desktop_addr>%s</remote_desktop_addr>",
                              remote_desktop_addr);
    }
}

}  // namespace

void* timer_thread(void*) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    // If the handler ran here, it could wait for the end of a suspension that only this thread can
    // read from the control channel.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) {
        nubra_sleep(TICK_SECONDS);
        timer_tick();
    }
    return nullptr;
}

void timer_tick() {
    if (nubra_disable_timer_thread) return;
    if (finishing) {
        if (options.timer_sends_status) send_status_from_timer();
        // Raised after the last status has gone out; from then on each tick returns at once.
        nubra_disable_timer_thread = true;
        return;
    }
    int tick = interrupt_count.fetch_add(1) + 1;
    if (nubra_status.suspended == 0) running_interrupt_count.fetch_add(1);
    if (attached()) {
        // Heartbeats are read before the once-a-second check, so one that arrives in this tick
        // still moves the deadline in time.
        if (options.watch_client) handle_heartbeat_msg();
        if (handle_trickle_downs) handle_trickle_down_msg();
        if (options.read_control_msgs) handle_control_channel();
    }
    if (tick % TICKS_PER_SECOND) return;
    once_a_second();
}

void worker_signal_handler(int) {
    // Tested before act_on_requests, so a decided exit is carried out whatever that option says.
    if (worker_thread_exit_flag) nubra_exit(worker_thread_exit_status);
    if (!options.act_on_requests) return;
    // The hold also ends when the timer thread has decided on an exit (quit,
    // abort or client death while suspended): that thread has ended, so
    // nothing else would ever release the main thread.
    while (nubra_status.suspended && in_critical_section == 0 && !worker_thread_exit_flag) sleep(1);
    if (worker_thread_exit_flag) nubra_exit(worker_thread_exit_status);
}

void handle_heartbeat_msg() {
    if (!attached()) return;
    char buf[MSG_CHANNEL_TEXT_SIZE];
    if (!app_client_shm->shm->heartbeat.get_msg(buf)) return;
    // Reset first, so a message that does not mention network suspension counts as not suspended.
    nubra_status.net_suspended = 0;
    // A heartbeat at tick 1200 moves the deadline to 1500; without another, the check at tick 1510
    // finds the client gone.
    if (strstr(buf, "<heartbeat/>")) heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    parse_heartbeat_number(buf, "<wss>", nubra_status.wss);
    parse_heartbeat_number(buf, "<max_wss>", nubra_status.max_wss);
    bool net_suspended;
    if (parse_bool(buf, "suspend_network", net_suspended)) nubra_status.net_suspended = net_suspended ? 1 : 0;
}

void handle_process_control_msg(const char* msg) {
    bool act = options.act_on_requests != 0;
    if (strstr(msg, "<suspend/>")) {
        if (!act) {
            nubra_status.suspended = 1;
        } else if (in_critical_section > 0) {
            // Inside a critical section the request is only noted, so the main thread is not held
            // there.
            suspend_request = true;
        } else {
            nubra_status.suspended = 1;
            suspend_request = false;
            if (options.multi_process) suspend_or_resume_descendants(false);
        }
    }
    if (strstr(msg, "<resume/>")) {
        if (act) {
            if (nubra_status.suspended) {
                if (options.multi_process) suspend_or_resume_descendants(true);
            } else if (suspend_request) {
                // The suspension had not taken effect yet, so withdrawing the request is enough
                // and no descendants need resuming.
                suspend_request = false;
            }
        }
        nubra_status.suspended = 0;
    }
    if (nubra_status.quit_requested || strstr(msg, "<quit/>")) {
        // The flag stays set, so a quit that came during a critical section is carried out by the
        // next message handled outside one, whatever its text.
        nubra_status.quit_requested = 1;
        if (in_critical_section == 0 && act) {
            // The thread ends in the next call; a mutex still held would block the main thread for
            // good.
            mutex.unlock();
            exit_from_timer_thread(0);
        }
    }
    if (nubra_status.abort_requested || strstr(msg, "<abort/>")) {
        nubra_status.abort_requested = 1;
        if (in_critical_section == 0 && act) {
            diagnostics_set_aborted_via_gui();
            // A report cut short by its time limit still ends with the abort status.
            crash_report_set_exit_status(EXIT_STATUS_ABORTED);
            PrintBacktrace();
            mutex.unlock();
            exit_from_timer_thread(EXIT_STATUS_ABORTED);
        }
    }
    if (strstr(msg, "<reread_app_info/>")) nubra_status.reread_app_info = 1;
    if (strstr(msg, "<network_available/>")) have_network = true;
}

bool client_dead(bool look_now) {
    char prefix[256];
    if (aid.client_pid) {
        if (!look_now && interrupt_count % CLIENT_PID_CHECK_TICKS) return false;
        // Signal 0 only tests for existence. Other errors, such as EPERM for a process of another
        // user, still mean that the process exists.
        if (kill(aid.client_pid, 0) == -1 && errno == ESRCH) {
            fprintf(stderr, "%s " LOG_CLIENT_GONE " - exiting\n", nubra_msg_prefix(prefix, sizeof(prefix)));
            return true;
        }
        return false;
    }
    if (interrupt_count > heartbeat_giveup_count) {
        fprintf(stderr, "%s " LOG_NO_HEARTBEAT " - exiting\n", nubra_msg_prefix(prefix, sizeof(prefix)));
        return true;
    }
    return false;
}

void exit_from_timer_thread(int status) {
    // The status is stored before the flag, so a main thread that sees the flag reads the right
    // status.
    worker_thread_exit_status = status;
    worker_thread_exit_flag = true;
    pthread_exit(nullptr);
}

