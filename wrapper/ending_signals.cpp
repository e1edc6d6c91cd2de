#include "ending_signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "filesys.h"
#include "log_lines.h"

namespace {

const int ENDING_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
const int SIGNAL_COUNT = sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0];

// Atomics, not volatile: the handler may run on any thread of the wrapper
// (the timer thread too) while the driver reads them on the main thread;
// lock-free atomics are safe in a handler.
std::atomic<int> caught{0};
std::atomic<int> at_once{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs a lock-free flag");

// The handler's line for each signal, made before any can arrive: a
// handler may not format text.
char at_once_lines[SIGNAL_COUNT][96];

// The log's prefix ("HH:MM:SS (pid):") for the handler's line: the pid part
// is made in advance and the local time from time() and the offset from
// UTC read in advance, since localtime may not be called in a handler.
char pid_part[32];
std::atomic<long> utc_offset{0};

void note_local_time_offset() {
    time_t now = time(nullptr);
    struct tm local;
    if (now != (time_t)-1 && localtime_r(&now, &local)) utc_offset.store(local.tm_gmtoff);
    snprintf(pid_part, sizeof pid_part, " (%d): ", (int)getpid());
}

// "HH:MM:SS" of now, local time, into out (9 bytes); only async-signal-safe calls.
void clock_text(char out[9]) {
    long day = 24L * 3600;
    long s = ((long)time(nullptr) + utc_offset.load()) % day;
    if (s < 0) s += day;
    long parts[3] = {s / 3600, s / 60 % 60, s % 60};
    for (int i = 0; i < 3; i++) {
        out[i * 3] = (char)('0' + parts[i] / 10);
        out[i * 3 + 1] = (char)('0' + parts[i] % 10);
        out[i * 3 + 2] = i < 2 ? ':' : '\0';
    }
}

[[noreturn]] void end_now(int sig) {
    for (int i = 0; i < SIGNAL_COUNT; i++) {
        if (ENDING_SIGNALS[i] != sig) continue;
        char clock[9];
        clock_text(clock);
        nubra_write_all(STDERR_FILENO, clock, 8);
        nubra_write_all(STDERR_FILENO, pid_part, strlen(pid_part));
        nubra_write_all(STDERR_FILENO, at_once_lines[i], strlen(at_once_lines[i]));
    }
    _exit(ending_signal_exit_status(sig));
}

void note_signal(int sig) {
    int none = 0;
    caught.compare_exchange_strong(none, sig);
    if (at_once.load()) end_now(caught.load());
}

}  // namespace

int ending_signal_exit_status(int sig) { return 128 + sig; }

int catch_ending_signals() {
    note_local_time_offset();
    int result = 0;
    for (int i = 0; i < SIGNAL_COUNT; i++) {
        int sig = ENDING_SIGNALS[i];
        const char* name = sigabbrev_np(sig);
        snprintf(at_once_lines[i], sizeof at_once_lines[i],
                 LOG_ENDED_BY_SIGNAL "%d (SIG%s) " LOG_BEFORE_JOB_STARTED "\n", sig,
                 name ? name : "?");
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0) {
            result = -1;
            continue;
        }
        if (old.sa_handler == SIG_IGN) continue;
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        // Blocking calls go on; the driver looks at the note every 0.1 s.
        action.sa_flags = SA_RESTART;
        if (sigaction(sig, &action, nullptr) != 0) result = -1;
    }
    return result;
}

int ending_signal() { return caught.load(); }

void end_at_once_on_signal(bool on) {
    if (on) note_local_time_offset();
    at_once.store(on ? 1 : 0);
    if (on && caught.load()) end_now(caught.load());
}
