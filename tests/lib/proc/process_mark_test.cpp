// Marks read back from the environment of real processes.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "error_numbers.h"
#include "process_mark.h"
#include "lib/scratch_dir.h"

namespace {

// A sleeping child started with exactly the environment env.
class MarkedChild {
public:
    // Taking env by value keeps the strings alive until execve has read them through the pointers
    // in envp. The polling ends after about 5 s even if sleep was never seen.
    explicit MarkedChild(std::vector<std::string> env) {
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
            execve("/bin/sleep", argv, envp.data());
            // execve returns only when it fails. _exit then ends the forked copy without running
            // the test program's exit handlers or flushing its copied stdio buffers.
            _exit(127);
        }
        // The environment is the new program's once exec has replaced the
        // forked copy: wait until /proc shows sleep.
        for (int i = 0; i < 500; i++) {
            char buf[64] = {};
            std::string comm = "/proc/" + std::to_string(pid_) + "/comm";
            FILE* f = fopen(comm.c_str(), "r");
            if (f) {
                bool got = fgets(buf, sizeof(buf), f) != nullptr;
                fclose(f);
                // The comm file ends its name in a newline, so the newline is part of the
                // comparison.
                if (got && std::string(buf) == "sleep\n") break;
            }
            usleep(10000);
        }
    }
    ~MarkedChild() {
        // The kill comes first, as waitpid alone would block until the 30 s sleep is over.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    int pid() const { return pid_; }

private:
    int pid_;
};

// rand is never seeded here, so it repeats from run to run. The pid tells runs apart, rand the
// calls within one run.
std::string unique_value() { return "test-" + std::to_string(getpid()) + "-" + std::to_string(rand()); }

TEST(ProcessMark, EntryIsComparedWhole) {
    std::string v = unique_value();
    MarkedChild exact({"A=1", std::string(NUBRA_SIM_MARK_VAR "=") + v, "Z=2"});
    MarkedChild longer({std::string(NUBRA_SIM_MARK_VAR "=") + v + "x"});
    // One byte short of v, so a comparison that stops at the end of the shorter text would wrongly
    // match.
    MarkedChild shorter({std::string(NUBRA_SIM_MARK_VAR "=") + v.substr(0, v.size() - 1)});
    MarkedChild other_name({std::string(NUBRA_SLOT_MARK_VAR "=") + v});
    EXPECT_TRUE(process_has_mark(exact.pid(), NUBRA_SIM_MARK_VAR, v.c_str()));
    EXPECT_FALSE(process_has_mark(longer.pid(), NUBRA_SIM_MARK_VAR, v.c_str()));
    EXPECT_FALSE(process_has_mark(shorter.pid(), NUBRA_SIM_MARK_VAR, v.c_str()));
    EXPECT_FALSE(process_has_mark(other_name.pid(), NUBRA_SIM_MARK_VAR, v.c_str()));

    std::vector<int> pids;
    ASSERT_EQ(0, processes_with_mark(NUBRA_SIM_MARK_VAR, v.c_str(), pids));
    // Equality with a one-element list needs a value that nothing else on the host carries, hence
    // unique_value.
    EXPECT_EQ(std::vector<int>{exact.pid()}, pids);
}

TEST(ProcessMark, MarkFoundBehindALargeEnvironment) {
    std::string v = unique_value();
    // Well past one read of the environment, so the entry straddles reads.
    MarkedChild child({"BIG=" + std::string(20000, 'b'), std::string(NUBRA_SIM_MARK_VAR "=") + v});
    EXPECT_TRUE(process_has_mark(child.pid(), NUBRA_SIM_MARK_VAR, v.c_str()));
}

TEST(ProcessMark, GoneOrInvalidProcessHasNoMark) {
    EXPECT_FALSE(process_has_mark(0, NUBRA_SIM_MARK_VAR, "x"));
    EXPECT_FALSE(process_has_mark(-1, NUBRA_SIM_MARK_VAR, "x"));
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    // Reaping removes the /proc entry, which a zombie would still have.
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(process_has_mark(pid, NUBRA_SIM_MARK_VAR, "x"));
}

TEST(ProcessMark, SlotValueNamesTheDirectory) {
    ScratchDir a, b;
    char va[64], vb[64], va2[64];
    ASSERT_EQ(0, slot_mark_value(a.path().c_str(), va, sizeof(va)));
    ASSERT_EQ(0, slot_mark_value(b.path().c_str(), vb, sizeof(vb)));
    // The same directory spelled differently must give the same value.
    ASSERT_EQ(0, slot_mark_value((a.path() + "/.").c_str(), va2, sizeof(va2)));
    EXPECT_STRNE(va, vb);
    EXPECT_STREQ(va, va2);

    char small[3] = "zz";
    EXPECT_EQ(ERR_BUFFER_OVERFLOW, slot_mark_value(a.path().c_str(), small, sizeof(small)));
    // small started as "zz", so an empty string here shows that the failing call cleared it.
    EXPECT_STREQ("", small);
    EXPECT_EQ(ERR_FILE_MISSING, slot_mark_value((a.path() + "/missing").c_str(), va, sizeof(va)));
}

}  // namespace
