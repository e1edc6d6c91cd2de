// Keeping process trees together: a task's double-forked processes stay
// in its tree, orphans adopted by the caller are never a task's, kills
// reach every process of a tree at once and reap while they wait, and the
// fatal-signal path ends every process of the job.
#include "containment.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "error_numbers.h"
#include "lib/proc_tree.h"
#include "proc_control.h"
#include "process_mark.h"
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

int parent_of(int pid) {
    PROCINFO p;
    return procinfo_read(pid, p) ? p.parent_pid : 0;
}

bool has(const std::vector<int>& v, int x) {
    for (int y : v) {
        if (y == x) return true;
    }
    return false;
}

void ignore_term() { signal(SIGTERM, SIG_IGN); }
void exit_with_parent() { prctl(PR_SET_PDEATHSIG, SIGTERM); }

// The wait status of an own child, once it has ended (the kills may have
// reaped it already); -1 when it did not end within 10 s.
int own_status(int pid) {
    int status = -1;
    if (!wait_until([&] { return wait_own_child(pid, status) == pid; })) return -1;
    return status;
}

// A "task" whose middle process double-forks: task -> middle -> orphan, the
// middle process ends at once, so the orphan loses its parent. The orphan
// burns burn_seconds of CPU before it reports. It goes to the caller, a
// subreaper, contained task or not.
struct DOUBLE_FORK {
    ProcTree tree;
    pid_t task = 0;
    int orphan = 0;

    bool start(double burn_seconds, bool contained, bool orphan_ignores_term = false,
               bool orphan_setsid = false) {
        int self = static_cast<int>(getpid());
        task = tree.spawn([&] {
            if (contained && nubra_contain_new_process(self) != 0) _exit(1);
            pid_t middle = fork();
            if (middle == 0) {
                tree.spawn([&] {
                    if (orphan_setsid) setsid();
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
        return orphan > 0 && wait_until([&] { return parent_of(orphan) == self; });
    }
    // Only while the orphan is still our child (not yet reaped), so that
    // its id cannot belong to another program.
    ~DOUBLE_FORK() {
        if (orphan > 0 && parent_of(orphan) == getpid()) {
            kill(orphan, SIGKILL);
            waitpid(orphan, nullptr, 0);
        }
    }
};

class Containment : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, nubra_become_subreaper()); }
};

// ---- Membership ----

TEST_F(Containment, SubreaperSettingIsSeen) { EXPECT_TRUE(nubra_is_subreaper()); }

TEST_F(Containment, ContainedProcessIsNoSubreaperAndRefusesAGoneParent) {
    struct {
        const char* name;
        bool right_parent;
    } cases[] = {{"own parent", true}, {"parent gone", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int self = static_cast<int>(getpid());
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int r = nubra_contain_new_process(c.right_parent ? self : self + 1000000);
            if (!c.right_parent) _exit(r == -1 ? 0 : 1);
            // Its own waits see only its own children.
            _exit(r == 0 && !nubra_is_subreaper() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}

TEST_F(Containment, ContainedProcessDiesWithItsParent) {
    ProcTree tree;
    pid_t parent = tree.spawn([&] {
        int self = static_cast<int>(getpid());
        tree.spawn([&] {
            ignore_term();  // only SIGKILL ends it
            if (nubra_contain_new_process(self) != 0) _exit(1);
        });
    });
    ASSERT_TRUE(tree.wait_reports(2));
    int child = tree.reports()[0].pid == parent ? tree.reports()[1].pid : tree.reports()[0].pid;
    kill(parent, SIGKILL);
    // It comes to us (a subreaper), killed.
    EXPECT_TRUE(wait_until([&] { return ended(child); }, 3000));
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 3000));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
}

// A contained task whose double-forked orphan is a program started with
// the origin mark in its environment (as everything the wrapper starts
// has), burning CPU until it is ended.
struct MARKED_DOUBLE_FORK {
    pid_t task = 0;
    int orphan = 0;

    bool start(const char* mark, bool orphan_setsid) {
        int self = static_cast<int>(getpid());
        int ids[2];
        if (pipe(ids) != 0) return false;
        std::string entry = std::string(NUBRA_ORIGIN_MARK_VAR "=") + mark;
        task = fork();
        if (task == 0) {
            if (nubra_contain_new_process(self) != 0) _exit(1);
            pid_t middle = fork();
            if (middle == 0) {
                pid_t burner = fork();
                if (burner == 0) {
                    if (orphan_setsid) setsid();
                    char* envp[] = {&entry[0], nullptr};
                    execle("/bin/sh", "sh", "-c", "while :; do :; done", (char*)nullptr, envp);
                    _exit(127);
                }
                int id = static_cast<int>(burner);
                if (write(ids[1], &id, sizeof id) != sizeof id) _exit(1);
                _exit(0);
            }
            waitpid(middle, nullptr, 0);
            for (;;) pause();
        }
        close(ids[1]);
        if (task > 0) nubra_own_child(task);
        int id = 0;
        bool read_id = task > 0 && read(ids[0], &id, sizeof id) == sizeof id;
        close(ids[0]);
        if (!read_id) return false;
        orphan = id;
        return wait_until([&] {
            return parent_of(orphan) == self && process_has_mark(orphan, NUBRA_ORIGIN_MARK_VAR, mark);
        });
    }
    ~MARKED_DOUBLE_FORK() {
        for (int pid : {orphan, static_cast<int>(task)}) {
            if (pid > 0 && parent_of(pid) == getpid()) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
};

// Whatever double-forks out of a contained task, with or without a session
// of its own, comes to the caller bearing the task's origin mark: counted,
// suspended and ended with the task, its CPU kept once it is reaped; it is
// never another origin's.
TEST_F(Containment, DoubleForkedProcessIsItsTasksByItsMark) {
    for (bool with_setsid : {false, true}) {
        SCOPED_TRACE(with_setsid ? "setsid" : "same session");
        // A mark of its own each time: reaped CPU stays with its origin.
        const char* mark = with_setsid ? "task 3" : "task 1";
        MARKED_DOUBLE_FORK job;
        ASSERT_TRUE(job.start(mark, with_setsid));
        std::vector<int> marked, others;
        adopted_orphans_of(mark, marked);
        adopted_orphans_of("task 2", others);
        EXPECT_TRUE(has(marked, job.orphan));
        EXPECT_FALSE(has(others, job.orphan));
        EXPECT_TRUE(wait_until([&] { return task_processes_cpu_time(job.task, mark) >= 0.35; }));
        EXPECT_LT(process_tree_cpu_time(job.task), 0.2);
        EXPECT_LT(task_processes_cpu_time(job.task, "task 2"), 0.2);

        suspend_or_resume_descendants(false);
        EXPECT_TRUE(wait_until([&] { return state_of(job.orphan) == 'T'; }));
        suspend_or_resume_descendants(true);
        EXPECT_TRUE(wait_until([&] { return state_of(job.orphan) != 'T'; }));

        double reaped_before = reaped_orphans_cpu(mark, true);
        // Every process of the task gets SIGTERM: no waiting for the checks.
        EXPECT_EQ(0, end_task_processes(job.task, mark, 5, SIGKILL));
        EXPECT_TRUE(ended(job.orphan));
        EXPECT_GE(reaped_orphans_cpu(mark, true) - reaped_before, 0.35);
        int status = own_status(job.task);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(SIGTERM, WTERMSIG(status));
    }
}

// The wrapper's 0.1 s look (one read of the main thread's children file)
// notes an orphan that arrived since the last look, so that its CPU goes to
// its task once it is reaped, even when it ended before the next scan.
TEST_F(Containment, LookBetweenScansNotesANewOrphanByItsMark) {
    const char* mark = "task 7";
    // The tick's scan reads the same file first: the text it kept must not
    // hide from the look an orphan that came after it.
    note_adopted_orphans();
    MARKED_DOUBLE_FORK job;
    ASSERT_TRUE(job.start(mark, false));
    note_new_adopted_orphans();
    EXPECT_TRUE(wait_until([&] { return process_tree_cpu_time(job.orphan) >= 0.2; }));
    double reaped_before = reaped_orphans_cpu(mark, true);
    ASSERT_EQ(0, kill(job.orphan, SIGKILL));
    EXPECT_TRUE(wait_until([&] { return state_of(job.orphan) == 'Z'; }));
    // A look with no change in the list notes nothing new and loses nothing.
    note_new_adopted_orphans();
    // The scan sees only a zombie now: the origin was the look's to note.
    EXPECT_TRUE(wait_until([&] { return reap_orphans() > 0 || ended(job.orphan); }));
    EXPECT_GE(reaped_orphans_cpu(mark, true) - reaped_before, 0.2);
    EXPECT_EQ(0, end_task_processes(job.task, mark, 5, SIGKILL));
    own_status(job.task);
}

// An orphan that came to the caller without a task's mark, however old or
// new, is never a running task's: not counted, not ended with it; it ends
// with the job.
TEST_F(Containment, AdoptedOrphansAreNeverATasks) {
    ProcTree tree;
    pid_t earlier = tree.spawn([] {});  // not our own, started before the task
    ASSERT_TRUE(tree.wait_reports(1));
    usleep(30 * 1000);  // start times have a resolution of clock ticks
    pid_t task = tree.spawn([] {});
    nubra_own_child(task);
    pid_t daemon = tree.spawn([] {});
    nubra_own_child(daemon);
    ASSERT_TRUE(tree.wait_reports(3));
    usleep(30 * 1000);
    DOUBLE_FORK later;  // its orphan starts after the task
    ASSERT_TRUE(later.start(0.4, false));

    std::vector<int> orphans;
    get_adopted_orphans(orphans);
    EXPECT_TRUE(has(orphans, earlier));
    EXPECT_TRUE(has(orphans, later.orphan));
    EXPECT_FALSE(has(orphans, task));
    EXPECT_FALSE(has(orphans, daemon));
    EXPECT_LT(process_tree_cpu_time(task), 0.2);

    EXPECT_EQ(0, kill_process_tree(task));
    EXPECT_FALSE(ended(earlier));
    EXPECT_FALSE(ended(daemon));
    EXPECT_FALSE(ended(later.orphan));
    EXPECT_EQ(0, end_all_descendants(5));
    EXPECT_TRUE(ended(later.orphan));
    EXPECT_TRUE(ended(earlier));
    later.orphan = 0;  // reaped
}

TEST_F(Containment, ReaperTakesEndedOrphansButNeverOwnChildren) {
    DOUBLE_FORK job;
    ASSERT_TRUE(job.start(0, false));
    kill(job.task, SIGKILL);
    kill(job.orphan, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return state_of(job.task) == 'Z' && state_of(job.orphan) == 'Z'; }));
    EXPECT_EQ(1, reap_orphans());
    EXPECT_EQ(0, reap_orphans());
    int status = 0;
    ASSERT_EQ(job.task, wait_own_child(job.task, status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    job.orphan = 0;
}

// ---- Ending trees ----

// Children that outlive their parent but honour SIGTERM end with it at
// once, whichever kill of the tree is used.
TEST_F(Containment, EveryProcessOfTheTreeGetsTerm) {
    struct KILL_CASE {
        const char* name;
        void (*kill)(int task);
    } cases[] = {
        {"kill_process_tree", [](int task) { EXPECT_EQ(0, kill_process_tree(task)); }},
        {"kill_descendants(task)", [](int task) { kill_descendants(task); }},
    };
    for (const KILL_CASE& c : cases) {
        SCOPED_TRACE(c.name);
        ProcTree tree;
        pid_t task = tree.spawn([&] {
            tree.spawn([] {});
            tree.spawn([&] { tree.spawn([] {}); });
        });
        nubra_own_child(task);
        ASSERT_TRUE(tree.wait_reports(4));
        double start = dtime();
        c.kill(task);
        // Well inside the ten checks.
        EXPECT_LT(dtime() - start, 5.0);
        for (const TreeReport& r : tree.reports()) EXPECT_TRUE(ended(r.pid)) << r.pid;
        int status = own_status(task);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(SIGTERM, WTERMSIG(status));
    }
}

// A task that ends on SIGTERM while a child of it does not: the kill reaps
// the task while it waits for the child, so it is not a zombie meanwhile,
// and its status stays for its owner.
TEST_F(Containment, EndedTaskIsReapedWhileTheKillWaits) {
    ProcTree tree;
    pid_t task = tree.spawn([&] { tree.spawn(ignore_term); });
    nubra_own_child(task);
    ASSERT_TRUE(tree.wait_reports(2));
    std::atomic<bool> done(false);
    double zombie_since = 0, longest_zombie = 0;
    std::thread watch([&] {
        while (!done) {
            double now = dtime();
            if (state_of(task) == 'Z') {
                if (zombie_since == 0) zombie_since = now;
                if (now - zombie_since > longest_zombie) longest_zombie = now - zombie_since;
            } else {
                zombie_since = 0;
            }
            usleep(5000);
        }
    });
    EXPECT_EQ(ERR_PROCESS_DIDNT_EXIT, kill_process_tree(task, 2));
    done = true;
    watch.join();
    EXPECT_LT(longest_zombie, 0.5);
    int status = 0;
    EXPECT_EQ(task, wait_own_child(task, status));
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
    EXPECT_EQ(-1, wait_own_child(task, status));  // collected once
    for (const TreeReport& r : tree.reports()) EXPECT_TRUE(ended(r.pid)) << r.pid;
}

// A kill of a stopped tree: each kind of kill continues what it stopped, so
// the processes end on SIGTERM at once rather than at the final signal.
TEST_F(Containment, StoppedTreesEndAtOnce) {
    struct KILL_CASE {
        const char* name;
        int (*kill)(int task);
    } cases[] = {
        {"kill_process_tree", [](int task) { return kill_process_tree(task, 5); }},
        {"kill_descendants(task)", [](int task) { kill_descendants(task); return 0; }},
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
        int status = own_status(task);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(SIGTERM, WTERMSIG(status));
    }
}

TEST_F(Containment, TermIgnoringTreeIsGoneWhenTheKillReturns) {
    DOUBLE_FORK job;
    ASSERT_TRUE(job.start(0, false, true));
    ProcTree stubborn;
    pid_t task = stubborn.spawn([&] {
        ignore_term();
        stubborn.spawn(ignore_term);
    });
    nubra_own_child(task);
    ASSERT_TRUE(stubborn.wait_reports(2));
    EXPECT_EQ(ERR_PROCESS_DIDNT_EXIT, kill_process_tree(task, 1));
    for (const TreeReport& r : stubborn.reports()) EXPECT_TRUE(ended(r.pid)) << r.pid;
    int status = own_status(task);
    ASSERT_TRUE(WIFSIGNALED(status));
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

// The fatal-signal path, in a process playing the wrapper: contained task
// and daemon that ignore SIGTERM, the task's child and a grandchild that
// double-forked into a session of its own. All are gone once it returns.
TEST_F(Containment, FatalPathEndsEveryProcessOfTheJob) {
    ProcTree tree;
    int go[2];
    ASSERT_EQ(0, pipe(go));
    pid_t wrapper = fork();
    ASSERT_GE(wrapper, 0);
    if (wrapper == 0) {
        nubra_become_subreaper();
        int self = static_cast<int>(getpid());
        pid_t task = tree.spawn([&] {
            if (nubra_contain_new_process(self) != 0) _exit(1);
            ignore_term();
            tree.spawn([&] {
                ignore_term();
                pid_t middle = fork();
                if (middle == 0) {
                    tree.spawn([] {
                        setsid();
                        ignore_term();
                    });
                    _exit(0);
                }
                waitpid(middle, nullptr, 0);
            });
        });
        nubra_own_child(task);
        pid_t daemon = tree.spawn([&] {
            if (nubra_contain_new_process(self) != 0) _exit(1);
            ignore_term();
        });
        nubra_own_child(daemon);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        end_job_processes_now();
        _exit(0);
    }
    ASSERT_TRUE(tree.wait_reports(4));
    ASSERT_EQ(1, write(go[1], "x", 1));
    int status = 0;
    ASSERT_EQ(wrapper, waitpid(wrapper, &status, 0));
    EXPECT_EQ(0, status);
    // Gone already: killed and reaped before it returned.
    for (const TreeReport& r : tree.reports()) EXPECT_EQ(0, state_of(r.pid)) << r.pid;
    close(go[0]);
    close(go[1]);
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
