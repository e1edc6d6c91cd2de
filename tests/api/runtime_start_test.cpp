// Start-up: init data, standalone mode, attaching the block, checkpoint
// period, and the log prefix.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>

#include "api/client_fixture.h"
#include "error_numbers.h"
#include "filesys.h"
#include "util.h"

using namespace nubra_test;
using namespace nubra_runtime;

namespace {

// These cases start the runtime inside the test process itself, so is_job_main is cleared; the
// cases that look at the slot's lock start it in a forked child instead.
NUBRA_OPTIONS no_lock_options() {
    NUBRA_OPTIONS o = wrapper_options();
    o.is_job_main = 0;
    return o;
}

// No init_data.xml is written, so start-up has no key to attach with and must still return 0.
// Standalone then means no client to watch, a null app_client_shm and the default checkpoint
// period of 300.
TEST(RuntimeStart, WithoutInitDataRunsStandalone) {
    ScratchDir dir;
    ClientSlot slot(BlockKind::MAPPED_FILE);  // a block exists but nothing names it
    ASSERT_TRUE(slot.ok());
    start_quiet_diagnostics();
    NUBRA_OPTIONS o = no_lock_options();
    std::string err;
    {
        StderrCapture capture(dir / "err");
        EXPECT_EQ(nubra_init_options_general(o), 0);
        err = capture.text();
    }
    EXPECT_NE(err.find(" Can't open init data file - running in standalone mode\n"), std::string::npos) << err;
    EXPECT_EQ(nubra_is_standalone(), 1);
    EXPECT_EQ(options.watch_client, 0);
    EXPECT_EQ(app_client_shm, nullptr);
    EXPECT_EQ(time_until_checkpoint, 300);
    // Nothing has reported progress yet, and -1 marks that; 0 would read as a real fraction.
    EXPECT_EQ(nubra_get_fraction_done(), -1);
    // Reporting must succeed although app_client_shm is null, so a job can make the same calls
    // with or without a client.
    EXPECT_EQ(nubra_report_app_status(1, 1, 0.5), 0);
    // The limit is relative to the running tick counter: if interrupt_count stands at 40, giving
    // up is due at 340. Comparing with a plain 300 would hold only for a counter at zero.
    EXPECT_EQ(heartbeat_giveup_count, interrupt_count + 300);
}

TEST(RuntimeStart, UnreadableInitDataRunsStandalone) {
    ScratchDir dir;
    ClientSlot slot(BlockKind::MAPPED_FILE);
    ASSERT_TRUE(slot.ok());
    // The closing app_init_data tag is left out, so the file opens but the reader fails, even
    // though shm_key itself is well formed.
    write_text_file(slot.path("init_data.xml"), "<app_init_data>\n<shm_key>-1</shm_key>\n");
    start_quiet_diagnostics();
    NUBRA_OPTIONS o = no_lock_options();
    StderrCapture capture(dir / "err");
    EXPECT_EQ(nubra_init_options_general(o), 0);
    EXPECT_NE(capture.text().find(" Can't parse init data file - running in standalone mode\n"), std::string::npos);
    EXPECT_EQ(nubra_is_standalone(), 1);
}

// Here the init data is complete and parses; start-up fails one step later, when no segment
// answers to the key. The logged message tells this fallback from the two before it, which end in
// the same standalone state.
TEST(RuntimeStart, MissingSegmentRunsStandalone) {
    ScratchDir dir;
    ClientSlot slot(BlockKind::MAPPED_FILE);
    ASSERT_TRUE(slot.ok());
    write_text_file(slot.path("init_data.xml"), "<app_init_data>\n<shm_key>" + std::to_string(unused_shm_key()) +
                                                     "</shm_key>\n</app_init_data>\n");
    start_quiet_diagnostics();
    NUBRA_OPTIONS o = no_lock_options();
    StderrCapture capture(dir / "err");
    EXPECT_EQ(nubra_init_options_general(o), 0);
    EXPECT_NE(capture.text().find(" Can't set up shared mem: -1. Will run in standalone mode.\n"), std::string::npos);
    EXPECT_EQ(nubra_is_standalone(), 1);
    EXPECT_EQ(options.watch_client, 0);
}

// Holds no state; it only carries the block kind, so that the same attach test runs over a mapped
// file and over a SysV segment.
class AttachTest : public testing::TestWithParam<BlockKind> {};

TEST_P(AttachTest, InitDataKeySelectsTheBlock) {
    ClientSlot slot(GetParam());
    ASSERT_TRUE(slot.ok());
    slot.write_init_data("<wu_cpu_time>12.5</wu_cpu_time>\n");
    start_quiet_diagnostics();
    NUBRA_OPTIONS o = no_lock_options();
    ASSERT_EQ(nubra_init_options_general(o), 0);
    EXPECT_EQ(nubra_is_standalone(), 0);
    ASSERT_TRUE(attached());
    EXPECT_EQ(options.watch_client, 1);
    // The one wu_cpu_time element seeds three values: the starting CPU time, the total reported
    // before any tick, and the CPU time of the last checkpoint. A restarted job thus goes on
    // counting from 12.5, not from 0.
    EXPECT_DOUBLE_EQ(initial_wu_cpu_time, 12.5);
    double t = 0;
    nubra_wu_cpu_time(t);
    EXPECT_DOUBLE_EQ(t, 12.5);
    EXPECT_DOUBLE_EQ(last_checkpoint_cpu_time, 12.5);

    // Both sides see the same memory.
    ASSERT_TRUE(slot.block()->control_request.send_msg("<reread_app_info/>"));
    // The request sits in the channel until a tick reads it. Calling the tick by hand makes the
    // flag visible to nubra_get_status without waiting for a timer thread.
    timer_tick();
    NUBRA_STATUS s;
    nubra_get_status(&s);
    EXPECT_EQ(s.reread_app_info, 1);

    APP_INIT_DATA copy;
    EXPECT_EQ(nubra_get_init_data(copy), 0);
    EXPECT_EQ(copy.shm_key, slot.shm_key());
    EXPECT_DOUBLE_EQ(copy.wu_cpu_time, 12.5);
}

INSTANTIATE_TEST_SUITE_P(Blocks, AttachTest, testing::Values(BlockKind::MAPPED_FILE, BlockKind::SYSV_SEGMENT),
                         block_kind_name);

// The record is complete, so it parses, and a mapped block does exist in the slot; ending
// standalone therefore shows that key 0 did not select that block.
TEST(RuntimeStart, ShmKeyZeroMeansSysvSegmentNotFile) {
    // init data without shm_key gives key 0: the mapped file is not used.
    ClientSlot slot(BlockKind::MAPPED_FILE);
    ASSERT_TRUE(slot.ok());
    write_text_file(slot.path("init_data.xml"), "<app_init_data>\n</app_init_data>\n");
    start_quiet_diagnostics();
    NUBRA_OPTIONS o = no_lock_options();
    ScratchDir dir;
    StderrCapture capture(dir / "err");
    ASSERT_EQ(nubra_init_options_general(o), 0);
    EXPECT_NE(capture.text().find("Can't set up shared mem"), std::string::npos);
    EXPECT_EQ(nubra_is_standalone(), 1);
}

// Without the element the default of 300 applies. Otherwise the fraction is cut off, not rounded
// (59.9 gives 59), and the application's minimum wins when it is larger: 60 against 120 gives 120.
TEST(RuntimeStart, CheckpointPeriodIsTheLargerOfInitDataAndApplication) {
    struct Case {
        const char* element;
        int app_min;
        int expected;
    } cases[] = {{"", 0, 300}, {"<checkpoint_period>60</checkpoint_period>\n", 0, 60},
                 {"<checkpoint_period>60</checkpoint_period>\n", 120, 120},
                 {"<checkpoint_period>59.9</checkpoint_period>\n", 0, 59}};
    start_quiet_diagnostics();
    for (const Case& c : cases) {
        ClientSlot slot(BlockKind::MAPPED_FILE);
        ASSERT_TRUE(slot.ok());
        slot.write_init_data(c.element);
        // This is a global that start-up reads, so it is set before the call and in every row;
        // otherwise the 120 of the third row would carry over into the fourth. The last row leaves
        // it at 0.
        app_min_checkpoint_period = c.app_min;
        NUBRA_OPTIONS o = no_lock_options();
        ASSERT_EQ(nubra_init_options_general(o), 0);
        EXPECT_EQ(time_until_checkpoint, c.expected) << c.element << " min " << c.app_min;
    }
}

// The child's exit status names the step that failed: 90 start-up, 91 the default options, 92
// diagnostics or the lock file, 93 no status sent within about 10 seconds (100 waits of 0.1).
TEST(RuntimeStart, DefaultStartUpTurnsEveryRuntimeServiceOn) {
    ClientSlot slot(BlockKind::MAPPED_FILE);
    ASSERT_TRUE(slot.ok());
    slot.write_init_data();
    pid_t pid = run_in_child([] {
        diagnostics_finish();  // as in a fresh process, whatever ran before here
        if (nubra_init() != 0) _exit(90);
        const NUBRA_OPTIONS& o = options;
        bool defaults = !o.reserved && o.is_job_main && o.watch_client && o.read_control_msgs &&
                        o.timer_sends_status && o.act_on_requests && !o.forked_worker && !o.multi_process;
        if (!defaults) _exit(91);
        if (!diagnostics_is_initialized() || !file_exists("nubra_lockfile")) _exit(92);
        // The timer thread sends the status once a second by itself.
        for (int i = 0; i < 100; i++) {
            if (app_client_shm->shm->app_status.has_msg()) _exit(0);
            nubra_sleep(0.1);
        }
        _exit(93);
    });
    int status = wait_child(pid, 30);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(file_exists(slot.path("stderr.txt")));
}

// stderr.txt cannot be opened (a directory has its name). Start-up logs
// that on the standard error it has and still takes the lock, reads the
// init data and attaches the channel, so the client's quit reaches the job;
// and the standard error descriptor is not handed to the next file opened.
TEST(RuntimeStart, LogsThatCannotBeSetUpLeaveTheJobUnderControl) {
    ClientSlot slot(BlockKind::MAPPED_FILE);
    ASSERT_TRUE(slot.ok());
    slot.write_init_data();
    ASSERT_EQ(mkdir(slot.path("stderr.txt").c_str(), 0755), 0);
    // Queued before the child exists, so the child can see the quit only if start-up attaches this
    // very block and goes on to read its channel.
    ASSERT_TRUE(slot.block()->control_request.send_msg("<quit/>"));
    pid_t pid = run_in_child([] {
        // Start-up must meet diagnostics not yet set up, whatever earlier
        // cases of this program did in the process the child is forked from.
        nubra_finish_diag();
        // Standard error is pointed at err.txt before start-up, because the message about the
        // failed diagnostics goes there and the parent reads it afterwards.
        int err = open("err.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || dup2(err, 2) != 2) _exit(20);
        close(err);
        NUBRA_OPTIONS o = wrapper_options();
        if (nubra_init_options(&o) != 0) _exit(21);
        if (nubra_is_standalone()) _exit(22);
        FILE* result = fopen("result.txt", "w");
        // A new file takes the lowest free descriptor. Had start-up closed descriptor 2,
        // result.txt would get it, and the warning printed next would land in the job's result.
        if (!result || fileno(result) == 2) _exit(23);
        fprintf(stderr, "warning text\n");
        fclose(result);
        // Another instance is kept out of the slot.
        pid_t other = fork();
        if (other == 0) {
            FILE_LOCK fl;
            // Error numbers are negative and an exit status holds 0 to 255, so the sign is turned:
            // a held lock's -154 leaves as 154. A lock wrongly granted gives 0 and fails the check
            // below.
            _exit(-fl.lock("nubra_lockfile"));
        }
        int status = 0;
        waitpid(other, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != -ERR_FCNTL_FAILED) _exit(24);
        NUBRA_STATUS s;
        // Polls for up to about 10 seconds (500 waits of 20 ms), since the quit arrives through
        // the runtime's own timer and not through a call made here.
        for (int i = 0; i < 500; i++) {
            nubra_get_status(&s);
            if (s.quit_requested) _exit(0);
            usleep(20000);
        }
        _exit(25);
    });
    int status = wait_child(pid, 60);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Checked together with the warning text in err.txt: the line must be in the one file and
    // absent from the other.
    EXPECT_EQ(read_text_file(slot.path("result.txt")), "");
    std::string err = read_text_file(slot.path("err.txt"));
    EXPECT_NE(err.find(" Can't set up diagnostics (-108) - going on without them\n"), std::string::npos) << err;
    EXPECT_NE(err.find("warning text\n"), std::string::npos) << err;
}

TEST(MsgPrefix, TimeAndProcessId) {
    char buf[256];
    EXPECT_EQ(nubra_msg_prefix(buf, sizeof(buf)), buf);
    std::string expected_tail = " (" + std::to_string(getpid()) + "):";
    std::string s(buf);
    EXPECT_TRUE(std::regex_match(s, std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\([0-9]+\\):"))) << s;
    // The time takes eight characters, as in 12:34:56, so the tail with the process id starts at
    // index 8. The pattern above checks only the shape; this checks that the id is this process's.
    EXPECT_EQ(s.substr(8), expected_tail);
}

TEST(MsgPrefix, SmallBufferKeepsTheFirstCharacters) {
    char full[256];
    char small[8];
    // Filled with a non-null byte so that a length of 7 proves the call wrote the terminator
    // itself: seven characters and a null in eight bytes, such as 12:34:5.
    memset(small, 'z', sizeof(small));
    nubra_msg_prefix(small, sizeof(small));
    nubra_msg_prefix(full, sizeof(full));
    EXPECT_EQ(strlen(small), 7u);
    // The time may have moved on between the calls; the colons stay put.
    EXPECT_EQ(small[2], ':');
    EXPECT_EQ(small[5], ':');
    EXPECT_EQ(std::string(full).substr(0, 2), std::string(small).substr(0, 2));
}

TEST(RuntimeInfo, CpuTimeAndNetworkUsage) {
    // volatile keeps the compiler from dropping the loop, whose only purpose is to use up
    // measurable CPU time on this thread.
    volatile double x = 0;
    for (int i = 0; i < 20000000; i++) x = x + i * 0.5;
    EXPECT_GT(nubra_worker_thread_cpu_time(), 0);
    nubra_network_usage(100, 200);
    EXPECT_EQ(bytes_sent, 100);
    EXPECT_EQ(bytes_received, 200);
}

}  // namespace
