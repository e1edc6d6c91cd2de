// nubra_bench_floor: the bare cost of the wrapper's clock on this host: a
// thread that wakes every 0.1 s and a 0.1 s interval timer whose signal
// interrupts the main thread's one-second sleep, and nothing else. Measured
// beside the wrapper, it shows how much of the wrapper's CPU is the price
// of the wake-ups themselves.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace {

void on_alarm(int) {}

void* ticker(void*) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) {
        struct timespec ts = {0, 100000000};
        nanosleep(&ts, nullptr);
    }
    return nullptr;
}

}  // namespace

int main() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ticker, nullptr) != 0) {
        perror("nubra_bench_floor: pthread_create");
        return 1;
    }
    struct sigaction sa;
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval value = {{0, 100000}, {0, 100000}};
    setitimer(ITIMER_REAL, &value, nullptr);
    for (;;) {
        struct timespec ts = {1, 0};
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
}
