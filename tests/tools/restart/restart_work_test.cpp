// The work a disturbed run did, from its timeline, beside the reference's:
// a program that starts over at a restart reports its checkpoint's CPU time
// plus all its work again, and is warned about.
#include "restart_check.h"

#include "common_test_support.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

namespace {

using sim_test::event;
using sim_test::status_event;

TEST(RestartWork, UsedAndReportedFromEachStart) {
    SimResult r;
    // First start: 4 s of CPU, checkpoint at 3 s. Killed; the second start
    // resumes from 3 s and adds 2 s.
    r.timeline = {event(0, SimEventType::start), status_event(1, 1, 0, 0.1), status_event(5, 4, 3, 0.4),
                  event(6, SimEventType::start), status_event(7, 3.2, 3, 0.4), status_event(9, 5, 3, 1)};
    double used = 0, reported = 0;
    run_work(r, used, reported);
    EXPECT_NEAR(used, 4 + 2, 1e-9);
    EXPECT_NEAR(reported, 5, 1e-9);
    r.timeline.clear();
    run_work(r, used, reported);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(reported, 0);
}

TEST(RestartWork, FarMoreThanTheReferenceAfterARestartIsWarned) {
    struct Case {
        double reported, reference;
        int starts;
        bool warned;
    } cases[] = {
        {31.0, 19.7, 2, true},   // started over: checkpoint CPU plus all the work again
        {21.0, 19.7, 2, false},  // resumed: what was lost since the checkpoint only
        {31.0, 19.7, 1, false},  // no restart: nothing was redone
        {1.9, 0.5, 3, true},
        {1.5, 0.5, 3, false},    // within the second of slack
    };
    for (const Case& c : cases) {
        std::string w = redone_work_warning(c.reported, c.reference, 40, c.starts);
        EXPECT_EQ(!w.empty(), c.warned) << c.reported << " vs " << c.reference << ": " << w;
        if (c.warned) {
            EXPECT_TRUE(test_support::contains(w, "instead of resuming from its checkpoint")) << w;
        }
    }
}

}  // namespace
