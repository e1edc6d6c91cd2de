// A slot the wrapper cannot write, end to end: the log's follow-up line
// gives the system's reason and the path, not a guess at a full disk, both
// when an input archive cannot be unpacked or the output archive written,
// and when the lock file cannot be made. A read-only slot is read-only for the wrapper's own user: run as
// root, the wrapper is started as nobody.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "slot_support.h"
#include "zip/lying_archive.h"

namespace {

using slot_support::SLOT;
using test_support::contains;

const uid_t NOBODY = 65534;

struct LAUNCH {
    bool read_only_slot = false;
    rlim_t max_file_size = 0;  // 0: unchanged
};

// Starts the wrapper in slot with its standard error in a file beside the
// slot (the slot itself may refuse it). Its pid, or -1.
pid_t launch(const SLOT& slot, const std::string& err_path, const LAUNCH& how) {
    std::vector<std::string> all = test_support::wrapper_command();
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(slot.dir.c_str()) != 0) _exit(120);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int in = open("/dev/null", O_RDONLY);
    if (err < 0 || in < 0) _exit(121);
    dup2(err, 2);
    dup2(in, 0);
    if (how.read_only_slot && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(123);
    }
    if (how.max_file_size) {
        // Over the limit a write fails with EFBIG instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {how.max_file_size, how.max_file_size};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
    }
    execvp(argv[0], argv.data());
    _exit(122);
}

struct FAILURE_CASE {
    const char* what;
    LAUNCH how;
    bool with_archive;
    bool with_output;        // the task writes 120 KB of output to archive
    std::string first_line;  // the message the follow-up line comes after
    std::string reason;      // the system's reason in the follow-up line
    std::string path_name;   // what the follow-up names below the slot
    double wait_seconds;     // until the follow-up is in the log
};

const FAILURE_CASE CASES[] = {
    // The lock is taken before the archive is touched: it is what fails.
    {"read-only slot, input archive", {true, 0}, true, false, "Can't acquire lockfile (-121) - waiting 35s\n",
     "Permission denied", "/nubra_lockfile", 30},
    {"file size limit, input archive", {false, 64 * 1024}, true, false, "nubra_unzip() error: 50\n",
     "File too large", "/big.bin", 30},
    {"read-only slot, no input archive", {true, 0}, false, false, "Can't acquire lockfile (-121) - waiting 35s\n",
     "Permission denied", "/nubra_lockfile", 30},
    {"file size limit, output archive", {false, 64 * 1024}, false, true, "nubra_zip() failed: 14\n",
     "File too large", "/temp.zip", 30},
};

class SlotWriteFailure : public ::testing::TestWithParam<size_t> {};

TEST_P(SlotWriteFailure, FollowUpLineNamesReasonAndPath) {
    const FAILURE_CASE& c = CASES[GetParam()];
    test_support::TempDir root("/tmp", "nubra_rofail");
    ASSERT_FALSE(root.path().empty());
    chmod(root.path().c_str(), 0755);
    SLOT slot;
    ASSERT_FALSE(slot.dir.empty());
    std::string job = "<job_desc>\n";
    if (c.with_output) {
        // Each file stays under the limit; their archive (they do not
        // compress) does not.
        slot.script("t.sh", "head -c 60000 /dev/urandom > out1.dat\nhead -c 60000 /dev/urandom > out2.dat");
        job += "<zip_output><zipfilename>out.zip</zipfilename><filename>\\.dat$</filename></zip_output>\n";
    } else {
        slot.script("t.sh", "echo ran > ran.txt");
    }
    if (c.with_archive) {
        {
            ziptest::ARCHIVE a(slot.path("in.zip"));
            ASSERT_TRUE(a.add("small.txt", "x"));
            ASSERT_TRUE(a.add("big.bin", std::string(256 * 1024, 'b')));
            ASSERT_TRUE(a.close());
        }
        chmod(slot.path("in.zip").c_str(), 0644);
        job += "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n";
    }
    slot.write("job.xml", job + "<task><application>t.sh</application></task>\n</job_desc>\n");
    if (c.how.read_only_slot) {
        ASSERT_EQ(chmod(slot.dir.c_str(), 0555), 0);
    }
    std::string err_path = root.path() + "/wrapper_stderr.log";
    pid_t pid = launch(slot, err_path, c.how);
    ASSERT_GT(pid, 0);
    // The lock case would wait 35 s for its second try: the first
    // message and its follow-up are what is looked at.
    const std::string follow_up_start = c.first_line;
    bool seen = test_support::wait_for(
        [&] {
            std::string log = test_support::read_file(err_path) + slot.read("stderr.txt");
            size_t at = log.find(c.first_line);
            return at != std::string::npos && log.find('\n', at + c.first_line.size()) != std::string::npos;
        },
        c.wait_seconds);
    // A refused lock is tried again after 35 s: that wait is not looked at.
    bool waits_for_lock = c.first_line.rfind("Can't acquire lockfile", 0) == 0;
    bool ends = (c.with_archive || c.with_output) && !waits_for_lock;
    int status = test_support::wait_child(pid, ends ? 30 : 0.1);
    chmod(slot.dir.c_str(), 0755);
    // Early lines reach the standard error it was started with, later ones
    // the log in the slot.
    std::string log = test_support::read_file(err_path) + slot.read("stderr.txt");
    ASSERT_TRUE(seen) << c.what << "\n" << log;
    if (ends) {
        ASSERT_TRUE(WIFEXITED(status)) << c.what << "\n" << log;
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.what << "\n" << log;
    }
    size_t at = log.find(c.first_line) + c.first_line.size();
    std::string next = log.substr(at, log.find('\n', at) - at);
    EXPECT_TRUE(contains(next, c.reason)) << c.what << ": " << next;
    EXPECT_TRUE(contains(next, slot.dir + c.path_name)) << c.what << ": " << next;
    EXPECT_FALSE(contains(next, "disk full")) << c.what << ": " << next;
    EXPECT_FALSE(slot.exists("ran.txt")) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, SlotWriteFailure, ::testing::Range<size_t>(0, sizeof(CASES) / sizeof(CASES[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (const char* p = CASES[info.param].what; *p; p++) {
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             }
                             return name;
                         });

}  // namespace
