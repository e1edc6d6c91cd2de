/*
 * Checks time-keeping and number helpers: a decaying average, a sleep that resumes after
 * interruptions, clock and CPU time readings, finiteness, unique insertion and normal random
 * numbers. The average and the sleep are table-driven. For the sleep, a fake clock passed as the
 * context pointer both records the requested pauses and moves its own time forward, so whole
 * sleeps are traced without waiting. One further sleep test uses the real clock with real signals.
 */
#include "util.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <stdexcept>
#include <vector>

#include "error_numbers.h"
#include "lib/scratch_dir.h"

namespace {

// ---- Decaying average ----

struct AverageCase {
    const char* name;
    double now, work_start, work, half_life, avg, avg_time;
    double expected_avg;
};

TEST(UpdateAverage, Table) {
    const double day = 86400;
    const double ln2 = 0.6931471805599453;
    // An avg_time of 0 means no average exists yet: 100 units over one elapsed day give 100 per
    // day. Later updates blend by age. After one half-life, 40 keeps half its weight and the new
    // rate of 50 per day gets the other half, giving 45. With no time passed, a rate would divide
    // by zero, so the limit adds ln2 * 10 to 4, about 10.93.
    const AverageCase cases[] = {
        {"first sample: work over elapsed days", 2 * day, day, 100, day, 0, 0, 100},
        {"nothing yet: unchanged", 5000, 1000, 0, day, 7, 0, 7},
        {"one half-life later: half decays, half is new rate", 3 * day, 0, 50, day, 40, 2 * day,
         40 * 0.5 + 0.5 * 50 / 1.0},
        {"no time passed: limit form", day, 0, 10, day, 4, day, 4 + ln2 * 10 * 86400 / day},
        {"clock went back: treated as no time", day, 0, 10, day, 4, 2 * day,
         4 + ln2 * 10 * 86400 / day},
    };
    for (const AverageCase& c : cases) {
        SCOPED_TRACE(c.name);
        double avg = c.avg, avg_time = c.avg_time;
        update_average(c.now, c.work_start, c.work, c.half_life, avg, avg_time);
        EXPECT_NEAR(c.expected_avg, avg, 1e-9);
        // The time stamp moves to now in each case, even when no work was done or the clock went
        // back.
        EXPECT_EQ(c.now, avg_time);
    }
}

// ---- Sleep arithmetic, driven by a fake clock ----

struct FakeClock {
    double now = 1000;
    std::vector<double> pauses;
    // The default of -1 lets a pause run its full length.
    double cut_to = -1;  // when >= 0, each pause is interrupted after this long
};

double fake_now(void* ctx) { return static_cast<FakeClock*>(ctx)->now; }

void fake_pause(double seconds, void* ctx) {
    FakeClock* c = static_cast<FakeClock*>(ctx);
    // A sleep that would never end is stopped here and reported.
    if (c->pauses.size() >= 1000) throw std::runtime_error("the sleep does not end");
    c->pauses.push_back(seconds);
    c->now += (c->cut_to >= 0 && c->cut_to < seconds) ? c->cut_to : seconds;
}

struct SleepCase {
    double seconds;
    double cut_to;
    std::vector<double> pauses;
};

TEST(NubraSleep, StepsMatchTheRule) {
    // The sleep aims for an end 0.01 s early. For 2.5 the end is 1002.49: a whole-second pause of
    // 2 comes first, then the 0.49 left. For 0.35 cut every 0.1 s, the end is 1000.34, so the
    // pauses shrink from 0.24 to 0.14 to 0.04, and the last one is too short to be cut.
    const SleepCase cases[] = {
        {2.5, -1, {2, 0.49}},
        // Not a positive finite number: back at once, without a pause.
        {0, -1, {}},
        {-3, -1, {}},
        {std::nan(""), -1, {}},
        {HUGE_VAL, -1, {}},
        {-HUGE_VAL, -1, {}},
        {0.25, -1, {0.25}},
        {1, -1, {1}},
        // Interrupted every 0.1 s: sleeps on for what is left.
        {0.35, 0.1, {0.35, 0.24, 0.14, 0.04}},
        {1.2, 0.5, {1, 0.69, 0.19}},
    };
    for (const SleepCase& c : cases) {
        SCOPED_TRACE(c.seconds);
        FakeClock clock;
        clock.cut_to = c.cut_to;
        try {
            nubra_sleep_driven(c.seconds, fake_now, fake_pause, &clock);
        } catch (const std::runtime_error& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        // Must stop here on a mismatch, because the loop below indexes both lists.
        ASSERT_EQ(c.pauses.size(), clock.pauses.size());
        for (size_t i = 0; i < c.pauses.size(); i++) {
            EXPECT_NEAR(c.pauses[i], clock.pauses[i], 1e-6) << "pause " << i;
        }
        // Cases without pauses never move the clock, and infinity or NaN would fail this bound.
        if (!c.pauses.empty()) {
            EXPECT_GE(clock.now, 1000 + c.seconds - 0.01 - 1e-9);
        }
    }
}

TEST(NubraSleep, StepRoundsFractionToMicroseconds) {
    // A second or more drops its fraction; below that, digits past the microsecond are cut, but a
    // positive value never falls below one microsecond.
    EXPECT_EQ(3, nubra_sleep_step(3.9));
    EXPECT_EQ(0, nubra_sleep_step(-1));
    EXPECT_EQ(0, nubra_sleep_step(std::nan("")));
    EXPECT_NEAR(0.123456, nubra_sleep_step(0.1234567), 1e-12);
    EXPECT_NEAR(0.000001, nubra_sleep_step(0.0000004), 1e-12);
}

// An empty handler, unlike SIG_IGN, makes the signal interrupt a blocking sleep; the default
// action would end the process.
void ignore_alarm(int) {}

// The wrapper's interval timer interrupts every 0.1 s; the sleep still
// lasts its whole time.
TEST(NubraSleep, ResumesAfterSignals) {
    struct sigaction sa = {};
    sa.sa_handler = ignore_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    // First fires after 20 ms and then every 20 ms, so the 0.3 s sleep is interrupted many times.
    struct itimerval tv = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &tv, nullptr);
    double start = dtime();
    nubra_sleep(0.3);
    double elapsed = dtime() - start;
    struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    EXPECT_GE(elapsed, 0.29);
}

// ---- Clock, CPU time, numbers ----

TEST(Clock, DayStartIsMidnightUtcOfToday) {
    double now = dtime();
    double day = dday();
    EXPECT_EQ(0, std::fmod(day, 86400));
    EXPECT_LE(day, now);
    EXPECT_GT(day, now - 86400);
}

TEST(CpuTime, OwnAndProcFiguresAgree) {
    double t0 = 0;
    ASSERT_EQ(0, nubra_calling_thread_cpu_time(t0));
    // Volatile keeps the compiler from dropping the loop, which must really use CPU time.
    volatile double x = 0;
    double t1 = t0;
    while (t1 - t0 < 0.3) {
        for (int i = 0; i < 100000; i++) x = x + std::sqrt(static_cast<double>(i));
        ASSERT_EQ(0, nubra_calling_thread_cpu_time(t1));
    }
    double proc = linux_cpu_time(getpid());
    // Both figures count from the start, not from t0. They are comparable because this test starts
    // no threads of its own.
    EXPECT_NEAR(t1, proc, 0.1);
    EXPECT_EQ(0, linux_cpu_time(-5));
}

TEST(Numbers, FinitenessAndPushUnique) {
    EXPECT_TRUE(nubra_is_finite(0));
    EXPECT_TRUE(nubra_is_finite(-1e300));
    EXPECT_FALSE(nubra_is_finite(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(nubra_is_finite(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(nubra_is_finite(std::nan("")));

    std::vector<std::string> v;
    push_unique("a", v);
    push_unique("b", v);
    push_unique("a", v);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), v);
}

TEST(Numbers, RandNormalIsStandardNormal) {
    srand(12345);
    const int n = 40000;
    double sum = 0, sum_sq = 0;
    for (int i = 0; i < n; i++) {
        double x = rand_normal();
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sum_sq += x * x;
    }
    double mean = sum / n;
    // With 40000 samples the mean's standard error is 0.005 and the variance's about 0.007, so
    // both limits leave at least six standard errors.
    EXPECT_NEAR(0, mean, 0.03);
    EXPECT_NEAR(1, sum_sq / n - mean * mean, 0.05);
}

}  // namespace
