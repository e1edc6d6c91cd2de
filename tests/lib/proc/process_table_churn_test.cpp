// The process table read while processes come and go: a process that ends
// between the listing of /proc and the reading of its files is passed over,
// and every entry that is kept is a whole, consistent record.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "procinfo.h"

namespace {

// A child that keeps starting processes that end at once.
pid_t start_churner() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            pid_t brief = fork();
            if (brief == 0) _exit(0);
            if (brief > 0) waitpid(brief, nullptr, 0);
        }
    }
    return pid;
}

void check_entries(const PROCESS_TABLE& table) {
    for (const auto& entry : table) {
        const PROCINFO& p = entry.second;
        ASSERT_EQ(entry.first, p.pid);
        ASSERT_GT(p.pid, 0);
        ASSERT_GE(p.parent_pid, 0);
        ASSERT_LT(strnlen(p.command_name, sizeof p.command_name), sizeof p.command_name);
        ASSERT_GE(p.user_cpu_time, 0);
        for (int child : p.child_pids) {
            auto it = table.find(child);
            ASSERT_NE(it, table.end()) << child;
            ASSERT_EQ(it->second.parent_pid, p.pid);
        }
    }
}

TEST(ProcessTableChurn, VanishingProcessesArePassedOver) {
    pid_t churner = start_churner();
    ASSERT_GT(churner, 0);
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE(round);
        PROCESS_TABLE full;
        ASSERT_EQ(0, procinfo_setup(full));
        // The reader itself and the churner are there all along.
        ASSERT_TRUE(full.count(getpid()));
        ASSERT_TRUE(full.count(churner));
        check_entries(full);

        PROCESS_TABLE sub;
        ASSERT_EQ(0, procinfo_setup_subtree(sub, churner));
        ASSERT_TRUE(sub.count(churner));
        check_entries(sub);

        std::vector<int> pids;
        get_descendants(churner, pids);
        for (int pid : pids) ASSERT_NE(pid, churner);
        EXPECT_GE(process_tree_cpu_time(churner), 0);
    }
    kill(churner, SIGKILL);
    waitpid(churner, nullptr, 0);
}

}  // namespace
