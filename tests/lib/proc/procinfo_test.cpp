/*
 * Checks process tables in two ways: tree arithmetic on hand-made tables with known answers, then
 * reads of live processes through /proc. make_table turns short rows into a linked table, on which
 * totals and descendant walks are compared with sums worked out by hand. The live tests fork
 * children through ProcTree and wait for their reports before reading, so that names, priorities
 * and CPU use are settled by then. Where a child replaces itself by exec it cannot report, and the
 * test polls its name instead.
 */
#include "procinfo.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "lib/proc_tree.h"
#include "lib/scratch_dir.h"

namespace {

const double MB = 1024.0 * 1024.0;

// ---- Tree arithmetic over hand-made tables ----

struct Proc {
    // A parent_pid that matches no row makes the process the top of its own tree, as the rows with
    // parent 1 are.
    int pid, parent_pid;
    double cpu, resident, virt;
    const char* name;
    bool framework, low;
};

PROCESS_TABLE make_table(const std::vector<Proc>& procs) {
    PROCESS_TABLE table;
    for (const Proc& p : procs) {
        PROCINFO info;
        info.pid = p.pid;
        info.parent_pid = p.parent_pid;
        info.user_cpu_time = p.cpu;
        info.resident_size = p.resident;
        info.virtual_size = p.virt;
        snprintf(info.command_name, sizeof(info.command_name), "%s", p.name);
        info.is_framework_process = p.framework;
        info.low_priority = p.low;
        table.emplace(p.pid, info);
    }
    // Linking comes after the last insertion, so a row may stand before its parent or out of pid
    // order.
    find_children(table);
    return table;
}

TEST(ProcTable, FindChildrenListsAscendingIds) {
    PROCESS_TABLE t = make_table({{5, 1, 0, 0, 0, "p", false, false},
                                  {20, 5, 0, 0, 0, "c", false, false},
                                  {10, 5, 0, 0, 0, "c", false, false},
                                  {30, 10, 0, 0, 0, "g", false, false},
                                  {40, 99, 0, 0, 0, "orphan", false, false}});
    EXPECT_EQ((std::vector<int>{10, 20}), t[5].child_pids);
    EXPECT_EQ((std::vector<int>{30}), t[10].child_pids);
    // Its parent 99 is not in the table, so 40 is listed under nobody and has no children itself.
    EXPECT_TRUE(t[40].child_pids.empty());

    std::vector<int> pids;
    get_descendants_in(t, 5, pids);
    // Each child is followed by its own subtree before the next sibling: 10, then 10's child 30,
    // then 20. The starting pid 5 is left out.
    EXPECT_EQ((std::vector<int>{10, 30, 20}), pids);
    // pids still holds three ids from the call above, so an unknown pid must empty the list, not
    // just add nothing.
    get_descendants_in(t, 77, pids);
    EXPECT_TRUE(pids.empty());
}

TEST(ProcTable, TreeTotalsSumCpuAndTakeLargestDescendantSize) {
    // The tree of 100 has CPU 1 + 10 + 5 = 16. Sizes are the largest in the tree, not sums:
    // resident 150 MB from w2, virtual 400 MB from main itself. Process 200 hangs under pid 1 and
    // stays out.
    PROCESS_TABLE t = make_table({{100, 1, 1, 100 * MB, 400 * MB, "main", false, false},
                                  {101, 100, 10, 30 * MB, 50 * MB, "w1", false, false},
                                  {102, 100, 5, 150 * MB, 20 * MB, "w2", false, false},
                                  {200, 1, 7, 1 * MB, 1 * MB, "other", false, false}});
    PROCINFO totals;
    // The pid is an input here: it names the root whose tree procinfo_app totals.
    totals.pid = 100;
    procinfo_app(totals, nullptr, t, nullptr);
    EXPECT_DOUBLE_EQ(16, totals.user_cpu_time + totals.kernel_cpu_time);
    EXPECT_DOUBLE_EQ(150 * MB, totals.resident_size);
    EXPECT_DOUBLE_EQ(400 * MB, totals.virtual_size);
    for (int pid : {100, 101, 102}) {
        EXPECT_TRUE(t[pid].visited) << pid;
        EXPECT_TRUE(t[pid].is_framework_process) << pid;
    }
    EXPECT_FALSE(t[200].visited);
    EXPECT_FALSE(t[200].is_framework_process);
}

TEST(ProcTable, OtherPidsAreSummedAndGraphicsOnlyMarked) {
    PROCESS_TABLE t = make_table({{100, 1, 1, 10 * MB, 10 * MB, "main", false, false},
                                  {300, 1, 2, 20 * MB, 20 * MB, "daemon", false, false},
                                  {301, 300, 4, 5 * MB, 5 * MB, "dchild", false, false},
                                  {400, 1, 8, 1 * MB, 1 * MB, "graphics_app", false, false}});
    std::vector<int> others{300};
    PROCINFO totals;
    totals.pid = 100;
    char graphics[] = "graphics_app";
    procinfo_app(totals, &others, t, graphics);
    // 1 from main, 2 from the daemon and 4 from its child, so a pid in others brings its whole
    // tree. The 8 of graphics_app is not counted.
    EXPECT_DOUBLE_EQ(7, totals.user_cpu_time);
    // Within the daemon's tree the largest size counts, 20 MB rather than 25, and main's 10 MB is
    // added to it.
    EXPECT_DOUBLE_EQ(30 * MB, totals.resident_size);  // named processes add up
    EXPECT_TRUE(t[400].is_framework_process);
    EXPECT_FALSE(t[400].visited);
}

// Parent links that form a loop must not make the walks run forever.
TEST(ProcTable, CyclesEndTheWalks) {
    // Each process is the other's parent. The CPU total 1 + 2 = 3 shows that both were counted
    // exactly once.
    PROCESS_TABLE t = make_table({{2, 3, 1, 0, 0, "a", false, false},
                                  {3, 2, 2, 0, 0, "b", false, false}});
    PROCINFO totals;
    totals.pid = 2;
    procinfo_app(totals, nullptr, t, nullptr);
    EXPECT_DOUBLE_EQ(3, totals.user_cpu_time);
    // The totals walk leaves visited set on the entries it reached, so the flags are cleared
    // before the next walk over the same table.
    for (auto& e : t) e.second.visited = false;
    std::vector<int> pids;
    get_descendants_in(t, 2, pids);
    // Because of the loop, 2 turns up as a child of 3 and is listed once, although the walk
    // started from it.
    EXPECT_EQ((std::vector<int>{3, 2}), pids);
}

TEST(ProcTable, NonFrameworkTotalsSkipOursLowPriorityAndVirtualMachines) {
    // The figures are powers of two, so a total tells which rows went into it: 33 is 1 + 32, the
    // editor and the browser.
    PROCESS_TABLE t = make_table({{10, 1, 1, 1, 1, "editor", false, false},
                                  {11, 1, 2, 2, 2, "nubra_wrapper", true, false},
                                  {12, 1, 4, 4, 4, "niced", false, true},
                                  {13, 1, 8, 8, 8, "VBoxSVC", false, false},
                                  {14, 1, 16, 16, 16, "VBoxXPCOMIPCD", false, false},
                                  {15, 1, 32, 32, 32, "browser", false, false}});
    PROCINFO totals;
    totals.user_cpu_time = 1000;  // cleared first
    procinfo_non_nubra(totals, t);
    EXPECT_DOUBLE_EQ(33, totals.user_cpu_time);
    EXPECT_DOUBLE_EQ(33, totals.resident_size);
    EXPECT_DOUBLE_EQ(33, totals.virtual_size);
}

// ---- Real processes ----

TEST(ProcRead, OwnEntryIsOursWithParentAndStartTime) {
    PROCINFO p;
    ASSERT_TRUE(procinfo_read(getpid(), p));
    EXPECT_EQ(getpid(), p.pid);
    EXPECT_EQ(getppid(), p.parent_pid);
    EXPECT_TRUE(p.is_framework_process);
    EXPECT_GT(p.start_time, 0u);
    EXPECT_GT(p.resident_size, 0);
    EXPECT_GE(p.virtual_size, p.resident_size);
    // CPU time is reported in user_cpu_time alone, which is why the tests below compare only that
    // field with measured totals.
    EXPECT_EQ(0, p.kernel_cpu_time);
    EXPECT_FALSE(procinfo_read(-1, p));
}

struct NameCase {
    const char* name;
    int nice_value;
    bool framework;
    bool low_priority;
};

// Names with blanks and parentheses, the framework's name in any case,
// nice 19 as low priority.
TEST(ProcRead, NamesFrameworkMarkAndPriorityOfRealProcesses) {
    // getpriority may return -1 as a valid priority, so only errno, cleared beforehand, tells an
    // error. The test is skipped when niced because children inherit the value and the cases with
    // 0 do not set it.
    errno = 0;
    if (getpriority(PRIO_PROCESS, 0) != 0 || errno) GTEST_SKIP() << "tests run niced";
    const NameCase cases[] = {
        {"a (b) c)", 0, false, false},
        {"x NUBRA y", 0, true, false},
        {"worker", 19, false, true},
        {"worker", 10, false, false},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ProcTree tree;
        pid_t pid = tree.spawn([&] {
            prctl(PR_SET_NAME, c.name);
            if (c.nice_value) setpriority(PRIO_PROCESS, 0, c.nice_value);
        });
        // A child reports only after its setup has run, so the name and the nice value are in
        // place before the read.
        ASSERT_TRUE(tree.wait_reports(1));
        PROCINFO p;
        ASSERT_TRUE(procinfo_read(pid, p));
        EXPECT_STREQ(c.name, p.command_name);
        EXPECT_EQ(getpid(), p.parent_pid);
        EXPECT_EQ(c.framework, p.is_framework_process);
        EXPECT_EQ(c.low_priority, p.low_priority);
    }
}

// Names longer than the kernel's 15 bytes: a program and a script run
// through its interpreter are named in full; a name set by the process
// itself, which matches neither, stays as the kernel has it.
TEST(ProcRead, NamesLongerThanTheKernelKeepsAreWhole) {
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    std::string program = dir / "a_very_long_program_name";
    std::string script = dir / "a_long_script_name_here.sh";
    {
        // The inner block closes both streams before the program is run: Linux refuses to execute
        // a file that is still open for writing.
        std::ifstream in("/bin/sleep", std::ios::binary);
        std::ofstream out(program, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nkill -STOP $$\n";  // waits stopped, with no child
    }
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    struct {
        std::string path;
        const char* expected;
    } cases[] = {
        {program, "a_very_long_program_name"},
        {script, "a_long_script_name_here.sh"},
    };
    for (const auto& c : cases) {
        ProcTree tree;
        // exec replaces the child before it can report, so wait_reports would time out here. The
        // process is still ended by ProcTree, which keeps the pid of each direct child.
        pid_t pid = tree.spawn([&] {
            execl(c.path.c_str(), c.path.c_str(), "30", (char*)nullptr);
            _exit(127);
        });
        PROCINFO p;
        // Until exec is done the child still has the test's own name. Comparing just 15 bytes lets
        // a shortened name end the wait, so that the full comparison below is what fails on it.
        bool named = test_support::wait_for(
            [&] { return procinfo_read(pid, p) && strncmp(p.command_name, c.expected, 15) == 0; }, 10);
        EXPECT_TRUE(named) << p.command_name;
        EXPECT_STREQ(p.command_name, c.expected);
    }
    ProcTree tree;
    // The name has 16 characters and the kernel keeps 15, so the final x is lost.
    pid_t pid = tree.spawn([] { prctl(PR_SET_NAME, "renamed_itself_x"); });
    ASSERT_TRUE(tree.wait_reports(1));
    PROCINFO p;
    ASSERT_TRUE(procinfo_read(pid, p));
    EXPECT_STREQ(p.command_name, "renamed_itself_");
}

TEST(ProcRead, SizesAreBytes) {
    ProcTree tree;
    pid_t pid = tree.spawn([] {});
    ASSERT_TRUE(tree.wait_reports(1));
    PROCINFO p;
    ASSERT_TRUE(procinfo_read(pid, p));
    char path[64];
    // The first two fields of statm are the total and the resident size in pages, so both are
    // multiplied by the page size: with 4096-byte pages, 1000 pages are 4096000 bytes.
    snprintf(path, sizeof(path), "/proc/%d/statm", pid);
    std::ifstream statm(path);
    double size_pages = 0, resident_pages = 0;
    statm >> size_pages >> resident_pages;
    long page = sysconf(_SC_PAGESIZE);
    EXPECT_DOUBLE_EQ(size_pages * page, p.virtual_size);
    // The resident count lags a little behind the pages a process touches;
    // a unit mistake would be off by a factor of 1024 or more.
    EXPECT_NEAR(resident_pages * page, p.resident_size, 0.25 * resident_pages * page);
}

// Fixture with a live tree of four processes. Nested spawn calls run in forked copies of tree, so
// the test's own copy knows the deeper processes only from their reports, which all come through
// the one inherited pipe.
class RealTreeTest : public ::testing::Test {
protected:
    // main burns 0.2 s and starts two children that burn 0.3 s each; the
    // first child starts a grandchild that burns 0.1 s.
    void SetUp() override {
        root = tree.spawn([this] {
            tree.spawn([this] {
                tree.spawn([] { ProcTree::burn(0.1); });
                ProcTree::burn(0.3);
            });
            tree.spawn([] { ProcTree::burn(0.3); });
            ProcTree::burn(0.2);
        });
        ASSERT_TRUE(tree.wait_reports(4));
    }
    ProcTree tree;
    pid_t root = 0;
};

TEST_F(RealTreeTest, TreeCpuTimeIsAtLeastTheSumOfItsProcesses) {
    double sum = tree.total_cpu();
    // 0.2 + 0.3 + 0.3 + 0.1 s, the least that the four processes burned before reporting.
    ASSERT_GE(sum, 0.9);
    double measured = process_tree_cpu_time(root);
    EXPECT_GE(measured, sum - 0.05);  // the kernel counts in 10 ms ticks
    EXPECT_LE(measured, sum + 0.2);

    // The whole-host table gives the same figure.
    PROCESS_TABLE full;
    ASSERT_EQ(0, procinfo_setup(full));
    PROCINFO totals;
    totals.pid = root;
    procinfo_app(totals, nullptr, full, nullptr);
    EXPECT_NEAR(measured, totals.user_cpu_time, 0.05);
}

TEST_F(RealTreeTest, DescendantsDepthFirstChildrenAscending) {
    std::vector<int> children, grandchildren;
    for (const TreeReport& r : tree.reports()) {
        if (r.parent_pid == root) children.push_back(r.pid);
    }
    // Reports arrive in the order the processes finish burning, which says nothing about their
    // pids, so the children are sorted to match the ascending order of the walk.
    std::sort(children.begin(), children.end());
    ASSERT_EQ(2u, children.size());
    std::vector<int> expected;
    for (int child : children) {
        expected.push_back(child);
        for (const TreeReport& r : tree.reports()) {
            if (r.parent_pid == child) expected.push_back(r.pid);
        }
    }
    ASSERT_EQ(3u, expected.size());
    std::vector<int> pids;
    get_descendants(root, pids);
    EXPECT_EQ(expected, pids);

    // Subtree and whole-host tables hold the same tree.
    PROCESS_TABLE full, sub;
    ASSERT_EQ(0, procinfo_setup(full));
    ASSERT_EQ(0, procinfo_setup_subtree(sub, root));
    std::vector<int> from_full, from_sub;
    get_descendants_in(full, root, from_full);
    get_descendants_in(sub, root, from_sub);
    EXPECT_EQ(expected, from_full);
    EXPECT_EQ(expected, from_sub);
}

TEST(ProcTreeGone, EndedProcessHasNoCpuAndNoDescendants) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    ASSERT_GT(pid, 0);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(0, process_tree_cpu_time(pid));
    // Filled beforehand, so the check below also shows that old contents are removed.
    std::vector<int> pids{1, 2, 3};
    get_descendants(pid, pids);
    EXPECT_TRUE(pids.empty());
}

}  // namespace
