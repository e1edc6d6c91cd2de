#include "signal_defaults.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace {

// The C library refuses to touch the signals it keeps for itself (thread
// cancellation and the like), but a parent that is no such program may
// have left them ignored, and ignored signals survive exec. The kernel's
// own call sets them: an all-zero action is the default action with no
// flags and an empty mask, whatever the layout of the kernel's structure.
void reset_with_kernel_call(int sig) {
    unsigned long zeroed[8];
    memset(zeroed, 0, sizeof zeroed);
    const unsigned long kernel_sigset_bytes = 8;  // 64 signals on every Linux port we build for
    syscall(SYS_rt_sigaction, sig, zeroed, nullptr, kernel_sigset_bytes);
}

}  // namespace

void reset_signal_defaults() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // SIGKILL and SIGSTOP refuse the change and are never ignored.
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if (sigaction(sig, &action, nullptr) != 0) reset_with_kernel_call(sig);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

pid_t fork_with_signals_held(pid_t (*fork_call)(void*), void* arg) {
    sigset_t all, old;
    sigfillset(&all);
    int r = pthread_sigmask(SIG_SETMASK, &all, &old);
    if (r != 0) {
        errno = r;
        return -1;
    }
    pid_t pid = fork_call(arg);
    if (pid != 0) {
        int fork_errno = errno;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        errno = fork_errno;
    }
    return pid;
}
