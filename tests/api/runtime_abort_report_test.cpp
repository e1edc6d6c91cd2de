// An abort that the runtime carries out itself: the real timer thread (with
// its own stack) writes the crash report and the process ends with 194.
#include <gtest/gtest.h>

#include <string>

#include "api/client_fixture.h"
#include "util.h"

using namespace nubra_test;

namespace {

// Child: the runtime started for real, acting on the client's requests
// itself; the main thread only reports once and then waits.
void run_acting_runtime() {
    diagnostics_finish();  // as in a fresh process
    NUBRA_OPTIONS o = wrapper_options();
    o.act_on_requests = 1;
    if (nubra_init_options(&o) != 0 || nubra_is_standalone()) _exit(98);
    nubra_report_app_status(1, 0, 0.5);
    for (int i = 0; i < 1200; i++) nubra_sleep(0.05);
    _exit(97);
}

class RuntimeAbortReport : public testing::TestWithParam<BlockKind> {
protected:
    ClientSlot slot_{GetParam()};
};

TEST_P(RuntimeAbortReport, TimerThreadReportsAndExits194) {
    ASSERT_TRUE(slot_.ok());
    slot_.write_init_data("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    pid_t pid = run_in_child(run_acting_runtime);
    CHANNEL_BLOCK* client = slot_.block();
    char out[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(test_support::wait_for([&] { return client->app_status.get_msg(out); }, 20, 0.02));
    ASSERT_TRUE(client->control_request.send_msg("<abort/>"));
    int status = wait_child(pid, 90);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 194);
    const std::string log = read_text_file(slot_.path("stderr.txt"));
    // The report's parts in their order, the listing of the threads naming
    // the reporting thread, and no finish marker.
    const char* parts[] = {"Crashed executable name: ", "built using NUBRA library version 7.5.0\n",
                           "Machine type ", "\nThreads of process ", "(this thread)",
                           "\nLoaded images:\n"};
    size_t at = 0;
    for (const char* part : parts) {
        size_t found = log.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << log;
        at = found;
    }
    // The report came from the timer thread: the line marked as the
    // reporting thread is not the main thread's (whose id is the process's).
    size_t self = log.find("(this thread)");
    size_t line_start = log.rfind('\n', self) + 1;
    std::string self_line = log.substr(line_start, self - line_start);
    EXPECT_EQ(self_line.find("Thread " + std::to_string(pid) + " "), std::string::npos) << self_line;
    EXPECT_NE(log.find("Thread " + std::to_string(pid) + " "), std::string::npos) << log;
    EXPECT_FALSE(file_exists(slot_.path("nubra_finish_called")));
}

INSTANTIATE_TEST_SUITE_P(Blocks, RuntimeAbortReport,
                         testing::Values(BlockKind::MAPPED_FILE, BlockKind::SYSV_SEGMENT), block_kind_name);

}  // namespace
