// End to end: a task that reaches its time limit is ended with its whole
// process tree before the next task starts, and counts as a task that
// ended well (the checkpoint names the next task).
#include <string>

#include <gtest/gtest.h>

#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;
using test_support::contains;

namespace {

TEST(TaskTimeLimitTest, TaskTreeIsGoneBeforeTheNextTaskStarts) {
    SLOT slot;
    // The task starts a child of its own and waits for it forever. Only the
    // task process gets the terminate signal at first; the child outlives it
    // until the kill's ten one-second checks are over, so this test lasts
    // about fifteen seconds.
    slot.script("forever.sh",
                "sleep 1000 &\n"
                "echo $! > child.pid\n"
                "echo $$ > task.pid\n"
                "wait");
    // Alive: listed in /proc and not a zombie.
    slot.script("next.sh",
                "alive() {\n"
                "  [ -r /proc/$1/stat ] || return 1\n"
                "  s=$(sed 's/^.*) //' /proc/$1/stat | cut -c1)\n"
                "  [ \"$s\" != Z ]\n"
                "}\n"
                "for p in $(cat task.pid) $(cat child.pid); do\n"
                "  if alive $p; then echo alive >> tree.txt; else echo gone >> tree.txt; fi\n"
                "done\n"
                "cat wrapper_checkpoint.txt > checkpoint_seen.txt");
    slot.write("job.xml", "<job_desc>\n" + task("forever.sh", "<time_limit>2</time_limit>") +
                              task("next.sh") + "</job_desc>\n");
    WRAPPER_RUN run = run_wrapper(slot);
    std::string log = wrapper_log(slot);
    EXPECT_EQ(run.exit_code(), 0) << log;
    EXPECT_TRUE(contains(log, "task forever.sh reached time limit 2\n")) << log;
    EXPECT_EQ(slot.read("tree.txt"), "gone\ngone\n") << log;
    // The killed task was counted as done: the checkpoint written at its
    // end names the second task.
    EXPECT_EQ(slot.read("checkpoint_seen.txt").substr(0, 2), "1 ") << slot.read("checkpoint_seen.txt");
    EXPECT_FALSE(contains(log, "app exit status")) << log;
}

}  // namespace
