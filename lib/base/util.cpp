#include "util.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

double dtime_monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double dday() {
    double now = dtime();
    return now - fmod(now, 86400);
}

double nubra_sleep_step(double seconds) {
    if (!(seconds > 0)) return 0;  // NaN too
    if (seconds >= 1) return floor(seconds);
    // The small addend keeps 0.14 s from becoming 139,999 us through the
    // binary representation of the fraction.
    long usec = static_cast<long>(seconds * 1000000 + 1e-3) % 1000000;
    // A zero-length pause with time still to go would spin without end on
    // a clock that stands still; a microsecond always moves on.
    if (usec == 0) usec = 1;
    return usec / 1e6;
}

void nubra_sleep_driven(double seconds, double (*clock)(void*),
                        void (*pause)(double, void*), void* ctx) {
    // NaN would never reach the end (every comparison with it is false).
    if (!(seconds > 0) || !std::isfinite(seconds)) return;
    double end = clock(ctx) + seconds - 0.01;
    for (;;) {
        pause(nubra_sleep_step(seconds), ctx);
        seconds = end - clock(ctx);
        if (seconds <= 0) break;
    }
}

namespace {

double real_clock(void*) { return dtime_monotonic(); }

// One pause; an interruption simply ends it early, the caller's loop
// sleeps on for what is left.
void real_pause(double seconds, void*) {
    // Within time_t's range; the caller's loop sleeps on for the rest.
    const double LONGEST_PAUSE = 1e9;
    if (seconds > LONGEST_PAUSE) seconds = LONGEST_PAUSE;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - ts.tv_sec) * 1e9);
    if (ts.tv_nsec < 0) ts.tv_nsec = 0;
    if (ts.tv_nsec > 999999999) ts.tv_nsec = 999999999;
    nanosleep(&ts, nullptr);
}

}  // namespace

void nubra_sleep(double seconds) {
    nubra_sleep_driven(seconds, real_clock, real_pause, nullptr);
}

int nubra_calling_thread_cpu_time(double& t) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return ERR_GETRUSAGE_FAILED;
    t = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6
        + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    return 0;
}

double linux_cpu_time(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char line[1024];
    char* got = fgets(line, sizeof(line), f);
    fclose(f);
    if (!got) return 0;
    // The command name in field 2 may hold blanks and parentheses: the
    // fields after it start behind the last ")".
    char* p = strrchr(line, ')');
    if (!p) return 0;
    unsigned long utime, stime;
    int n = sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                   &utime, &stime);
    if (n != 2) return 0;
    return (utime + stime) / 100.0;
}

void push_unique(std::string s, std::vector<std::string>& v) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time) {
    const double kLn2 = 0.6931471805599453;
    if (avg_time) {
        double diff = std::max(0.0, now - avg_time);
        double weight = exp(-diff * kLn2 / half_life);
        avg *= weight;
        if (1 - weight > 0.000001) {
            avg += (1 - weight) * work / (diff / 86400);
        } else {
            avg += kLn2 * work * 86400 / half_life;
        }
    } else if (work) {
        avg = work / ((now - work_start_time) / 86400);
    }
    avg_time = now;
}

bool nubra_is_finite(double x) { return std::isfinite(x); }

namespace {
bool normal_cached = false;
double normal_cache = 0;
}  // namespace

double rand_normal() {
    if (normal_cached) {
        normal_cached = false;
        return normal_cache;
    }
    double u1;
    // rand() can return 0, whose logarithm is infinite: draw again.
    do {
        u1 = rand() / 2147483647.0;
    } while (u1 <= 0);
    double u2 = rand() / 2147483647.0;
    double r = sqrt(-2 * log(u1));
    double theta = 6.2831852 * u2;
    normal_cache = r * sin(theta);
    normal_cached = true;
    return r * cos(theta);
}
