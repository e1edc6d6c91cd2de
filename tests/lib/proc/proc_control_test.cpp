/*
 * Sends kills, stops and program starts to real child processes and judges them from outside, by
 * the state procinfo reports and by raw wait statuses. Most tests build a small tree with ProcTree
 * and must see wait_reports succeed before they signal it or look up a process in its reports.
 * Looking at a state leaves a zombie in place, whereas waiting collects it and frees its id, so
 * the order of the two decides what later checks can see. Direct children are waited for, while
 * grandchildren are polled with wait_until.
 */
#include "proc_control.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "filesys.h"
#include "lib/proc_tree.h"
#include "lib/scratch_dir.h"
#include "procinfo.h"

namespace {

// A state of 0 stands for a process that cannot be read, which ended() takes as gone.
char state_of(int pid) {
    PROCINFO p;
    return procinfo_read(pid, p) ? p.state : 0;
}

// Ended: gone, or a zombie waiting for its parent.
bool ended(int pid) {
    char s = state_of(pid);
    return s == 0 || s == 'Z' || s == 'X';
}

// Blocks until the child ends; its raw status, -1 when it was reaped elsewhere.
int reap(pid_t pid) {
    int status;
    // The -1 passes for no real status: its low seven bits are 0x7f, so WIFEXITED and WIFSIGNALED
    // are both false and the caller's check fails.
    return waitpid(pid, &status, 0) == pid ? status : -1;
}

// Has to run inside the child, because the parent-death signal belongs to the calling process and
// is not inherited through fork.
void exit_with_parent() { prctl(PR_SET_PDEATHSIG, SIGTERM); }
void ignore_term() { signal(SIGTERM, SIG_IGN); }

// ---- Whole-tree kills ----

TEST(KillDescendants, ChildThatEndsOnTermIsWaitedForAndReaped) {
    ProcTree tree;
    pid_t child = tree.spawn([] {});
    ASSERT_TRUE(tree.wait_reports(1));
    kill_descendants(child);
    EXPECT_TRUE(ended(child));
    // Cleared so that the ECHILD below can only come from this waitpid. WNOHANG makes a child that
    // still runs give 0 instead of blocking the test.
    errno = 0;
    EXPECT_EQ(-1, waitpid(child, nullptr, WNOHANG));  // reaped by the checks
    EXPECT_EQ(ECHILD, errno);
}

TEST(KillDescendants, ZeroTermsEveryDescendantAtOnce) {
    ProcTree tree;
    pid_t a = tree.spawn([&] { tree.spawn([] {}); });
    pid_t b = tree.spawn([] {});
    ASSERT_TRUE(tree.wait_reports(3));
    // Reports are matched by parent id, not by position, since the three processes run
    // concurrently.
    int grandchild = 0;
    for (const TreeReport& r : tree.reports()) {
        if (r.parent_pid == a) grandchild = r.pid;
    }
    ASSERT_NE(0, grandchild);
    kill_descendants(0);
    // Both statuses are still there to collect, unlike after the kill of a single child above.
    for (pid_t pid : {a, b}) {
        int status = reap(pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(SIGTERM, WTERMSIG(status));
    }
    EXPECT_TRUE(wait_until([&] { return ended(grandchild); }));
}

// Only the task's own tree ends; a sibling (a daemon) is left alone, and
// the task's exit status stays for its owner to collect.
TEST(KillProcessTree, EndsOnlyTheTreeAndLeavesTheStatus) {
    ProcTree tree;
    pid_t daemon = tree.spawn([] {});
    // The inner process asks for SIGTERM on its parent's death, so it ends with the task even if
    // the kill's own signal missed it.
    pid_t task = tree.spawn([&] { tree.spawn(exit_with_parent); });
    ASSERT_TRUE(tree.wait_reports(3));
    EXPECT_EQ(0, kill_process_tree(task));
    int status = reap(task);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
    EXPECT_FALSE(ended(daemon));
    for (const TreeReport& r : tree.reports()) {
        if (r.parent_pid == task) {
            EXPECT_TRUE(wait_until([&] { return ended(r.pid); }));
        }
    }
}

TEST(KillProcessTree, SurvivorsGetTheFinalSignalAfterTheChecks) {
    ProcTree tree;
    pid_t daemon = tree.spawn([] {});
    pid_t task = tree.spawn([&] { tree.spawn(ignore_term); });
    ASSERT_TRUE(tree.wait_reports(3));
    int stubborn = 0;
    for (const TreeReport& r : tree.reports()) {
        if (r.parent_pid == task) stubborn = r.pid;
    }
    ASSERT_NE(0, stubborn);
    // The error tells that SIGTERM was not enough within the two checks; it is returned even
    // though SIGKILL then ends the survivor.
    EXPECT_EQ(ERR_PROCESS_DIDNT_EXIT, kill_process_tree(task, 2, SIGKILL));
    EXPECT_TRUE(wait_until([&] { return ended(stubborn); }));
    EXPECT_TRUE(WIFSIGNALED(reap(task)));
    EXPECT_FALSE(ended(daemon));
}

TEST(KillProcessTree, RefusesNonPositiveIdsAndAcceptsGoneOnes) {
    EXPECT_EQ(ERR_INVALID_PARAMETER, kill_process_tree(0));
    EXPECT_EQ(ERR_INVALID_PARAMETER, kill_process_tree(-1));
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    // Reaped first, so that the id is really gone and not a zombie's when it is passed on.
    reap(pid);
    EXPECT_EQ(0, kill_process_tree(pid));
}

// ---- Suspend and resume ----

TEST(SuspendResume, DescendantsReallyStopAndContinue) {
    ProcTree tree;
    tree.spawn([&] { tree.spawn([] {}); });
    ASSERT_TRUE(tree.wait_reports(2));
    suspend_or_resume_descendants(false);
    for (const TreeReport& r : tree.reports()) {
        EXPECT_TRUE(wait_until([&] { return state_of(r.pid) == 'T'; })) << r.pid;
    }
    suspend_or_resume_descendants(true);
    for (const TreeReport& r : tree.reports()) {
        EXPECT_TRUE(wait_until([&] { return state_of(r.pid) != 'T'; })) << r.pid;
    }
}

TEST(SuspendResume, OneProcessAlone) {
    ProcTree tree;
    pid_t a = tree.spawn([] {});
    pid_t b = tree.spawn([] {});
    ASSERT_TRUE(tree.wait_reports(2));
    EXPECT_EQ(0, suspend_or_resume_process(a, false));
    EXPECT_TRUE(wait_until([&] { return state_of(a) == 'T'; }));
    EXPECT_NE('T', state_of(b));
    EXPECT_EQ(0, suspend_or_resume_process(a, true));
    EXPECT_TRUE(wait_until([&] { return state_of(a) != 'T'; }));
    // An id of 0 given to kill() means the caller's whole process group, so a stop would hit the
    // test itself.
    EXPECT_EQ(-1, suspend_or_resume_process(0, false));
}

// ---- Starting programs ----

struct RunCase {
    const char* name;
    const char* dir;  // relative to the scratch directory; null for none
    const char* file;
    // Starts with the program's own name, as argv does; the path that is run comes from file.
    std::vector<std::string> args;
    int exit_code;
    const char* made;  // file expected in the scratch directory, or null
};

TEST(RunProgram, StartsWithArgumentsInDirectory) {
    // Splitting "made one" at the space would create two files, and a shell would replace
    // "$(id)*", so finding exactly these names shows the arguments arrive untouched.
    const RunCase cases[] = {
        {"runs in dir", ".", "/bin/touch", {"touch", "made one"}, 0, "made one"},
        {"no shell expansion", ".", "/bin/touch", {"touch", "$(id)*"}, 0, "$(id)*"},
        {"missing program", ".", "/no/such/program", {"x"}, ENOENT, nullptr},
        {"missing dir", "no/such/dir", "/bin/true", {"true"}, ENOENT, nullptr},
        {"failing program", nullptr, "/bin/false", {"false"}, 1, nullptr},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(dir.ok());
        std::string run_dir = c.dir ? dir / c.dir : "";
        // Borrows the strings of c.args. The closing null is not counted: {"touch", "made one"}
        // gives a count of 2 and three entries.
        std::vector<char*> argv;
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int pid = 0;
        // With 0 as the fifth argument even a missing program or directory counts as started; the
        // failure shows only later, as the child's exit code ENOENT.
        ASSERT_EQ(0, run_program(c.dir ? run_dir.c_str() : nullptr, c.file,
                                 static_cast<int>(c.args.size()), argv.data(), 0, pid));
        ASSERT_GT(pid, 0);
        int status = get_exit_status(pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(c.exit_code, WEXITSTATUS(status));
        if (c.made) {
            EXPECT_TRUE(is_file((dir / c.made).c_str()));
        }
    }
}

TEST(RunProgram, CheckFailsForProgramThatEndsAtOnce) {
    char* quick[] = {const_cast<char*>("true"), nullptr};
    int pid = 0;
    // /bin/true exits with 0, so the -1 reports that it ended too soon, not that it failed.
    EXPECT_EQ(-1, run_program(nullptr, "/bin/true", 1, quick, 1, pid));
    char* slow[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(0, run_program(nullptr, "/bin/sleep", 2, slow, 1, pid));
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(0, kill_program(pid));
    int status = get_exit_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

// ---- Small process operations ----

TEST(ProcessOps, KillProgramFormsAndRefusalOfGroups) {
    ProcTree tree;
    pid_t a = tree.spawn([] {});
    pid_t b = tree.spawn([] {});
    ASSERT_TRUE(tree.wait_reports(2));
    EXPECT_EQ(0, kill_program(a, 5));
    EXPECT_TRUE(WIFSIGNALED(reap(a)));
    // Gone only because reap() collected it; a zombie can still be signalled. With a second
    // argument the error number comes back, without one a plain -1.
    EXPECT_EQ(ESRCH, kill_program(a, 5));
    EXPECT_EQ(-1, kill_program(a));
    // 0 and -1 would reach our process group or every process of the user.
    EXPECT_EQ(-1, kill_program(0));
    EXPECT_EQ(EINVAL, kill_program(-1, 0));
    std::vector<int> groups{0, -1};
    kill_all(groups);
    EXPECT_FALSE(ended(b));
}

TEST(ProcessOps, ExistenceAndNoHangWait) {
    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_TRUE(process_exists(1));

    pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    pid_t quick = fork();
    if (quick == 0) _exit(3);
    // Polling the state leaves the zombie uncollected, which the first
    // any_process_exists(ended_child) below relies on.
    ASSERT_TRUE(wait_until([&] { return ended(quick); }));

    std::vector<int> one{running};
    EXPECT_TRUE(any_process_exists(one));
    // Process 1 exists, as checked above, but it is not a child of ours, and only children count
    // here.
    std::vector<int> not_ours{1};
    EXPECT_FALSE(any_process_exists(not_ours));
    std::vector<int> ended_child{quick};
    EXPECT_TRUE(any_process_exists(ended_child));   // the wait reaps it
    EXPECT_FALSE(any_process_exists(ended_child));  // now gone
    EXPECT_FALSE(process_exists(quick));

    kill(running, SIGKILL);
    int status = get_exit_status(running);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The first call collected the status, so a second finds no child.
    EXPECT_EQ(-1, get_exit_status(running));
}

TEST(ProcessOps, ExitStatusIsRaw) {
    pid_t pid = fork();
    if (pid == 0) _exit(7);
    // Raw means still encoded: exit code 7 arrives as 0x0700, that is 1792, and needs WEXITSTATUS.
    int status = get_exit_status(pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(7, WEXITSTATUS(status));
}

TEST(ProcessOps, CrashAborts) {
    // The death test runs the call in a child process, so the crash does not take the test program
    // with it.
    EXPECT_DEATH(nubra_crash(), "");
}

}  // namespace
