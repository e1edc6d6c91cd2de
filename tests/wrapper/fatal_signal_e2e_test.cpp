// A fatal signal on the runtime's timer thread while a task runs, end to end
// through the wrapper binary, with the address tool slow to answer: while
// the report is written no other thread acts on the job (no wait for the
// task, no finish, no ending of the report's tools), and the process ends
// with 193 once the report is whole.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client_support.h"
#include "job_text.h"
#include "slot_support.h"

using namespace slot_support;

namespace {

// Answers addr2line's queries, the first two a second late each: long
// enough for another thread to act if it could.
const char* const SLOW_LOCATOR =
    "n=0; while read a; do if [ $n -lt 2 ]; then sleep 1; fi; n=$((n+1)); "
    "echo \"slow_locator_answer at here.c:1\"; done";

// Runs the wrapper in the slot in a private mount namespace where the slow
// tool stands at /usr/bin/addr2line; exit status 99 when it cannot be put
// there.
pid_t start_with_slow_locator(const SLOT& slot) {
    std::string wrapper = wrapper_path();
    std::string tool = slot.path("slow_addr2line");
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(slot.dir.c_str())) _exit(120);
        int err = open("wrapper_stderr.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDWR);
        if (err < 0 || in < 0) _exit(121);
        dup2(err, 2);
        dup2(in, 1);
        dup2(in, 0);
        execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c",
               "mount --bind \"$0\" /usr/bin/addr2line 2>/dev/null || exit 99; exec \"$1\"", tool.c_str(),
               wrapper.c_str(), (char*)nullptr);
        _exit(122);
    }
    return pid;
}

bool can_use_private_mounts() {
    return geteuid() == 0 && system("unshare -m --propagation private true 2>/dev/null") == 0;
}

// The thread of pid that is not its main thread; 0 while there is none.
long other_thread(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    long found = 0;
    while (struct dirent* e = readdir(d)) {
        long tid = atol(e->d_name);
        if (tid > 0 && tid != pid) found = tid;
    }
    closedir(d);
    return found;
}

TEST(FatalSignalOnTimerThread, NoOtherThreadActsWhileTheReportIsWritten) {
    if (!can_use_private_mounts()) GTEST_SKIP() << "needs root and unshare -m for a private mount namespace";
    SLOT slot;
    slot.script("slow_addr2line", SLOW_LOCATOR);
    slot.script("t1.sh",
                "echo $$ > t1.pid.tmp; mv t1.pid.tmp t1.pid; n=0; while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done");
    slot.write("job.xml", job_text::job(job_text::task("t1.sh")));
    pid_t pid = start_with_slow_locator(slot);
    ASSERT_GT(pid, 0);
    long timer_thread = 0;
    bool running = wait_for(
        [&] {
            timer_thread = other_thread(pid);
            return timer_thread != 0 && slot.exists("t1.pid");
        },
        20);
    if (!running) {
        int status = test_support::wait_child(pid, 5);
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 99) {
            GTEST_SKIP() << "the address tool cannot be replaced in a private mount namespace";
        }
        kill(pid, SIGKILL);
        test_support::wait_child(pid, 5);
        FAIL() << "the task did not start\n" << wrapper_log(slot);
    }
    int task = atoi(slot.read("t1.pid").c_str());
    ASSERT_EQ(syscall(SYS_tgkill, pid, timer_thread, SIGSEGV), 0);
    int status = test_support::wait_child(pid, 60);
    if (status < 0) kill(pid, SIGKILL);
    slot.write("go", "");
    std::string log = wrapper_log(slot);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << status << "\n" << log;
    EXPECT_EQ(WEXITSTATUS(status), 193) << log;
    size_t report = log.find("SIGSEGV: segmentation violation");
    ASSERT_NE(report, std::string::npos) << log;
    std::string after = log.substr(report);
    for (const char* acted : {"waitpid()", "t1.sh exited", "called nubra_finish", "failed:"}) {
        EXPECT_EQ(after.find(acted), std::string::npos) << acted << "\n" << after;
    }
    // The slow tool was left to answer: its answers are in the report.
    EXPECT_NE(after.find("slow_locator_answer"), std::string::npos) << after;
    EXPECT_NE(after.find("Exiting..."), std::string::npos) << after;
    EXPECT_FALSE(process_alive(task)) << "the task outlived the wrapper";
}

// The client shrinks the message block under the running wrapper: both
// threads fault on it (the main thread at its next status message, while
// the slow tool holds the first report). One report is written, by one
// thread, its tools left alone, and the process ends with 193.
TEST(FatalSignalOnBothThreads, ShrunkMessageBlockGivesOneWholeReport) {
    if (!can_use_private_mounts()) GTEST_SKIP() << "needs root and unshare -m for a private mount namespace";
    SLOT slot;
    client_support::CLIENT client(slot.dir);
    ASSERT_NE(client.block, nullptr);
    slot.script("slow_addr2line", SLOW_LOCATOR);
    slot.script("t1.sh",
                "echo $$ > t1.pid.tmp; mv t1.pid.tmp t1.pid; n=0; while [ ! -e go ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done");
    slot.write("job.xml", job_text::job(job_text::task("t1.sh")));
    pid_t pid = start_with_slow_locator(slot);
    ASSERT_GT(pid, 0);
    bool running = wait_for([&] { return slot.exists("t1.pid") && !client.take_status().empty(); }, 20);
    if (!running) {
        int status = test_support::wait_child(pid, 5);
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 99) {
            GTEST_SKIP() << "the address tool cannot be replaced in a private mount namespace";
        }
        kill(pid, SIGKILL);
        test_support::wait_child(pid, 5);
        FAIL() << "the task did not start\n" << wrapper_log(slot);
    }
    int task = atoi(slot.read("t1.pid").c_str());
    ASSERT_EQ(truncate(slot.path("nubra_mmap_file").c_str(), 0), 0);
    int status = test_support::wait_child(pid, 60);
    if (status < 0) kill(pid, SIGKILL);
    slot.write("go", "");
    std::string log = wrapper_log(slot);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status)) << status << "\n" << log;
    EXPECT_EQ(WEXITSTATUS(status), 193) << log;
    size_t report = log.find("SIGBUS: bus error");
    ASSERT_NE(report, std::string::npos) << log;
    std::string after = log.substr(report);
    EXPECT_EQ(after.find("SIGBUS", 1), std::string::npos) << after;
    for (const char* acted : {"waitpid()", "t1.sh exited", "called nubra_finish", "crash report cut short"}) {
        EXPECT_EQ(after.find(acted), std::string::npos) << acted << "\n" << after;
    }
    EXPECT_NE(after.find("slow_locator_answer"), std::string::npos) << after;
    EXPECT_NE(after.find("Exiting..."), std::string::npos) << after;
    EXPECT_FALSE(process_alive(task)) << "the task outlived the wrapper";
}

}  // namespace
