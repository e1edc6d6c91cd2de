// Clock, sleep, CPU time and small numeric helpers (whole-file reading is
// lib/fs/read_file.h).
#ifndef NUBRA_UTIL_H
#define NUBRA_UTIL_H

#include <cstddef>
#include <string>
#include <vector>

// Wall-clock seconds since the epoch, microsecond resolution.
double dtime();
// Seconds on the monotonic clock (its origin is arbitrary): what every wait
// and sleep measures, so a step of the wall clock neither stretches nor
// cuts it.
double dtime_monotonic();
// The start of the current day on the dtime scale: now - (now mod 86400).
double dday();

// Sleeps at least until seconds - 10 ms have passed, resuming after
// interruption by a signal. A duration that is not a positive finite
// number (0, negative, NaN, infinite) returns at once.
void nubra_sleep(double seconds);

// One pause of nubra_sleep for `seconds` still to go, in seconds: the whole
// seconds when seconds >= 1, otherwise the fraction in whole microseconds
// (at least one; 0 for seconds <= 0 and NaN).
double nubra_sleep_step(double seconds);

// nubra_sleep over a supplied clock and pause (so tests can drive time).
// clock returns the current time; pause sleeps the given seconds (it may
// return early). ctx is passed through.
void nubra_sleep_driven(double seconds, double (*clock)(void* ctx),
                        void (*pause)(double seconds, void* ctx), void* ctx);

// t = user + system CPU seconds of the calling process. 0, or
// ERR_GETRUSAGE_FAILED.
int nubra_calling_thread_cpu_time(double& t);

// (utime + stime) / 100 from "/proc/<pid>/stat"; 0 when the file cannot be
// opened or read.
double linux_cpu_time(int pid);

// Appends s unless v already holds an equal string.
void push_unique(std::string s, std::vector<std::string>& v);

// Exponentially decaying average of work per day (86400 s) with the given
// half-life (seconds); avg_time becomes now.
void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time);

// x is neither infinite nor NaN.
bool nubra_is_finite(double x);

// A standard normal random number (Box-Muller over rand(), second value
// cached). Call from one thread.
double rand_normal();

#endif
