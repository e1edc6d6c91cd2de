#include "signal_defaults.h"

#include <signal.h>

#include <cstring>

void reset_signal_defaults() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // SIGKILL, SIGSTOP and the C library's own signals refuse the change;
    // they are never ignored, so nothing is lost.
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
