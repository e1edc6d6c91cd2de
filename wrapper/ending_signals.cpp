#include "ending_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "filesys.h"

namespace {

const int ENDING_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
const int SIGNAL_COUNT = sizeof ENDING_SIGNALS / sizeof ENDING_SIGNALS[0];

volatile sig_atomic_t caught = 0;
volatile sig_atomic_t at_once = 0;

// The handler's line for each signal, made before any can arrive: a
// handler may not format text.
char at_once_lines[SIGNAL_COUNT][96];

[[noreturn]] void end_now(int sig) {
    for (int i = 0; i < SIGNAL_COUNT; i++) {
        if (ENDING_SIGNALS[i] != sig) continue;
        nubra_write_all(STDERR_FILENO, at_once_lines[i], strlen(at_once_lines[i]));
    }
    _exit(ending_signal_exit_status(sig));
}

void note_signal(int sig) {
    if (!caught) caught = sig;
    if (at_once) end_now(caught);
}

}  // namespace

int ending_signal_exit_status(int sig) { return 128 + sig; }

int catch_ending_signals() {
    int result = 0;
    for (int i = 0; i < SIGNAL_COUNT; i++) {
        int sig = ENDING_SIGNALS[i];
        const char* name = sigabbrev_np(sig);
        snprintf(at_once_lines[i], sizeof at_once_lines[i],
                 "wrapper ended by signal %d (SIG%s) before the job started\n", sig,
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

int ending_signal() { return caught; }

void end_at_once_on_signal(bool on) {
    at_once = on ? 1 : 0;
    if (on && caught) end_now(caught);
}
