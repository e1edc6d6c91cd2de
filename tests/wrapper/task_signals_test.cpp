// A task starts with every signal at its default action and nothing
// blocked, whatever the wrapper itself inherited from the program that
// started it.
#include <string>

#include <gtest/gtest.h>

#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;

namespace {

TEST(TaskSignalState, IgnoredAndBlockedSignalsOfTheWrapperDoNotReachTheTask) {
    SLOT slot;
    slot.script("t.sh", "grep -E '^Sig(Ign|Blk)' /proc/self/status > task_signals.txt");
    slot.write("job.xml", job(task("t.sh")));
    WRAPPER_RUN run;
    {
        test_support::InheritedSignals inherited;  // the wrapper's, from its parent
        run = start_wrapper(slot);
    }
    wait_wrapper(run, 60);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("task_signals.txt"), test_support::default_signal_lines());
}

}  // namespace
