// End to end: what double-forks out of a task reaches the wrapper, not the
// task, so the task's waits see only its own children; it is still counted
// with the task by the origin mark it bears, while a daemon's is not; and
// what a SIGKILLed instance left running is ended by the next instance of
// the same slot, never a process of another slot.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;
using test_support::contains;

namespace {

// The CPU time the log gives for application's end; -1 without the line.
double logged_cpu(const std::string& log, const std::string& application) {
    std::string key = application + " exited; CPU time ";
    size_t at = log.find(key);
    return at == std::string::npos ? -1 : atof(log.c_str() + at + key.size());
}

// A task program that waits for all its children, as a Python task looping
// on os.wait() until ECHILD does, after a shell left a background process.
TEST(TaskOrphans, WaitForAllChildrenReturnsAtOnce) {
    SLOT slot;
    slot.write("waiter.pl",
               "#!/usr/bin/perl\n"
               "my $t = time;\n"
               "system('sh', '-c', 'sleep 20 &');\n"
               "1 while wait() != -1;\n"
               "open(F, '>', 'waited.txt'); print F time - $t; close(F);\n",
               0755);
    slot.write("job.xml", job(task("waiter.pl")));
    double start = now_seconds();
    WRAPPER_RUN run = run_wrapper(slot, {}, 30);
    std::string log = wrapper_log(slot);
    EXPECT_EQ(run.exit_code(), 0) << log;
    ASSERT_TRUE(slot.exists("waited.txt")) << log;
    EXPECT_LE(atoi(slot.read("waited.txt").c_str()), 2) << log;
    // The background sleep was ended with the job, not waited for.
    EXPECT_LT(now_seconds() - start, 15) << log;
}

// A helper double-forked into a session of its own burns CPU while the task
// runs and ends before it: counted with the task. A daemon's helper burning
// at the same time is not. Both burn a set amount of CPU time, whatever the
// load.
TEST(TaskOrphans, DoubleForkedHelperCountsWithItsTaskOnly) {
    SLOT slot;
    // Burns user and system time together (the loop's own calls are system
    // time), as the wrapper counts a task's CPU.
    slot.write("burn.pl", "#!/usr/bin/perl\n1 while (times)[0] + (times)[1] < $ARGV[0];\n", 0755);
    slot.script("daemon.sh", "( setsid sh -c './burn.pl 3; touch daemon_burned' & )\nexec sleep 600");
    slot.script("t.sh",
                "( setsid sh -c './burn.pl 1.5; touch burned' & )\n"
                "n=0; while [ ! -e burned ] || [ ! -e daemon_burned ]; do\n"
                "  sleep 0.1; n=$((n+1)); [ $n -lt 600 ] || exit 1\n"
                "done\n"
                "sleep 0.5");
    slot.write("job.xml", job(task("daemon.sh", "<daemon/>") + task("t.sh")));
    WRAPPER_RUN run = run_wrapper(slot, {}, 90);
    std::string log = wrapper_log(slot);
    EXPECT_EQ(run.exit_code(), 0) << log;
    double cpu = logged_cpu(log, "t.sh");
    // 1.5 s of its helper's; with the daemon's helper it would be 4.5 s.
    EXPECT_GE(cpu, 1.4) << log;
    EXPECT_LT(cpu, 3.0) << log;
}

// The slot mark's value of dir: "DEV:INODE".
std::string slot_mark_of(const std::string& dir) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return "";
    return std::to_string((unsigned long long)st.st_dev) + ":" +
           std::to_string((unsigned long long)st.st_ino);
}

// A sleeper bearing another slot's mark, as a job of that slot would be.
pid_t start_marked_sleeper(const std::string& mark) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string entry = "NUBRA_SLOT_MARK=" + mark;
        char* envp[] = {&entry[0], nullptr};
        execle("/bin/sleep", "sleep", "600", (char*)nullptr, envp);
        _exit(127);
    }
    return pid;
}

TEST(TaskOrphans, RestartEndsWhatAKilledInstanceLeft) {
    SLOT slot, other;
    pid_t stranger = start_marked_sleeper(slot_mark_of(other.dir));
    ASSERT_GT(stranger, 0);
    // First start: a double-forked helper, then wait to be killed. Second
    // start: say whether the helper still runs.
    // Alive: its state read from /proc, and not a zombie (whoever reaps
    // orphans here may be slow to); a state that cannot be read, because
    // the process went meanwhile, is gone.
    slot.script("t.sh",
                "alive() {\n"
                "  s=$(sed 's/^.*) //' /proc/$1/stat 2>/dev/null | cut -c1)\n"
                "  [ -n \"$s\" ] && [ \"$s\" != Z ]\n"
                "}\n"
                "if [ -e helper.pid ]; then\n"
                "  if alive $(cat helper.pid); then echo alive; else echo gone; fi > seen.txt\n"
                "  exit 0\n"
                "fi\n"
                "( setsid sh -c 'echo $$ > helper.pid.tmp; mv helper.pid.tmp helper.pid;"
                " exec sleep 600' & )\n"
                "echo $$ > task.pid.tmp; mv task.pid.tmp task.pid\n"
                "exec sleep 600");
    slot.write("job.xml", job(task("t.sh")));
    WRAPPER_RUN first = start_wrapper(slot);
    ASSERT_TRUE(wait_for([&] { return slot.exists("helper.pid") && slot.exists("task.pid"); }, 20))
        << wrapper_log(slot);
    int helper = atoi(slot.read("helper.pid").c_str());
    int first_task = atoi(slot.read("task.pid").c_str());
    kill(first.pid, SIGKILL);
    wait_wrapper(first, 10);
    // The task itself ends with the wrapper (its parent-death signal); only
    // the helper is left.
    ASSERT_TRUE(wait_for([&] { return !process_alive(first_task); }, 10));
    ASSERT_TRUE(process_alive(helper));
    WRAPPER_RUN second = run_wrapper(slot, {}, 40);
    std::string log = wrapper_log(slot);
    EXPECT_EQ(second.exit_code(), 0) << log;
    EXPECT_EQ(slot.read("seen.txt"), "gone\n") << log;
    EXPECT_TRUE(contains(log, "ended 1 process left running by a previous instance of this slot"))
        << log;
    EXPECT_TRUE(process_alive(stranger)) << "a process of another slot was ended";
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
    if (process_alive(helper)) kill(helper, SIGKILL);
}

}  // namespace
