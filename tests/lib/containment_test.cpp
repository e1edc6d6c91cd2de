// Keeping process trees together: adopted orphans of a subreaper, their
// CPU time, suspension and end; kills of stopped and SIGTERM-proof trees;
// signals that never reach a process other than the one that was seen.
#include "containment.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "error_numbers.h"
#include "lib/proc_tree.h"
#include "proc_control.h"
#include "procinfo.h"
#include "util.h"

namespace {

char state_of(int pid) {
    PROCINFO p;
    return procinfo_read(pid, p) ? p.state : 0;
}

bool ended(int pid) {
    char s = state_of(pid);
    return s == 0 || s == 'Z' || s == 'X';
}

unsigned long long start_of(int pid) {
    PROCINFO p;
    return procinfo_read(pid, p) ? p.start_time : 0;
}

bool has(const std::vector<int>& v, int x) {
    for (int y : v) {
        if (y == x) return true;
    }
    return false;
}

void ignore_term() { signal(SIGTERM, SIG_IGN); }
void exit_with_parent() { prctl(PR_SET_PDEATHSIG, SIGTERM); }

// A "task" whose middle process double-forks: task -> middle -> orphan, the
// middle process ends at once, so the orphan leaves the task's tree. The
// orphan burns burn_seconds of CPU before it reports.
struct DOUBLE_FORK {
    ProcTree tree;
    pid_t task = 0;
    int orphan = 0;

    bool start(double burn_seconds, bool orphan_ignores_term = false) {
        task = tree.spawn([&] {
            pid_t middle = fork();
            if (middle == 0) {
                tree.spawn([&] {
                    if (orphan_ignores_term) ignore_term();
                    ProcTree::burn(burn_seconds);
                });
                _exit(0);
            }
            waitpid(middle, nullptr, 0);
        });
        if (task <= 0) return false;
        nubra_own_child(task);
        if (!tree.wait_reports(2)) return false;
        for (const TreeReport& r : tree.reports()) {
            if (r.pid != task) orphan = r.pid;
        }
        // Reparented to us once the middle process has been reaped.
        return orphan > 0 && wait_until([&] {
                   PROCINFO p;
                   return procinfo_read(orphan, p) && p.parent_pid == getpid();
               });
    }
    // Only while the orphan is still our child (not yet reaped), so that
    // its id cannot belong to another program.
    ~DOUBLE_FORK() {
        PROCINFO p;
        if (orphan > 0 && procinfo_read(orphan, p) && p.parent_pid == getpid()) {
            kill(orphan, SIGKILL);
            waitpid(orphan, nullptr, 0);
        }
    }
};

class Containment : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, nubra_become_subreaper()); }
};

// ---- Processes that leave the tree ----

TEST_F(Containment, SubreaperSettingIsSeen) { EXPECT_TRUE(nubra_is_subreaper()); }

TEST_F(Containment, DoubleForkedOrphanIsCountedSuspendedAndKilledWithItsTask) {
    DOUBLE_FORK job;
    ASSERT_TRUE(job.start(0.4));

    // Not in the task's own tree any more, but adopted and attributed.
    std::vector<int> below;
    get_descendants(job.task, below);
    EXPECT_FALSE(has(below, job.orphan));
    std::vector<int> orphans;
    get_adopted_orphans(job.task, orphans);
    EXPECT_EQ(std::vector<int>{job.orphan}, orphans);
    EXPECT_GE(task_tree_cpu_time(job.task), 0.35);
    EXPECT_LT(process_tree_cpu_time(job.task), 0.35);

    // A multi-process suspend reaches it.
    suspend_or_resume_descendants(false);
    EXPECT_TRUE(wait_until([&] { return state_of(job.orphan) == 'T'; }));
    suspend_or_resume_descendants(true);
    EXPECT_TRUE(wait_until([&] { return state_of(job.orphan) != 'T'; }));

    // The orphan does not die with its task: it is ended after the checks,
    // and reaped, while the task stays waitable for its owner.
    EXPECT_EQ(ERR_PROCESS_DIDNT_EXIT, kill_task_tree(job.task, 1));
    EXPECT_TRUE(ended(job.orphan));
    errno = 0;
    EXPECT_EQ(-1, waitpid(job.orphan, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
    int status = 0;
    ASSERT_EQ(job.task, waitpid(job.task, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

TEST_F(Containment, OlderAndOwnChildrenAreNotTakenForOrphans) {
    ProcTree tree;
    pid_t earlier = tree.spawn([] {});  // not our own, started before the task
    ASSERT_TRUE(tree.wait_reports(1));
    usleep(30 * 1000);  // start times have a resolution of clock ticks
    pid_t task = tree.spawn([] {});
    nubra_own_child(task);
    usleep(30 * 1000);
    pid_t daemon = tree.spawn([] {});
    nubra_own_child(daemon);
    ASSERT_TRUE(tree.wait_reports(3));
    std::vector<int> orphans;
    get_adopted_orphans(task, orphans);
    EXPECT_TRUE(orphans.empty()) << orphans.size();
    EXPECT_EQ(0, kill_task_tree(task));
    EXPECT_FALSE(ended(earlier));
    EXPECT_FALSE(ended(daemon));
}

TEST_F(Containment, ReaperTakesEndedOrphansButNeverOwnChildren) {
    DOUBLE_FORK job;
    ASSERT_TRUE(job.start(0));
    kill(job.task, SIGKILL);
    kill(job.orphan, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return state_of(job.task) == 'Z' && state_of(job.orphan) == 'Z'; }));
    EXPECT_EQ(1, reap_orphans());
    EXPECT_EQ(0, reap_orphans());
    int status = 0;
    ASSERT_EQ(job.task, waitpid(job.task, &status, WNOHANG));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    job.orphan = 0;
}

// ---- Stopped and stubborn trees ----

// A kill of a stopped tree: each kind of kill continues what it stopped, so
// the processes end on SIGTERM at once rather than at the final signal.
TEST_F(Containment, StoppedTreesEndAtOnce) {
    struct KILL_CASE {
        const char* name;
        int (*kill)(int task);
    } cases[] = {
        {"kill_task_tree", [](int task) { return kill_task_tree(task, 5); }},
        {"kill_process_tree", [](int task) { return kill_process_tree(task, 5); }},
        {"kill_descendants(0)", [](int) { kill_descendants(0); return 0; }},
        {"end_all_descendants", [](int) { return end_all_descendants(5); }},
    };
    for (const KILL_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        ProcTree tree;
        pid_t task = tree.spawn([&] { tree.spawn(exit_with_parent); });
        nubra_own_child(task);
        ASSERT_TRUE(tree.wait_reports(2));
        int child = tree.reports()[0].pid == task ? tree.reports()[1].pid : tree.reports()[0].pid;
        suspend_or_resume_descendants(false);
        ASSERT_TRUE(wait_until([&] { return state_of(task) == 'T' && state_of(child) == 'T'; }));
        double start = dtime();
        EXPECT_EQ(0, c.kill(task));
        EXPECT_TRUE(wait_until([&] { return ended(task) && ended(child); }, 3000));
        // Well before the five checks (or the final signal) would have run out.
        EXPECT_LT(dtime() - start, 4.5);
        int status = 0;
        ASSERT_EQ(task, waitpid(task, &status, 0));
        EXPECT_EQ(SIGTERM, WTERMSIG(status));
    }
}

TEST_F(Containment, TermIgnoringTreeIsGoneWhenTheKillReturns) {
    DOUBLE_FORK job;
    ASSERT_TRUE(job.start(0, true));
    usleep(30 * 1000);  // start times have a resolution of clock ticks
    ProcTree stubborn;
    pid_t task = stubborn.spawn([&] {
        ignore_term();
        stubborn.spawn(ignore_term);
    });
    nubra_own_child(task);
    ASSERT_TRUE(stubborn.wait_reports(2));
    EXPECT_EQ(ERR_PROCESS_DIDNT_EXIT, kill_task_tree(task, 1));
    for (const TreeReport& r : stubborn.reports()) EXPECT_TRUE(ended(r.pid)) << r.pid;
    int status = 0;
    ASSERT_EQ(task, waitpid(task, &status, 0));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));

    // What is left of the job (here the other task's SIGTERM-proof orphan
    // and its task) is ended by the end of the job.
    EXPECT_FALSE(ended(job.orphan));
    EXPECT_EQ(ERR_PROCESS_DIDNT_EXIT, end_all_descendants(0.3));
    EXPECT_TRUE(ended(job.orphan));
    EXPECT_TRUE(ended(job.task));
    std::vector<int> left;
    get_descendants(getpid(), left);
    for (int pid : left) EXPECT_TRUE(ended(pid)) << pid;
    job.orphan = 0;  // reaped
}

// ---- Identity by id and start time ----

TEST_F(Containment, SignalsReachOnlyTheProcessThatWasSeen) {
    ProcTree tree;
    pid_t a = tree.spawn([] {});
    ASSERT_TRUE(tree.wait_reports(1));
    unsigned long long start = start_of(a);
    ASSERT_NE(0u, start);
    // Another start time: the id now belongs to another program.
    EXPECT_EQ(-1, signal_process(a, start + 1, SIGKILL));
    usleep(50 * 1000);
    EXPECT_FALSE(ended(a));
    EXPECT_EQ(0, signal_process(a, start, SIGSTOP));
    EXPECT_TRUE(wait_until([&] { return state_of(a) == 'T'; }));
    EXPECT_EQ(0, signal_process(a, start, SIGKILL));
    EXPECT_TRUE(wait_until([&] { return ended(a); }));
    int status;
    waitpid(a, &status, 0);
    EXPECT_EQ(-1, signal_process(a, start, SIGKILL));  // gone
    EXPECT_EQ(-1, signal_process(0, 0, SIGKILL));
}

TEST_F(Containment, SubtreeSnapshotsFollowTheParentLinks) {
    ProcTree tree;
    pid_t a = tree.spawn([&] { tree.spawn([] {}); });
    pid_t b = tree.spawn([] {});
    ASSERT_TRUE(tree.wait_reports(3));
    PROCESS_TABLE table;
    ASSERT_EQ(0, procinfo_setup_subtrees(table, {a, b, 999999999}));
    EXPECT_EQ(3u, table.size());
    for (auto& e : table) {
        if (e.first != a && e.first != b) {
            EXPECT_EQ(a, e.second.parent_pid);
        }
    }
    std::vector<int> children;
    get_children(getpid(), children);
    EXPECT_TRUE(has(children, a));
    EXPECT_TRUE(has(children, b));
}

}  // namespace
