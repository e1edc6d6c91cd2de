// End to end: a task that reaches its time limit is ended with its whole
// process tree before the next task starts, and counts as a task that
// ended well (the checkpoint names the next task).
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "client_support.h"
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
    // Alive: its state read from /proc, and not a zombie; a state that
    // cannot be read, because the process went meanwhile, is gone.
    slot.script("next.sh",
                "alive() {\n"
                "  s=$(sed 's/^.*) //' /proc/$1/stat 2>/dev/null | cut -c1)\n"
                "  [ -n \"$s\" ] && [ \"$s\" != Z ]\n"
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

// The number after tag in a status message; -1 without it.
double status_field(const std::string& msg, const char* tag) {
    size_t at = msg.find(tag);
    return at == std::string::npos ? -1 : atof(msg.c_str() + at + strlen(tag));
}

// A task that checkpoints after some CPU and then spins until its time limit
// ends it: the CPU it used counts, and no figure the client sees or the
// checkpoint records falls below an earlier one.
TEST(TaskTimeLimitTest, KilledTaskKeepsItsCpuTimeInStatusAndCheckpoint) {
    SLOT slot;
    client_support::CLIENT client(slot.dir);
    ASSERT_NE(client.block, nullptr);
    // Some CPU time before the checkpoint: little, since a task at nice 19
    // on a busy host may get only a small share of its seconds. One process
    // burns, checkpoints and spins on, so that the sample taken at the
    // checkpoint holds what it burnt (the CPU of an ended process of the
    // tree is only counted once the task ends).
    slot.write("burn.pl",
               "#!/usr/bin/perl\n1 while (times)[0] < 0.05;\n"
               "open(my $f, '>', 'task_checkpoint') or die; print $f \"done\\n\"; close($f);\n"
               "1 while 1;\n",
               0755);
    slot.script("spin.sh", "exec ./burn.pl");
    slot.script("next.sh", "cat wrapper_checkpoint.txt > checkpoint_seen.txt");
    slot.write("job.xml",
               job(task("spin.sh",
                        "<time_limit>3</time_limit><checkpoint_filename>task_checkpoint"
                        "</checkpoint_filename>") +
                   task("next.sh")));
    WRAPPER_RUN run = start_wrapper(slot);
    double highest_cpu = 0, highest_checkpoint_cpu = 0;
    bool fell = false;
    std::string fall;
    test_support::wait_for(
        [&] {
            std::string msg = client.take_status();
            if (!msg.empty()) {
                double cpu = status_field(msg, "<current_cpu_time>");
                double checkpoint_cpu = status_field(msg, "<checkpoint_cpu_time>");
                if (cpu < highest_cpu || checkpoint_cpu < highest_checkpoint_cpu) {
                    fell = true;
                    fall = msg;
                }
                if (cpu > highest_cpu) highest_cpu = cpu;
                if (checkpoint_cpu > highest_checkpoint_cpu) highest_checkpoint_cpu = checkpoint_cpu;
            }
            return slot.exists("checkpoint_seen.txt");
        },
        30);
    wait_wrapper(run, 30);
    std::string log = wrapper_log(slot);
    EXPECT_EQ(run.exit_code(), 0) << log;
    EXPECT_TRUE(contains(log, "task spin.sh reached time limit 3\n")) << log;
    EXPECT_FALSE(fell) << fall;
    // The 0.05 s burnt before the checkpoint, give or take the clock tick by
    // which the kernel may split it between user and system time.
    EXPECT_GT(highest_checkpoint_cpu, 0.035) << log;
    // The checkpoint written after the killed task holds at least the CPU of
    // the one written at its own checkpoint.
    std::string seen = slot.read("checkpoint_seen.txt");
    ASSERT_EQ(seen.substr(0, 2), "1 ") << seen;
    EXPECT_GE(atof(seen.c_str() + 2), highest_checkpoint_cpu) << seen;
}

}  // namespace
