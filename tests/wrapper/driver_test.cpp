// Pieces of the driver that need no task: the option scan, the trickle-up
// period (the test drives the run-time clock) and the weight arithmetic.
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver.h"
#include "isolation_job.h"
#include "job_file.h"
#include "slot_support.h"

namespace {

TEST(DriverOptionsTest, OptionTable) {
    struct {
        std::vector<std::string> args;
        int nthreads;
        int device;
        double trickle;
        bool logged;
    } cases[] = {
        {{}, 1, -1, 0, false},
        {{"--nthreads", "4"}, 4, -1, 0, false},
        {{"foo", "--device", "2", "bar", "--trickle", "3600"}, 1, 2, 3600, false},
        {{"--trickle", "-1.5"}, 1, -1, -1.5, false},
        {{"--nthreads", "abc"}, 0, -1, 0, false},   // atoi of text
        {{"--nthreads", "12abc"}, 12, -1, 0, false},
        {{"--nthreads", "--device"}, 0, -1, 0, false},  // the value is taken as it comes
        {{"--device", "3", "--nthreads"}, 1, 3, 0, true},  // last, without a value
    };
    for (const auto& c : cases) {
        nthreads = 1;
        gpu_device_num = -1;
        trickle_period = 0;
        std::vector<std::string> all{"nubra_wrapper"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        parse_wrapper_options((int)all.size(), argv.data());
        std::string log = testing::internal::GetCapturedStderr();
        std::string label = c.args.empty() ? "none" : c.args[0] + "...";
        EXPECT_EQ(nthreads, c.nthreads) << label;
        EXPECT_EQ(gpu_device_num, c.device) << label;
        EXPECT_DOUBLE_EQ(trickle_period, c.trickle) << label;
        EXPECT_EQ(log.find("has no value; ignored") != std::string::npos, c.logged) << label;
    }
}

// --isolate is the wrapper's only as a word of its own: the value of an
// option before it is no option, and the wrapper's word is never passed on
// to a task (what append_cmdline_args adds leaves it out).
TEST(DriverOptionsTest, IsolateOnlyAsTheWrappersOwnWord) {
    struct {
        std::vector<std::string> args;
        bool forced;
        std::string appended;
    } cases[] = {
        {{"--isolate"}, true, ""},
        {{"foo", "--isolate", "bar"}, true, " foo bar"},
        {{"--nthreads", "--isolate"}, false, " --nthreads --isolate"},
        {{"--trickle", "--isolate", "--isolate"}, true, " --trickle --isolate"},
        {{"--isolated", "x"}, false, " --isolated x"},
        {{"--nthreads", "2", "foo"}, false, " --nthreads 2 foo"},
    };
    for (const auto& c : cases) {
        job_isolation.forced = false;
        std::vector<std::string> all{"nubra_wrapper"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        parse_wrapper_options((int)all.size(), argv.data());
        std::string label = c.args[0] + "...";
        EXPECT_EQ(job_isolation.forced, c.forced) << label;
        EXPECT_EQ(appended_arguments((int)all.size(), argv.data()), c.appended) << label;
    }
    job_isolation.forced = false;
    nthreads = 1;
    trickle_period = 0;
}

TEST(DriverWeightTest, WeightShare) {
    EXPECT_DOUBLE_EQ(weight_share(1, 4), 0.25);
    EXPECT_DOUBLE_EQ(weight_share(0, 0), 0);  // all weights 0: no division
    EXPECT_DOUBLE_EQ(weight_share(2, 0), 0);
    // Weights 1, 1, 2: the third task at half its work gives 0.75.
    EXPECT_DOUBLE_EQ(weight_share(1 + 1, 4) + weight_share(2 * 0.5, 4), 0.75);
}

// Weights read from a job file may be anything a number parser takes.
TEST(DriverWeightTest, WeightsThatAreNotUsableCountAsZero) {
    const double inf = HUGE_VAL, nan = std::nan("");
    struct UsableCase {
        double weight, usable;
    };
    const UsableCase cases[] = {{2, 2}, {0, 0}, {-1, 0}, {nan, 0}, {inf, 0}, {-inf, 0}};
    for (const UsableCase& c : cases) EXPECT_EQ(c.usable, usable_weight(c.weight)) << c.weight;

    std::vector<TASK> tasks(3);
    tasks[0].weight = 1;
    tasks[1].weight = nan;
    tasks[2].weight = 3;
    EXPECT_EQ(4, total_weight_of(tasks));
    EXPECT_DOUBLE_EQ(0.25, weight_share(tasks[0].weight, 4));
    EXPECT_EQ(0, weight_share(tasks[1].weight * 0.5, 4));
    // A sum that overflows is no total: the zero-total rule applies.
    tasks[1].weight = 1e308;
    tasks[2].weight = 1e308;
    EXPECT_EQ(0, total_weight_of(tasks));
    EXPECT_EQ(0, weight_share(1, inf));
    EXPECT_EQ(0, weight_share(1, nan));
}

class TrickleTest : public ::testing::Test {
protected:
    slot_support::CWD_SLOT slot;
    void SetUp() override { ASSERT_TRUE(slot.entered()); }

    // Runs one check at the given run time; returns the message sent, or "".
    std::string check_at(double t) {
        runtime = t;
        unlink("trickle_up.xml");
        check_trickle_period();
        return slot.read("trickle_up.xml");
    }
};

TEST_F(TrickleTest, SentOncePerPeriodOfRunTime) {
    trickle_period = 3;
    EXPECT_EQ(check_at(0), "");
    EXPECT_EQ(check_at(2), "");
    std::string msg = check_at(3);
    EXPECT_NE(msg.find("<variety>cpu_time</variety>"), std::string::npos) << msg;
    EXPECT_NE(msg.find("<cpu_time>3.000000</cpu_time>"), std::string::npos) << msg;
    EXPECT_EQ(check_at(4), "");
    EXPECT_EQ(check_at(5), "");
    EXPECT_NE(check_at(6).find("<cpu_time>6.000000</cpu_time>"), std::string::npos);
    // A restarted run time far beyond the period sends at once.
    EXPECT_NE(check_at(100).find("<cpu_time>100.000000</cpu_time>"), std::string::npos);
}

TEST_F(TrickleTest, NegativePeriodSendsEveryTime) {
    // Run times beyond those of the test above: the time of the last
    // message lives for the whole process.
    trickle_period = -1;
    EXPECT_NE(check_at(200), "");
    EXPECT_NE(check_at(200), "");
    EXPECT_NE(check_at(201), "");
}

}  // namespace
