// End to end: build/bin/nubra_wrapper run standalone in a private slot.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;
using test_support::contains;

namespace {

// -108 and -112 as the parent sees them.
const int FOPEN_FAILED_STATUS = -108 & 0xff;
// An exit status keeps just the low eight bits of the value: -112 arrives as 0x90 (144), and -108
// above as 0x94 (148).
const int XML_FAULT_STATUS = -112 & 0xff;

// The slot is left empty. Two log lines are expected, one from the failed open and one from the
// parse that reports the same -108.
TEST(WrapperStartTest, NoJobFile) {
    SLOT slot;
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), FOPEN_FAILED_STATUS);
    EXPECT_TRUE(contains(wrapper_log(slot), "can't open job file")) << wrapper_log(slot);
    EXPECT_TRUE(contains(wrapper_log(slot), "can't parse job file: -108"));
}

TEST(WrapperStartTest, JobFileEndingInsideTask) {
    SLOT slot;
    slot.script("t.sh", "echo ran > ran.txt");
    // Written without job(), because the text has to stop before the closing tags of the task and
    // the job. The script does exist, so an absent ran.txt shows that a half-read task is not
    // started.
    slot.write("job.xml", "<job_desc><task><application>t.sh</application>");
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), XML_FAULT_STATUS);
    EXPECT_FALSE(slot.exists("ran.txt"));
}

TEST(WrapperStartTest, OptionWithoutValueIsIgnored) {
    SLOT slot;
    slot.script("t.sh", "echo \"$@\" > args.txt");
    // The option's value is missing, so the macro has to fall back to 1. The script echoes its
    // arguments, which makes that 1 the whole of args.txt.
    slot.write("job.xml", job(task("t.sh", "<command_line>$NTHREADS</command_line>")));
    WRAPPER_RUN run = run_wrapper(slot, {"--nthreads"});
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("args.txt"), "1\n");
    EXPECT_TRUE(contains(wrapper_log(slot), "option --nthreads has no value; ignored"));
}

TEST(WrapperTaskTest, TwoTasksRunInOrder) {
    SLOT slot;
    // Both scripts append, so order.txt shows the order and would also show a task run twice.
    slot.script("one.sh", "echo one >> order.txt");
    slot.script("two.sh", "echo two >> order.txt");
    slot.write("job.xml", job(task("one.sh") + task("two.sh")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("order.txt"), "one\ntwo\n");
    EXPECT_TRUE(slot.exists("nubra_finish_called"));
    // The checkpoint starts with the number of finished tasks, which is also the zero-based index
    // of the next one: 2 after both have run. The space in the comparison keeps a longer number
    // such as 20 from matching.
    EXPECT_EQ(slot.read("wrapper_checkpoint.txt").substr(0, 2), "2 ");
    EXPECT_TRUE(contains(wrapper_log(slot), "wrapper (7.5.26011): starting"));
}

TEST(WrapperTaskTest, FailingTaskEndsTheJob) {
    SLOT slot;
    slot.script("fail.sh", "exit 1");
    slot.script("next.sh", "echo ran > next.txt");
    slot.write("job.xml", job(task("fail.sh") + task("next.sh")));
    WRAPPER_RUN run = run_wrapper(slot);
    // The job ends with 195 whatever the task's own exit status was. The log holds the raw wait
    // status instead, where an exit status sits eight bits up: 1 becomes 0x100.
    EXPECT_EQ(run.exit_code(), 195);
    EXPECT_TRUE(contains(wrapper_log(slot), "app exit status: 0x100")) << wrapper_log(slot);
    EXPECT_FALSE(slot.exists("next.txt"));
    EXPECT_FALSE(slot.exists("nubra_finish_called"));
}

TEST(WrapperTaskTest, MissingApplication) {
    SLOT slot;
    slot.write("job.xml", job(task("nosuch_program")));
    WRAPPER_RUN run = run_wrapper(slot);
    // A program that is not found gives 1, unlike the 195 of a task that was started and then
    // failed.
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_TRUE(contains(wrapper_log(slot), "application nosuch_program missing"))
        << wrapper_log(slot);
}

TEST(WrapperTaskTest, ArgumentsReachTheProgram) {
    // The first row splits into four arguments: both kinds of quotes group words, are themselves
    // removed, and keep the two spaces inside 'c  d'. In the second, the wrapper's own arguments
    // follow those of the job file, including the option the wrapper also reads.
    struct {
        const char* name;
        std::string extra;
        std::vector<std::string> wrapper_args;
        std::string expected;  // one argument per line
    } cases[] = {
        {"quoted piece", "<command_line>-v \"a b\" 'c  d' e</command_line>", {}, "-v\na b\nc  d\ne\n"},
        {"appended wrapper args",
         "<command_line>-v</command_line><append_cmdline_args/>",
         {"--nthreads", "2", "foo"},
         "-v\n--nthreads\n2\nfoo\n"},
        {"nthreads macro", "<command_line>-n $NTHREADS</command_line>", {"--nthreads", "4"},
         "-n\n4\n"},
        {"none", "", {}, ""},
    };
    for (const auto& c : cases) {
        SLOT slot;
        // One line for each argument makes the boundaries visible; a plain echo would print "a b"
        // the same way whether it was one argument or two.
        slot.script("args.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt");
        slot.write("job.xml", job(task("args.sh", c.extra)));
        WRAPPER_RUN run = run_wrapper(slot, c.wrapper_args);
        EXPECT_EQ(run.exit_code(), 0) << c.name << wrapper_log(slot);
        EXPECT_EQ(slot.read("args.txt"), c.expected) << c.name;
    }
}

// The job file is read after an early read of init_data.xml, so that the
// macros see the project directory and GPU device the client gave.
TEST(WrapperTaskTest, MacrosAndProjectDirSeeTheInitData) {
    // The rows rank the sources of the device number: 2 from the init data wins over --device 5,
    // the option counts when the init data names no device, and with neither the macro's text
    // reaches the program unchanged.
    struct {
        const char* name;
        const char* init_extra;  // null: no init_data.xml
        std::vector<std::string> wrapper_args;
        std::string expected_tail;  // after the project directory line
    } cases[] = {
        {"device from init data", "<gpu_device_num>2</gpu_device_num>", {"--device", "5"}, "2\n"},
        {"device from option", "", {"--device", "5"}, "5\n"},
        {"no device", "", {}, "$GPU_DEVICE_NUM\n"},
    };
    for (const auto& c : cases) {
        SLOT slot;
        // Made first, because app.sh is placed in this directory.
        ASSERT_EQ(mkdir(slot.path("proj").c_str(), 0755), 0);
        slot.script("proj/app.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt");
        slot.write("init_data.xml", "<app_init_data>\n<project_dir>" + slot.path("proj") +
                                        "</project_dir>\n" + c.init_extra + "\n</app_init_data>\n");
        // The x before the macro is dropped when the program path is made.
        slot.write("job.xml",
                   job(task("x$PROJECT_DIR/app.sh",
                            "<command_line>$PROJECT_DIR $GPU_DEVICE_NUM</command_line>")));
        WRAPPER_RUN run = run_wrapper(slot, c.wrapper_args);
        EXPECT_EQ(run.exit_code(), 0) << c.name << wrapper_log(slot);
        // The project directory lies inside this case's own slot, so its line is built here and
        // the table holds just what follows it.
        EXPECT_EQ(slot.read("args.txt"), slot.path("proj") + "\n" + c.expected_tail) << c.name;
    }
}

TEST(WrapperTaskTest, TooManyArgumentsAreRefused) {
    SLOT slot;
    std::string many;
    // One argument more than the 254 that the log line gives as the limit.
    for (int i = 0; i < 255; i++) many += "x ";
    slot.script("args.sh", "echo ran > ran.txt");
    slot.write("job.xml", job(task("args.sh", "<command_line>" + many + "</command_line>")));
    WRAPPER_RUN run = run_wrapper(slot);
    // The status of a faulty job file, as for any command line that does
    // not fit.
    EXPECT_EQ(run.exit_code(), (-112) & 0xff);
    EXPECT_TRUE(contains(wrapper_log(slot), "has 255 arguments, more than 254"))
        << wrapper_log(slot);
    // The list is refused as a whole, not cut to 254 arguments and run.
    EXPECT_FALSE(slot.exists("ran.txt"));
}

TEST(WrapperTaskTest, OverlongApplicationNameIsRefused) {
    SLOT slot;
    // No file is written for this name, since common Linux file systems allow at most 255 bytes in
    // one. A missing program also exits with 1, so the log line is what tells the two cases apart.
    slot.write("job.xml", job(task(std::string(300, 'a'))));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_TRUE(contains(wrapper_log(slot), "application name longer than 255"));
}

// The job's entries and the wrapper's two marks (the slot's, by device and
// inode, and the task's origin), nothing of the wrapper's own environment.
TEST(WrapperTaskTest, SetenvGivesExactlyThatEnvironment) {
    SLOT slot;
    struct stat st;
    ASSERT_EQ(stat(slot.dir.c_str(), &st), 0);
    // Device and inode in decimal with a colon between, for example 2049:131. The casts give
    // std::to_string one definite overload whatever types the platform uses for these fields.
    std::string slot_mark = std::to_string((unsigned long long)st.st_dev) + ":" +
                            std::to_string((unsigned long long)st.st_ino);
    // A value the wrapper inherits and must not pass on. It has to be set before the wrapper
    // starts and is removed right after the run, so that later tests in this process do not
    // inherit it.
    setenv("NUBRA_ORIGIN_MARK", "inherited", 1);
    slot.write("job.xml",
               job(task("/usr/bin/env", "<setenv>FOO=bar</setenv>"
                                        "<stdout_filename>env.txt</stdout_filename>")));
    WRAPPER_RUN run = run_wrapper(slot);
    unsetenv("NUBRA_ORIGIN_MARK");
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    // The whole output is compared, so one extra inherited variable fails the test. The order
    // counts too: the job's entries come first, then the two marks.
    EXPECT_EQ(slot.read("env.txt"),
              "FOO=bar\nNUBRA_SLOT_MARK=" + slot_mark + "\nNUBRA_ORIGIN_MARK=task 1\n");
}

// Without setenv the wrapper's environment is inherited, its marks replaced
// by the job's own: the daemon and the task each bear their origin.
TEST(WrapperTaskTest, InheritedEnvironmentBearsTheJobsMarks) {
    SLOT slot;
    setenv("NUBRA_ORIGIN_MARK", "inherited", 1);
    // The file appears whole: written aside, then renamed into place.
    slot.script("show.sh",
                "env | grep '^NUBRA_ORIGIN_MARK=' > \"$1.part\"; mv \"$1.part\" \"$1\"; exec sleep 600");
    // The same script serves as daemon and as task; its argument names the file to write, so the
    // two marks can be told apart.
    slot.write("job.xml", job(task("show.sh", "<daemon/><command_line>daemon.txt</command_line>") +
                              task("show.sh", "<command_line>wait.txt</command_line>")));
    // Started without waiting, because the task sleeps for 600 seconds and the job has to be ended
    // from here. The wrapper has its copy of the environment by the time the call returns, so the
    // variable can be unset next.
    WRAPPER_RUN run = start_wrapper(slot);
    unsetenv("NUBRA_ORIGIN_MARK");
    // Both wait; a SIGTERM to the wrapper ends the job.
    ASSERT_TRUE(wait_for([&] { return slot.exists("wait.txt") && slot.exists("daemon.txt"); }, 20))
        << wrapper_log(slot);
    kill(run.pid, SIGTERM);
    wait_wrapper(run, 30);
    // Comparing the whole file also rules out a second entry: grep would print the inherited mark
    // as well if it had been left beside the new one.
    EXPECT_EQ(slot.read("daemon.txt"), "NUBRA_ORIGIN_MARK=daemon 1\n");
    EXPECT_EQ(slot.read("wait.txt"), "NUBRA_ORIGIN_MARK=task 1\n");
}

TEST(WrapperTaskTest, WithoutSetenvTheEnvironmentIsInherited) {
    SLOT slot;
    setenv("NUBRA_TEST_INHERITED", "yes", 1);
    slot.write("job.xml",
               job(task("/usr/bin/env", "<stdout_filename>env.txt</stdout_filename>")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    // A substring is enough here, since the rest of the inherited environment depends on the host.
    EXPECT_TRUE(contains(slot.read("env.txt"), "NUBRA_TEST_INHERITED=yes\n"));
}

TEST(WrapperTaskTest, MissingExecDirFailsTheJob) {
    SLOT slot;
    slot.script("t.sh", "true");
    slot.write("job.xml", job(task("t.sh", "<exec_dir>no_such_dir</exec_dir>")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 195);
    // Kept in a named string because the match results below hold iterators into it; a temporary
    // would be gone before they are read.
    std::string log = wrapper_log(slot);
    EXPECT_TRUE(contains(log, "chdir() to no_such_dir failed")) << log;
    EXPECT_TRUE(contains(log, "app exit status: 0x100")) << log;
    // The line is the new process's own: its id, not the wrapper's, and a
    // local time of day in the prefix's form.
    std::smatch m;
    // The groups are hours, minutes, seconds and process id, in that order; the checks below use
    // them by number.
    ASSERT_TRUE(std::regex_search(log, m, std::regex("(\\d\\d):(\\d\\d):(\\d\\d) \\((\\d+)\\): chdir\\(\\) to no_such_dir failed\n")))
        << log;
    EXPECT_NE(std::stoi(m[4].str()), run.pid) << log;
    EXPECT_LT(std::stoi(m[1].str()), 24);
    EXPECT_LT(std::stoi(m[2].str()), 60);
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    int said = std::stoi(m[1].str()) * 3600 + std::stoi(m[2].str()) * 60 + std::stoi(m[3].str());
    int at = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // Adding a day before the remainder handles midnight: said 23:59:59 (86399) and read at
    // 00:00:01 (1) gives 2. A logged time later than the clock comes out close to 86400 and fails.
    int apart = (at - said + 86400) % 86400;
    EXPECT_LT(apart, 120) << log;
}

TEST(WrapperTaskTest, ExecDirIsTheWorkingDirectory) {
    SLOT slot;
    ASSERT_EQ(mkdir(slot.path("work").c_str(), 0755), 0);
    // The program path is resolved in the slot; exec_dir then holds the
    // relative path's target, so use an absolute one.
    slot.script("pwd.sh", "pwd > where.txt");
    slot.write("job.xml", job(task(slot.path("pwd.sh"), "<exec_dir>work</exec_dir>")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    // The script writes to a relative name, so the place where the file appears shows the working
    // directory.
    EXPECT_TRUE(slot.exists("work/where.txt"));
}

TEST(WrapperTaskTest, TimeLimitKillsTheTaskAndTheJobGoesOn) {
    SLOT slot;
    // With exec the sleep takes over the shell's process, so the process that is killed is the one
    // that sleeps.
    slot.script("forever.sh", "exec sleep 1000");
    slot.script("next.sh", "echo ran > next.txt");
    slot.write("job.xml",
               job(task("forever.sh", "<time_limit>2</time_limit>") + task("next.sh")));
    WRAPPER_RUN run = run_wrapper(slot);
    // Reaching the limit counts as a good end: the job gives 0, not the 195 of a failed task, and
    // the next task runs.
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_TRUE(contains(wrapper_log(slot), "task forever.sh reached time limit 2"));
    EXPECT_TRUE(slot.exists("next.txt"));
}

TEST(WrapperTaskTest, TaskRunsAtNice19) {
    SLOT slot;
    // Without arguments nice prints the niceness it was started with. 19 is the top of the range,
    // the weakest priority.
    slot.write("job.xml",
               job(task("/usr/bin/nice", "<stdout_filename>nice.txt</stdout_filename>")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("nice.txt"), "19\n");
}

TEST(WrapperTaskTest, StandardStreamsAreRedirected) {
    SLOT slot;
    // Text already in the file shows that stdout is opened for appending; truncation would lose
    // the "before" line.
    slot.write("out.txt", "before\n");
    slot.write("in.txt", "from stdin\n");
    slot.script("io.sh", "cat; echo to-stderr >&2");
    slot.write("job.xml", job(task("io.sh", "<stdin_filename>in.txt</stdin_filename>"
                                            "<stdout_filename>out.txt</stdout_filename>"
                                            "<stderr_filename>err.txt</stderr_filename>")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("out.txt"), "before\nfrom stdin\n");
    EXPECT_EQ(slot.read("err.txt"), "to-stderr\n");
}

TEST(WrapperTaskTest, UnopenableRedirectionFailsOnlyTheTask) {
    SLOT slot;
    slot.script("t.sh", "echo ran > ran.txt");
    slot.write("job.xml", job(task("t.sh", "<stdin_filename>absent.txt</stdin_filename>")));
    WRAPPER_RUN run = run_wrapper(slot);
    // 148 is the status of the new process alone. The wrapper treats it as a failed task and ends
    // with 195, not with the 148 it gives when it cannot open the job file.
    EXPECT_EQ(run.exit_code(), 195);
    std::string log = wrapper_log(slot);
    EXPECT_TRUE(contains(log, "Can't open absent.txt for stdin; exiting")) << log;
    EXPECT_TRUE(contains(log, "app exit status: 0x9400")) << log;  // exit status 148
    EXPECT_FALSE(slot.exists("ran.txt"));
}

TEST(WrapperTaskTest, TaskEndedBySignal) {
    SLOT slot;
    slot.script("t.sh", "kill -9 $$");
    slot.write("job.xml", job(task("t.sh")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 195);
    // A wait status carries the ending signal in its low bits, so signal 9 shows as 0x9 with no
    // exit status above it. The newline in the text keeps longer values such as 0x9400 from
    // matching.
    EXPECT_TRUE(contains(wrapper_log(slot), "app exit status: 0x9\n")) << wrapper_log(slot);
}

TEST(WrapperDaemonTest, OnlyDaemonsFinishAndKillThem) {
    SLOT slot;
    // $$ is the shell's id, and exec keeps it, so daemon.pid names the sleeping process itself.
    slot.script("d.sh", "echo $$ > daemon.pid; exec sleep 1000");
    slot.write("job.xml", job(task("d.sh", "<daemon/>")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_TRUE(slot.exists("nubra_finish_called"));
    EXPECT_TRUE(contains(wrapper_log(slot), "wrapper: running d.sh")) << wrapper_log(slot);
    // The daemon may be ended before it wrote its id; if it did, it is gone.
    int pid = atoi(slot.read("daemon.pid").c_str());
    // atoi gives 0 for empty text, which names no daemon to wait for.
    if (pid > 0) {
        EXPECT_TRUE(wait_for([&] { return !process_alive(pid); }, 10));
    }
}

TEST(WrapperDaemonTest, DaemonRunsBesideTasksAndSurvivesTaskKill) {
    SLOT slot;
    slot.script("d.sh", "echo $$ > daemon.pid; exec sleep 1000");
    slot.script("forever.sh", "exec sleep 1000");
    // The task is killed at its time limit; the daemon must still be there
    // for the next task.
    slot.script("check.sh", "kill -0 $(cat daemon.pid) && echo alive > check.txt");
    slot.write("job.xml", job(task("d.sh", "<daemon/>") +
                              task("forever.sh", "<time_limit>1</time_limit>") +
                              task("check.sh")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_EQ(slot.read("check.txt"), "alive\n");
    int pid = atoi(slot.read("daemon.pid").c_str());
    // The first task runs for about a second before its limit, which leaves the daemon time to
    // write its id, so here a missing id is a failure.
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(wait_for([&] { return !process_alive(pid); }, 10));
}

TEST(WrapperDaemonTest, FailingTaskKillsTheDaemons) {
    SLOT slot;
    slot.script("d.sh", "echo $$ > daemon.pid; exec sleep 1000");
    // The pause lets the daemon write its id before the job ends; the check for a positive id
    // below depends on it.
    slot.script("fail.sh", "sleep 1; exit 3");
    slot.write("job.xml", job(task("d.sh", "<daemon/>") + task("fail.sh")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 195);
    EXPECT_TRUE(contains(wrapper_log(slot), "app exit status: 0x300"));
    int pid = atoi(slot.read("daemon.pid").c_str());
    ASSERT_GT(pid, 0);
    // The daemon would sleep for 1000 seconds, so its end within ten comes from the job's failure
    // and not from its own exit.
    EXPECT_TRUE(wait_for([&] { return !process_alive(pid); }, 10));
}

}  // namespace
