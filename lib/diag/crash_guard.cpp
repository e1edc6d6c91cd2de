// The crash report's guard: a one-shot timer on a signal of its own ends
// the process when the time limit is up, a fault inside the report ends it
// at once, and SIGPIPE from a tool that closed its pipe is ignored.
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <unistd.h>

#include "containment.h"
#include "crash_report_internal.h"

namespace crash_detail {

namespace {

void cut_short(int) {
    static const char kText[] = "\ncrash report cut short\n\nExiting...\n";
    write_all(STDERR_FILENO, kText, sizeof(kText) - 1);
    end_job_processes_now();  // the symbol tools the report started
    _exit(g_exit_status);
}

// The watchdog has a signal of its own: SIGALRM belongs to the runtime's
// interval timer, whose ticks keep coming while a report is written and must
// not be taken for the end of the time limit.
int watchdog_signal() { return SIGRTMIN + 4; }

int guarded_signal(int i) {
    return i < kGuardedCount - 1 ? kFaultSignals[i] : watchdog_signal();
}

}  // namespace

ReportGuard::ReportGuard() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = cut_short;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NODEFER;
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int i = 0; i < kGuardedCount; i++) {
        saved_ok_[i] = sigaction(guarded_signal(i), &action, &saved_[i]) == 0;
        sigaddset(&unblock, guarded_signal(i));
    }
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    pipe_saved_ok_ = sigaction(SIGPIPE, &ignore, &pipe_saved_) == 0;
    mask_saved_ok_ = pthread_sigmask(SIG_UNBLOCK, &unblock, &mask_saved_) == 0;
    // A one-shot timer that signals this thread when the limit is up.
    struct sigevent event;
    memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = watchdog_signal();
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    timer_ok_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
    if (timer_ok_) {
        struct itimerspec limit;
        memset(&limit, 0, sizeof(limit));
        limit.it_value.tv_sec = g_time_limit_seconds;
        if (timer_settime(timer_, 0, &limit, nullptr) != 0) {
            timer_delete(timer_);
            timer_ok_ = false;
        }
    }
}

ReportGuard::~ReportGuard() {
    if (timer_ok_) timer_delete(timer_);
    if (mask_saved_ok_) pthread_sigmask(SIG_SETMASK, &mask_saved_, nullptr);
    if (pipe_saved_ok_) sigaction(SIGPIPE, &pipe_saved_, nullptr);
    for (int i = 0; i < kGuardedCount; i++) {
        if (saved_ok_[i]) sigaction(guarded_signal(i), &saved_[i], nullptr);
    }
}

}  // namespace crash_detail
