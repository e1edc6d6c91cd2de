// End to end: the wrapper under a client played by the test through a real
// nubra_mmap_file: status reports, suspend, resume and quit.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "client_support.h"
#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;
using namespace job_text;
using client_support::CLIENT;

namespace {

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char process_state(int pid) {
    // The line reads like "412 (t.sh) T 400 ...". The program name may itself hold spaces or
    // parentheses, so the search is for the last closing one: here it is at index 9 and the state
    // letter two further on, at 11.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    size_t paren = line.rfind(')');
    return paren + 2 < line.size() ? line[paren + 2] : 0;
}

// A task that records its id and runs until the file "go" appears.
const char* WAITING_BODY =
    "echo $$ > task.pid; "
    "n=0; while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done";

// The id the task wrote to task.pid; 0 when it wrote none within 20 s.
int wait_task_pid(const SLOT& slot) {
    // The shell creates task.pid before echo fills it, so the wait is for content and not for mere
    // existence; an empty read would turn into id 0.
    if (!wait_for([&] { return !slot.read("task.pid").empty(); }, 20)) return 0;
    return atoi(slot.read("task.pid").c_str());
}

TEST(WrapperClientTest, SuspendResumeAndQuit) {
    SLOT slot;
    // The client is set up in the slot's directory before the wrapper is started there, and a null
    // block ends the test at once.
    CLIENT client(slot.dir);
    ASSERT_NE(client.block, nullptr);
    slot.script("t.sh", WAITING_BODY);
    slot.write("job.xml", job(task("t.sh")));
    WRAPPER_RUN run = start_wrapper(slot);

    // A recorded id proves that the task runs, so the controls below meet a live task. It is the
    // id of the script's shell, whose state is then watched.
    int pid = wait_task_pid(slot);
    ASSERT_GT(pid, 0) << wrapper_log(slot);

    ASSERT_TRUE(client.send_control("<suspend/>"));
    EXPECT_TRUE(wait_for([&] { return process_state(pid) == 'T'; }, 10));
    // Status reports go on while suspended.
    client.take_status();
    // The result of the call above is thrown away, so that a report found here is one that came
    // after the task had stopped.
    EXPECT_TRUE(wait_for([&] { return !client.take_status().empty(); }, 5));

    ASSERT_TRUE(client.send_control("<resume/>"));
    // The state is read once into s so that both checks judge the same sample. Without the test
    // for 0, a task that had died would pass as resumed.
    EXPECT_TRUE(wait_for([&] { char s = process_state(pid); return s != 'T' && s != 0; }, 10));

    ASSERT_TRUE(client.send_control("<quit/>"));
    wait_wrapper(run, 30);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    // A quit is no completion: the finish file that a job run to its end leaves must be absent,
    // although the exit code is 0 in both cases.
    EXPECT_FALSE(slot.exists("nubra_finish_called"));
    // A zombie counts as ended, because its entry in /proc stays until its parent collects it.
    EXPECT_TRUE(wait_for([&] { return process_state(pid) == 0 || process_state(pid) == 'Z'; }, 10));
}

TEST(WrapperClientTest, QuitWhileSuspendedEndsTheTask) {
    SLOT slot;
    CLIENT client(slot.dir);
    ASSERT_NE(client.block, nullptr);
    // exec puts sleep in the shell's place under the same id, so the recorded id is that of the
    // whole task and no child process is left beside it.
    slot.script("t.sh", "echo $$ > task.pid; exec sleep 1000");
    slot.write("job.xml", job(task("t.sh")));
    WRAPPER_RUN run = start_wrapper(slot);
    int pid = wait_task_pid(slot);
    ASSERT_GT(pid, 0) << wrapper_log(slot);
    ASSERT_TRUE(client.send_control("<suspend/>"));
    // The quit goes out only once the stop has been seen; sent earlier, it could reach a running
    // task and the case would not be tested. A stopped process does not act on an ordinary
    // termination signal until it is continued or killed.
    ASSERT_TRUE(wait_for([&] { return process_state(pid) == 'T'; }, 10));
    ASSERT_TRUE(client.send_control("<quit/>"));
    wait_wrapper(run, 30);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    bool gone = wait_for([&] { return process_state(pid) == 0 || process_state(pid) == 'Z'; }, 10);
    // The task would otherwise sleep for 1000 seconds, far beyond the test.
    if (!gone) kill(pid, SIGKILL);
    EXPECT_TRUE(gone) << "state " << process_state(pid);
}

// A quit or an abort the wrapper carries out leaves one line naming the
// request and the task it ended.
TEST(WrapperClientTest, QuitAndAbortAreSaidInTheLog) {
    struct Case {
        const char* request;
        const char* line;
    } cases[] = {
        {"<quit/>", "quit request carried out while task t.sh ran: ending the job\n"},
        {"<abort/>", "abort request carried out while task t.sh ran: ending the job\n"},
    };
    // Each request ends its wrapper, so each gets a new slot, client and run.
    for (const Case& c : cases) {
        SLOT slot;
        CLIENT client(slot.dir);
        ASSERT_NE(client.block, nullptr);
        slot.script("t.sh", WAITING_BODY);
        slot.write("job.xml", job(task("t.sh")));
        WRAPPER_RUN run = start_wrapper(slot);
        // The expected line says that t.sh ran, so the request must wait until the task has
        // started.
        ASSERT_GT(wait_task_pid(slot), 0) << wrapper_log(slot);
        ASSERT_TRUE(client.send_control(c.request));
        wait_wrapper(run, 30);
        std::string log = wrapper_log(slot);
        EXPECT_EQ(run.exit_code(), 0) << c.request << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.request << log;
    }
}

TEST(WrapperClientTest, JobFractionFollowsTheWeights) {
    SLOT slot;
    CLIENT client(slot.dir);
    ASSERT_NE(client.block, nullptr);
    slot.script("quick.sh", "true");
    // The third task reports half its work, then waits to be let go.
    slot.script("half.sh", std::string("echo 0.5 > progress.txt; ") + WAITING_BODY);
    // The weights add up to 4. Two finished tasks give (1 + 1) / 4 = 0.5; half of the third adds
    // 0.5 * 2, so (2 + 1) / 4 = 0.75. Counting tasks without weights would give about 0.67 and
    // 0.83, outside both windows below.
    slot.write("job.xml", job(task("quick.sh", "<weight>1</weight>") +
                              task("quick.sh", "<weight>1</weight>") +
                              task("half.sh", "<weight>2</weight>"
                                              "<fraction_done_filename>progress.txt"
                                              "</fraction_done_filename>")));
    WRAPPER_RUN run = start_wrapper(slot);
    std::string last;
    // 0.5 right after the second task, 0.75 while the third reports 0.5.
    EXPECT_TRUE(client.wait_for_fraction([](double f) { return f > 0.49 && f < 0.51; }, 20, last))
        << last;
    EXPECT_TRUE(client.wait_for_fraction([](double f) { return f > 0.74 && f < 0.76; }, 20, last))
        << last;
    // The file ends the waiting loop at its next check, about 0.1 s later, and the job then runs
    // to its normal end, which the finish file confirms.
    slot.write("go", "");
    wait_wrapper(run, 30);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_TRUE(slot.exists("nubra_finish_called"));
}

// A program that says how far it is only in its own log: the client sees
// the fraction of its last "step N of M" line, and a percentage line of a
// second task; the pattern's file is the program's, left in place.
TEST(WrapperClientTest, FractionFromTheProgramsOwnLog) {
    SLOT slot;
    CLIENT client(slot.dir);
    ASSERT_NE(client.block, nullptr);
    slot.script("steps.sh", std::string("echo 'step 1 of 8' >> run.log; echo noise >> run.log; "
                                        "echo 'step 3 of 8' >> run.log; ") + WAITING_BODY);
    slot.script("percent.sh", "rm -f go; echo 'progress 40% (eta 3 min)' > p.log; " + std::string(WAITING_BODY));
    slot.write("job.xml", job(task("steps.sh", "<fraction_done_pattern>run.log:^step (\\d+) of (\\d+)"
                                               "</fraction_done_pattern>") +
                              task("percent.sh", "<fraction_done_pattern>p.log:progress ([0-9.]+)%"
                                                 "</fraction_done_pattern>")));
    WRAPPER_RUN run = start_wrapper(slot);
    std::string last;
    EXPECT_TRUE(client.wait_for_fraction([](double f) { return f > 0.18 && f < 0.19; }, 20, last))
        << last;  // 3 of 8, half the job's weight
    slot.write("go", "");
    EXPECT_TRUE(client.wait_for_fraction([](double f) { return f > 0.69 && f < 0.71; }, 20, last))
        << last;  // 0.5 + 40% of the second half
    slot.write("go", "");
    wait_wrapper(run, 30);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    EXPECT_TRUE(slot.exists("run.log"));
}

TEST(WrapperClientTest, ZeroTotalWeightReportsZero) {
    SLOT slot;
    CLIENT client(slot.dir);
    ASSERT_NE(client.block, nullptr);
    slot.script("half.sh", std::string("echo 0.5 > progress.txt; ") + WAITING_BODY);
    // With a total weight of 0, a plain division of done weight by total would be 0 / 0, which is
    // not a number. The job must report 0 instead, even though its task claims half.
    slot.write("job.xml", job(task("half.sh", "<weight>0</weight><fraction_done_filename>"
                                              "progress.txt</fraction_done_filename>")));
    WRAPPER_RUN run = start_wrapper(slot);
    std::string last;
    // The comparison is exact, and not-a-number compares unequal to 0; the text is searched for
    // nan as well.
    EXPECT_TRUE(client.wait_for_fraction([](double f) { return f == 0; }, 20, last)) << last;
    EXPECT_EQ(last.find("nan"), std::string::npos) << last;
    slot.write("go", "");
    wait_wrapper(run, 30);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
}

TEST(WrapperClientTest, TrickleUpAfterThePeriod) {
    SLOT slot;
    CLIENT client(slot.dir);
    ASSERT_NE(client.block, nullptr);
    slot.script("t.sh", WAITING_BODY);
    slot.write("job.xml", job(task("t.sh")));
    WRAPPER_RUN run = start_wrapper(slot, {"--trickle", "2"});
    // Waiting for the closing tag keeps the checks below from reading a file that is only partly
    // written.
    EXPECT_TRUE(wait_for(
        [&] { return slot.read("trickle_up.xml").find("</cpu_time>") != std::string::npos; }, 20))
        << wrapper_log(slot);
    std::string text = slot.read("trickle_up.xml");
    EXPECT_NE(text.find("<variety>cpu_time</variety>"), std::string::npos) << text;
    // The task spends nearly all its time in sleep, yet the figure expected is exactly the 2 given
    // to --trickle.
    EXPECT_NE(text.find("<cpu_time>2.000000</cpu_time>"), std::string::npos) << text;
    slot.write("go", "");
    wait_wrapper(run, 30);
    EXPECT_EQ(run.exit_code(), 0) << wrapper_log(slot);
}

}  // namespace
