// The runtime started for real in a child process (timer thread, SIGALRM
// every 0.1 s) while this process plays the client on the message block.
#include <gtest/gtest.h>

#include <string>

#include "api/client_fixture.h"
#include "util.h"

using namespace nubra_test;

namespace {

// Child: starts the runtime as the wrapper does, then polls its status like
// the wrapper's main loop and ends with a status that says what it saw.
void run_wrapper_like_child() {
    diagnostics_finish();  // as in a fresh process
    NUBRA_OPTIONS o = wrapper_options();
    if (nubra_init_options(&o) != 0 || nubra_is_standalone()) _exit(98);
    for (int i = 0; i < 600; i++) {
        NUBRA_STATUS s;
        nubra_get_status(&s);
        if (s.suspended && s.quit_requested) _exit(3);
        if (s.client_lost) _exit(4);
        nubra_report_app_status(1, 0, 0.5);
        nubra_sleep(0.05);
    }
    _exit(97);
}

class RuntimeThreadTest : public testing::TestWithParam<BlockKind> {
protected:
    ClientSlot slot_{GetParam()};
};

TEST_P(RuntimeThreadTest, ControlMessageReachesTheMainThread) {
    ASSERT_TRUE(slot_.ok());
    slot_.write_init_data();
    pid_t pid = run_in_child(run_wrapper_like_child);
    CHANNEL_BLOCK* client = slot_.block();
    char out[MSG_CHANNEL_TEXT_SIZE];
    // Wait for the first status report: the runtime is up.
    ASSERT_TRUE(test_support::wait_for([&] { return client->app_status.get_msg(out); }, 20, 0.02));
    EXPECT_NE(std::string(out).find("<fraction_done>5.000000e-01</fraction_done>\n"), std::string::npos);
    client->heartbeat.send_msg("<heartbeat/>");
    ASSERT_TRUE(client->control_request.send_msg("<suspend/><quit/>"));
    int status = wait_child(pid, 20);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_FALSE(client->control_request.has_msg());
    EXPECT_TRUE(file_exists(slot_.path("stderr.txt")));
}

TEST_P(RuntimeThreadTest, VanishedClientProcessIsNoticed) {
    ASSERT_TRUE(slot_.ok());
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    slot_.write_init_data("<client_pid>" + std::to_string(gone) + "</client_pid>\n");
    pid_t pid = run_in_child(run_wrapper_like_child);
    // 100 ticks of a little over 0.1 s each; the bound leaves room for a busy host.
    int status = wait_child(pid, 25);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 4);
    std::string err = read_text_file(slot_.path("stderr.txt"));
    EXPECT_NE(err.find(" NUBRA client no longer exists - exiting\n"), std::string::npos) << err;
}

// With the runtime acting on requests itself (the nubra_init default), a
// suspended job is held in the SIGALRM handler. A quit, an abort or the
// client's death while it is held still ends the process, with the status
// of that exit.
struct HeldExitCase {
    const char* name;
    const char* request;  // sent after the suspend; null: the client vanishes
    int status;
    double bound;  // seconds
};

TEST_P(RuntimeThreadTest, ExitDecidedWhileSuspendedEndsTheProcess) {
    const HeldExitCase cases[] = {
        {"quit", "<quit/>", 0, 20},
        {"abort", "<abort/>", 194, 40},
        // Looked for every 100 ticks; the bound leaves room for a busy host.
        {"client death", nullptr, 0, 40},
    };
    for (const HeldExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClientSlot slot(GetParam());
        ASSERT_TRUE(slot.ok());
        std::string extra;
        if (!c.request) {
            pid_t gone = fork();
            if (gone == 0) _exit(0);
            ASSERT_GT(gone, 0);
            waitpid(gone, nullptr, 0);
            extra = "<client_pid>" + std::to_string(gone) + "</client_pid>\n";
        }
        slot.write_init_data(extra);
        pid_t pid = run_in_child([] {
            diagnostics_finish();  // as in a fresh process
            if (nubra_init() != 0 || nubra_is_standalone()) _exit(98);
            for (;;) nubra_sleep(1);
        });
        CHANNEL_BLOCK* client = slot.block();
        char out[MSG_CHANNEL_TEXT_SIZE];
        // The timer thread's first status: the runtime is up.
        ASSERT_TRUE(test_support::wait_for([&] { return client->app_status.get_msg(out); }, 20, 0.02));
        ASSERT_TRUE(client->control_request.send_msg("<suspend/>"));
        ASSERT_TRUE(test_support::wait_for([&] { return !client->control_request.has_msg(); }, 20, 0.02));
        usleep(500000);  // several SIGALRMs: the main thread is now held
        if (c.request) {
            ASSERT_TRUE(client->control_request.send_msg(c.request));
        }
        int status = wait_child(pid, c.bound);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_FALSE(file_exists(slot.path("nubra_lockfile")));
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, RuntimeThreadTest,
                         testing::Values(BlockKind::MAPPED_FILE, BlockKind::SYSV_SEGMENT), block_kind_name);

}  // namespace
