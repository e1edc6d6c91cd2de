#include "thread_parking.h"

#include "numeric_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<long> g_reporter{0};  // the reporting thread's id, 0 before
std::atomic<int> g_parked{0};     // threads parked so far

// Beside the crash report's watchdog (SIGRTMIN + 4).
int park_signal() { return SIGRTMIN + 5; }

long own_thread_id() { return syscall(SYS_gettid); }

[[noreturn]] void park_for_good() {
    sigset_t all;
    sigfillset(&all);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, nullptr, _NSIG / 8);
    g_parked.fetch_add(1);
    for (;;) pause();
}

void park_handler(int) { park_for_good(); }

// Sends the park signal to every thread of the process but the caller;
// how many were reached.
int signal_other_threads() {
    long self = own_thread_id();
    return for_each_numeric_entry(
        "/proc/self/task",
        [](long tid, void* reporter) {
            // A thread that has ended meanwhile is not waited for.
            return tid != *static_cast<long*>(reporter) && syscall(SYS_tgkill, getpid(), tid, park_signal()) == 0;
        },
        &self);
}

}  // namespace

void claim_fatal_report() {
    long self = own_thread_id();
    long none = 0;
    if (g_reporter.compare_exchange_strong(none, self) || none == self) return;
    park_for_good();
}

void park_other_threads() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = park_handler;
    sigfillset(&action.sa_mask);
    if (sigaction(park_signal(), &action, nullptr) != 0) return;
    int reached = signal_other_threads();
    const struct timespec pause = {0, 1000 * 1000};
    for (int waited = 0; g_parked.load() < reached && waited < 1000; waited++) {
        nanosleep(&pause, nullptr);
    }
}
