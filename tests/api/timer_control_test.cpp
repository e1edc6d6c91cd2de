// The timer thread's work, driven tick by tick while the test plays the
// client through a real message block (mapped file and System V segment).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "api/client_fixture.h"
#include "error_numbers.h"

using namespace nubra_test;
using namespace nubra_runtime;

namespace {

// Calls the runtime's timer step directly on the test's thread, so time passes as counted ticks,
// ten to a second, and not by the clock. A test puts text into a channel of the shared message
// block as the client would, runs ticks, and then checks the runtime's status, its globals, its
// log or the message it sent back. Tick counts are therefore exact, and adding or dropping a tick
// moves every later deadline in that test. Cases where the runtime exits run partly in another
// thread or a child process, so that the test itself survives.
class TimerControlTest : public AttachedRuntimeTest {
protected:
    // With act_on_requests at 0 the runtime just records what the client asks; with 1 it carries
    // the request out, which can end a thread or the process. init_extra is added to the init
    // data, for example a client process id.
    void start(const std::string& init_extra = "", int act_on_requests = 0) {
        start_runtime(init_extra, act_on_requests);
    }
    // A snapshot: a copy taken before a tick does not show what that tick changed, so the tests
    // call this again after each step.
    NUBRA_STATUS status() {
        NUBRA_STATUS s;
        nubra_get_status(&s);
        return s;
    }
    // Uses up one tick, which counts towards the next whole second. A failed assertion here leaves
    // just this helper, before the tick, and the test goes on.
    void control(const char* msg) {
        ASSERT_TRUE(client_->control_request.send_msg(msg));
        timer_tick();
    }

    // Holds text once a get_msg call has returned true; until then its content is not set.
    char out_[MSG_CHANNEL_TEXT_SIZE];
};

// Compares the whole text, so the order of the lines, the number of decimals and the final newline
// are all part of the contract with the client.
TEST_P(TimerControlTest, ReportFormByteForByte) {
    start();
    EXPECT_EQ(nubra_report_app_status(10, 5, 0.25), 0);
    ASSERT_TRUE(client_->app_status.get_msg(out_));
    EXPECT_STREQ(out_,
                 "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
                 "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
                 "<fraction_done>2.500000e-01</fraction_done>\n");

    EXPECT_EQ(nubra_report_app_status_aux(1, 2, 0.5, 77, 1.5, 2.25), 0);
    // The channel holds one message. This report is refused and leaves the unread one as it was,
    // which is why the next read shows 1, 2 and 0.5, not 3, 3 and 0.5.
    EXPECT_EQ(nubra_report_app_status(3, 3, 0.5), ERR_WRITE_FAILED);  // client has not read yet
    ASSERT_TRUE(client_->app_status.get_msg(out_));
    EXPECT_STREQ(out_,
                 "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
                 "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
                 "<fraction_done>5.000000e-01</fraction_done>\n"
                 "<other_pid>77</other_pid>\n"
                 "<bytes_sent>1.500000</bytes_sent>\n"
                 "<bytes_received>2.250000</bytes_received>\n");
}

// Reading a message must not stop at the first tag it knows: one tick takes in both requests and
// empties the channel.
TEST_P(TimerControlTest, SuspendAndQuitInOneMessageSetBothFlags) {
    start();
    control("<suspend/><quit/>");
    NUBRA_STATUS s = status();
    EXPECT_EQ(s.suspended, 1);
    EXPECT_EQ(s.quit_requested, 1);
    EXPECT_EQ(s.abort_requested, 0);
    EXPECT_FALSE(client_->control_request.has_msg());
}

TEST_P(TimerControlTest, ControlMessagesAreRecordedOnly) {
    start();
    control("<suspend/>");
    EXPECT_EQ(status().suspended, 1);
    int running = running_interrupt_count;
    run_ticks(5);
    EXPECT_EQ(running_interrupt_count, running);  // elapsed time stands still
    control("<resume/>");
    EXPECT_EQ(status().suspended, 0);
    control("<resume/>");  // resume while running is harmless
    EXPECT_EQ(status().suspended, 0);
    // Tags are found anywhere in the message, so the text around them does not matter.
    control("text before <abort/> and after");
    EXPECT_EQ(status().abort_requested, 1);
    nubra_need_network();
    // The poll answers 1 while the network is still awaited and turns to 0 after the client's
    // network_available.
    EXPECT_EQ(nubra_network_poll(), 1);
    control("<reread_app_info/><network_available/>");
    EXPECT_EQ(status().reread_app_info, 1);
    EXPECT_EQ(nubra_network_poll(), 0);
}

TEST_P(TimerControlTest, HeartbeatDeadlineIs300Ticks) {
    start();
    // The capture must exist before the ticks run, since the lines looked for below are written
    // during tick 310.
    StderrCapture capture(slot_.path("err"));
    // Tick 300 reaches the deadline without passing it, and ticks 301 to 309 are not whole
    // seconds, so the client still counts as present.
    run_ticks(309);
    EXPECT_EQ(status().client_lost, 0);
    timer_tick();  // tick 310: the first whole second past the deadline
    EXPECT_EQ(status().client_lost, 1);
    std::string err = capture.text();
    EXPECT_NE(err.find(" No heartbeat from client for 30 sec - exiting\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" timer handler: client dead, exiting\n"), std::string::npos) << err;
}

// Each heartbeat sets the deadline to the current tick plus 300: read at tick 100, it gives 400.
// Tick 400 is not yet past that, so the loss shows at tick 410.
TEST_P(TimerControlTest, HeartbeatMovesTheDeadline) {
    start();
    run_ticks(99);
    ASSERT_TRUE(client_->heartbeat.send_msg("<heartbeat/>"));
    timer_tick();  // tick 100: deadline 400
    EXPECT_FALSE(client_->heartbeat.has_msg());
    EXPECT_EQ(heartbeat_giveup_count, 400);
    run_ticks(300);
    EXPECT_EQ(status().client_lost, 0);
    ASSERT_TRUE(client_->heartbeat.send_msg("<wss>5</wss>"));  // no heartbeat tag: deadline stays
    run_ticks(10);
    EXPECT_EQ(status().client_lost, 1);
    EXPECT_EQ(status().wss, 5);
}

// The cases share one runtime, so their order matters: wss and max_wss carry over from row to row
// when a message leaves them out or gives an unusable value. net_suspended does not carry over; a
// heartbeat without its tag sets it back to 0.
TEST_P(TimerControlTest, HeartbeatValues) {
    start();
    struct Case {
        const char* msg;
        double wss;
        double max_wss;
        int net_suspended;
    } cases[] = {
        {"<heartbeat/><wss>1e9</wss><max_wss>2e9</max_wss>", 1e9, 2e9, 0},
        {"<heartbeat/><wss>inf</wss><max_wss>nan</max_wss>", 1e9, 2e9, 0},  // not finite: kept
        {"<heartbeat/><wss>1e999</wss>", 1e9, 2e9, 0},                      // overflow: kept
        {"<heartbeat/><suspend_network/>", 1e9, 2e9, 1},
        {"<heartbeat/><wss>abc</wss>", 0, 2e9, 0},  // not a number reads as 0
        {"<heartbeat/><suspend_network>1</suspend_network>", 0, 2e9, 1},
        {"<heartbeat/><suspend_network>0</suspend_network>", 0, 2e9, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(client_->heartbeat.send_msg(c.msg));
        timer_tick();
        NUBRA_STATUS s = status();
        EXPECT_EQ(s.wss, c.wss) << c.msg;
        EXPECT_EQ(s.max_wss, c.max_wss) << c.msg;
        EXPECT_EQ(s.net_suspended, c.net_suspended) << c.msg;
    }
}

TEST_P(TimerControlTest, ClientDeathByExitedProcessId) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);  // reaped: the id names no process now
    start("<client_pid>" + std::to_string(gone) + "</client_pid>\n");
    StderrCapture capture(slot_.path("err"));
    // The look for the client's process comes at tick 100, long before the heartbeat deadline
    // could report a loss, so the result below can't come from missing heartbeats.
    run_ticks(99);
    EXPECT_EQ(status().client_lost, 0);
    timer_tick();  // tick 100: within 10 seconds
    EXPECT_EQ(status().client_lost, 1);
    EXPECT_NE(capture.text().find(" NUBRA client no longer exists - exiting\n"), std::string::npos);
}

// The look for the client's process falls on one tick in a hundred; when
// that tick finds a critical section entered, the death found is acted on
// once the section is left, not ten seconds later at the next look.
TEST_P(TimerControlTest, ClientDeathSeenInsideCriticalSectionIsActedOnAfterIt) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    start("<client_pid>" + std::to_string(gone) + "</client_pid>\n");
    StderrCapture capture(slot_.path("err"));
    // 95 ticks outside and 10 inside the section bring the count to 105, so the look at tick 100
    // falls inside it.
    run_ticks(95);
    nubra_begin_critical_section();
    run_ticks(10);  // tick 100 inside the section
    EXPECT_EQ(status().client_lost, 0);
    // Clearing the counter runs no runtime code, so the loss has to be acted on by a later tick,
    // here tick 110.
    in_critical_section = 0;
    run_ticks(10);  // the next once-a-second step, far before tick 200
    EXPECT_EQ(status().client_lost, 1);
    EXPECT_NE(capture.text().find(" NUBRA client no longer exists - exiting\n"), std::string::npos);
}

// The test's own process id serves as a client that is alive. 1000 ticks go far past the 300-tick
// deadline without a heartbeat, so a known living process must replace the heartbeat check.
TEST_P(TimerControlTest, LiveClientProcessNeedsNoHeartbeat) {
    start("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    run_ticks(1000);
    EXPECT_EQ(status().client_lost, 0);
}

// The deadline passes inside the section, where tick 310 would otherwise report the loss. The
// check is put off, not dropped: tick 410, the first whole second after the section, reports it.
TEST_P(TimerControlTest, NoDeathInsideCriticalSection) {
    start();
    nubra_begin_critical_section();
    run_ticks(400);
    EXPECT_EQ(status().client_lost, 0);
    in_critical_section = 0;
    run_ticks(10);
    EXPECT_EQ(status().client_lost, 1);
}

TEST_P(TimerControlTest, TimerFormScalesFractionAndAddsExtras) {
    start("<fraction_done_start>0.2</fraction_done_start>\n<fraction_done_end>0.6</fraction_done_end>\n");
    char buf[MSG_CHANNEL_SIZE];
    // No fraction has been set yet, so the text has no fraction line at all, not a line with 0.
    format_timer_status(buf, sizeof(buf), 3, 2);
    EXPECT_STREQ(buf,
                 "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
                 "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n");
    // The job's own fraction is mapped onto the range from the init data: 0.2 + 0.5 * (0.6 - 0.2)
    // = 0.4.
    nubra_fraction_done(0.5);
    nubra_need_network();
    // The zero for received bytes leaves that line out of the message below.
    nubra_network_usage(10, 0);
    update_app_progress(3, 2);
    ASSERT_TRUE(client_->app_status.get_msg(out_));
    EXPECT_STREQ(out_,
                 "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
                 "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
                 "<want_network>1</want_network>\n"
                 "<fraction_done>4.000000e-01</fraction_done>\n"
                 "<bytes_sent>10.000000</bytes_sent>\n");
    // A fraction that is not a number drops the line, so the client is not sent a value it can't
    // use.
    nubra_fraction_done(NAN);
    format_timer_status(buf, sizeof(buf), 3, 2);
    EXPECT_EQ(std::string(buf).find("fraction_done"), std::string::npos);
}

TEST_P(TimerControlTest, TimerSendsStatusEverySecondUnlessSuspended) {
    start();
    options.timer_sends_status = 1;
    run_to_next_second();
    ASSERT_TRUE(client_->app_status.get_msg(out_));
    EXPECT_NE(std::string(out_).find("<current_cpu_time>"), std::string::npos);
    control("<suspend/>");
    run_to_next_second();
    EXPECT_FALSE(client_->app_status.has_msg());
    // Finishing: one last status, then the timer goes idle.
    finishing = true;
    // This tick sends although the job is still suspended. Afterwards ticks return without even
    // counting, as the unchanged interrupt_count shows.
    timer_tick();
    EXPECT_TRUE(client_->app_status.get_msg(out_));
    EXPECT_TRUE(nubra_disable_timer_thread);
    int ticks = interrupt_count;
    run_ticks(20);
    EXPECT_EQ(interrupt_count, ticks);
}

// Both addresses share one channel that holds one message. The web address goes first, the other
// waits for a later second after the client has read, and each is sent once.
TEST_P(TimerControlTest, GraphicsAddressesWaitForAnEmptyChannel) {
    start();
    nubra_web_graphics_url("http://localhost:8080/");
    nubra_remote_desktop_addr("localhost:5900");
    run_to_next_second();
    ASSERT_TRUE(client_->graphics_info.get_msg(out_));
    EXPECT_STREQ(out_, "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    run_to_next_second();
    ASSERT_TRUE(client_->graphics_info.get_msg(out_));
    EXPECT_STREQ(out_, "<remote_desktop_addr>localhost:5900</remote_desktop_addr>");
    run_to_next_second();
    EXPECT_FALSE(client_->graphics_info.has_msg());
}

// Lives outside the test because the callback takes no arguments. Each test that uses it must set
// it to 0, as both block kinds may run in one process.
int callback_calls = 0;
void count_call() { callback_calls++; }

TEST_P(TimerControlTest, CallbackRunsOnceASecond) {
    start();
    callback_calls = 0;
    nubra_register_timer_callback(count_call);
    run_ticks(30);
    EXPECT_EQ(callback_calls, 3);
    nubra_register_timer_callback(nullptr);
    run_ticks(10);
    EXPECT_EQ(callback_calls, 3);
}

// Inside a critical section a suspend stays pending: suspend_request is set, the status still says
// running, and elapsed time goes on counting. A resume that comes before the section ends
// withdraws it.
TEST_P(TimerControlTest, ActingRuntimeHoldsSuspendInsideCriticalSection) {
    start("", 1);
    nubra_begin_critical_section();
    control("<suspend/>");
    EXPECT_EQ(status().suspended, 0);
    EXPECT_TRUE(suspend_request);
    int running = running_interrupt_count;
    run_ticks(3);
    EXPECT_EQ(running_interrupt_count, running + 3);
    control("<resume/>");  // cancels the pending suspend
    EXPECT_FALSE(suspend_request);
    in_critical_section = 0;
    control("<suspend/>");
    EXPECT_EQ(status().suspended, 1);
}

TEST_P(TimerControlTest, ActingRuntimeQuitEndsTheTimerThreadWithExitRequest) {
    start("", 1);
    ASSERT_TRUE(client_->control_request.send_msg("<quit/>"));
    // The tick gets a thread of its own because the quit ends the thread that handles it; the
    // test's thread must live on to check the exit request.
    std::thread timer([] { timer_tick(); });
    timer.join();
    EXPECT_TRUE(worker_thread_exit_flag);
    EXPECT_EQ(worker_thread_exit_status, 0);
    // The mutex was released on the way out.
    EXPECT_TRUE(mutex.try_lock());
    // Given back before the fork, or the child would start with a copy of a mutex already taken.
    mutex.unlock();
    // The handler carries out the recorded exit, so it runs in a child, which inherits the flag
    // and the status from this process.
    pid_t pid = run_in_child([] { worker_signal_handler(SIGALRM); });
    int status = wait_child(pid, 10);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_P(TimerControlTest, ActingRuntimeAbortReportsAndExits194) {
    start("", 1);
    std::string log = slot_.path("abort_log");
    // The child plays both sides: it sends the abort, handles it in a timer thread and then exits
    // through the handler. Codes 90 to 92 mark a step that went wrong earlier, so 194 means the
    // handler used the recorded status.
    pid_t pid = run_in_child([&] {
        if (!freopen(log.c_str(), "w", stderr)) _exit(90);
        if (!client_->control_request.send_msg("<abort/>")) _exit(91);
        std::thread timer([] { timer_tick(); });
        timer.join();
        if (!worker_thread_exit_flag || worker_thread_exit_status != 194) _exit(92);
        worker_signal_handler(SIGALRM);
    });
    int status = wait_child(pid, 90);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 194);
    EXPECT_NE(read_text_file(log), "");  // the crash report
}

// Runs each test once per kind of block, with the kind's name in the test name.
INSTANTIATE_TEST_SUITE_P(Blocks, TimerControlTest,
                         testing::Values(BlockKind::MAPPED_FILE, BlockKind::SYSV_SEGMENT), block_kind_name);

}  // namespace
