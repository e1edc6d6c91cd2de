/*
 * Checks functions that turn an integer code into a fixed display text, using one table of cases
 * and one test body. A case carries a function pointer, the code to pass and the text expected
 * back; gtest builds one test per row, and the body makes a single call through the pointer. The
 * rows cover codes that have a text and codes outside them, where a fallback text must come back.
 * The tests share no changing state, so they can run in any order, and a new code needs a new row,
 * not a new body.
 */
#include "state_names.h"
#include "param_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The functions under test share this signature, which lets rows for different functions sit in
// one table. They take a plain int, so a row can pass -1 or 100, which name no state.
typedef const char* (*StateNameFunction)(int);

// Rows are filled by position, so moving a field means changing the rows too. The two char
// pointers refer to string literals, which live as long as the program, so a row can be copied
// freely and needs no cleanup.
struct StateNameCase {
    // Needed because a function pointer has no readable name at run time. It goes into the failure
    // message and the test name, and nothing checks that it matches the pointer in the next field,
    // so a copied row must have both changed.
    const char* function_name;
    // Called with no null check, so a row must name a real function.
    StateNameFunction function;
    // The code to look up, negative values included. For suspend_reason_string the lookup is by
    // whole value, not by bit: 4097 equals 4096 + 1 yet has its own text, while 3, 6 and 24 are
    // sums of two named values and give the fallback. 64 lies between 32 and 128, which have
    // texts, but has none itself.
    int value;
    // Compared exactly, including case. The fallback differs between functions:
    // active_task_state_string gives "Unknown", rpc_reason_string "Unknown reason",
    // suspend_reason_string "unknown reason" and the others "unknown".
    const char* text;
};

class StateNameTest : public ::testing::TestWithParam<StateNameCase> {};

// For the row with run_mode_string and 2 this calls run_mode_string(2) and expects "according to
// prefs"; for the row with 4 the same body expects "unknown".
TEST_P(StateNameTest, GivesTableTextOrFallback) {
    const StateNameCase& c = GetParam();
    // The std::string makes this a comparison of characters; two char pointers under EXPECT_EQ
    // would be compared as addresses. Building it from a null pointer is undefined, so a function
    // must return a real string for unknown codes too. The streamed part shows which call failed,
    // for example battery_state_string(5).
    EXPECT_EQ(std::string(c.function(c.value)), c.text) << c.function_name << "(" << c.value << ")";
}

// Every value of every table, and values beside each table (its fallback);
// for the suspend reasons also a combination of two reasons.
INSTANTIATE_TEST_SUITE_P(
    Tables, StateNameTest,
    ::testing::Values(
        StateNameCase{"network_status_string", network_status_string, 0, "online"},
        StateNameCase{"network_status_string", network_status_string, 1, "need connection"},
        StateNameCase{"network_status_string", network_status_string, 2, "don't need connection"},
        StateNameCase{"network_status_string", network_status_string, 3, "reference site lookup pending"},
        StateNameCase{"network_status_string", network_status_string, -1, "unknown"},
        StateNameCase{"network_status_string", network_status_string, 4, "unknown"},
        StateNameCase{"network_status_string", network_status_string, 100, "unknown"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 1, "Requested by user"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 2, "To report completed tasks"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 3, "To fetch work"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 4, "To send trickle-up message"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 5, "Requested by account manager"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 6, "Project initialization"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 7, "Requested by project"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 0, "Unknown reason"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, -1, "Unknown reason"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 8, "Unknown reason"},
        StateNameCase{"run_mode_string", run_mode_string, 1, "always"},
        StateNameCase{"run_mode_string", run_mode_string, 2, "according to prefs"},
        StateNameCase{"run_mode_string", run_mode_string, 3, "never"},
        StateNameCase{"run_mode_string", run_mode_string, 0, "unknown"},
        StateNameCase{"run_mode_string", run_mode_string, 4, "unknown"},
        StateNameCase{"run_mode_string", run_mode_string, -1, "unknown"},
        StateNameCase{"battery_state_string", battery_state_string, 1, "discharging"},
        StateNameCase{"battery_state_string", battery_state_string, 2, "charging"},
        StateNameCase{"battery_state_string", battery_state_string, 3, "full"},
        StateNameCase{"battery_state_string", battery_state_string, 4, "overheated"},
        StateNameCase{"battery_state_string", battery_state_string, 0, "unknown"},
        StateNameCase{"battery_state_string", battery_state_string, 5, "unknown"},
        StateNameCase{"battery_state_string", battery_state_string, -1, "unknown"},
        StateNameCase{"result_client_state_string", result_client_state_string, 0, "new"},
        StateNameCase{"result_client_state_string", result_client_state_string, 1, "downloading"},
        StateNameCase{"result_client_state_string", result_client_state_string, 2, "downloaded"},
        StateNameCase{"result_client_state_string", result_client_state_string, 3, "compute error"},
        StateNameCase{"result_client_state_string", result_client_state_string, 4, "uploading"},
        StateNameCase{"result_client_state_string", result_client_state_string, 5, "uploaded"},
        StateNameCase{"result_client_state_string", result_client_state_string, 6, "aborted"},
        StateNameCase{"result_client_state_string", result_client_state_string, 7, "upload failed"},
        StateNameCase{"result_client_state_string", result_client_state_string, -1, "unknown"},
        StateNameCase{"result_client_state_string", result_client_state_string, 8, "unknown"},
        StateNameCase{"result_scheduler_state_string", result_scheduler_state_string, 0, "uninitialized"},
        StateNameCase{"result_scheduler_state_string", result_scheduler_state_string, 1, "preempted"},
        StateNameCase{"result_scheduler_state_string", result_scheduler_state_string, 2, "scheduled"},
        StateNameCase{"result_scheduler_state_string", result_scheduler_state_string, -1, "unknown"},
        StateNameCase{"result_scheduler_state_string", result_scheduler_state_string, 3, "unknown"},
        StateNameCase{"active_task_state_string", active_task_state_string, 0, "UNINITIALIZED"},
        StateNameCase{"active_task_state_string", active_task_state_string, 1, "EXECUTING"},
        StateNameCase{"active_task_state_string", active_task_state_string, 2, "EXITED"},
        StateNameCase{"active_task_state_string", active_task_state_string, 3, "WAS_SIGNALED"},
        StateNameCase{"active_task_state_string", active_task_state_string, 4, "EXIT_UNKNOWN"},
        StateNameCase{"active_task_state_string", active_task_state_string, 5, "ABORT_PENDING"},
        StateNameCase{"active_task_state_string", active_task_state_string, 6, "ABORTED"},
        StateNameCase{"active_task_state_string", active_task_state_string, 7, "COULDNT_START"},
        StateNameCase{"active_task_state_string", active_task_state_string, 8, "QUIT_PENDING"},
        StateNameCase{"active_task_state_string", active_task_state_string, 9, "SUSPENDED"},
        StateNameCase{"active_task_state_string", active_task_state_string, 10, "COPY_PENDING"},
        StateNameCase{"active_task_state_string", active_task_state_string, -1, "Unknown"},
        StateNameCase{"active_task_state_string", active_task_state_string, 11, "Unknown"},
        StateNameCase{"batch_state_string", batch_state_string, 0, "uninitialized"},
        StateNameCase{"batch_state_string", batch_state_string, 1, "in progress"},
        StateNameCase{"batch_state_string", batch_state_string, 2, "completed"},
        StateNameCase{"batch_state_string", batch_state_string, 3, "aborted"},
        StateNameCase{"batch_state_string", batch_state_string, 4, "retired"},
        StateNameCase{"batch_state_string", batch_state_string, -1, "unknown"},
        StateNameCase{"batch_state_string", batch_state_string, 5, "unknown"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 1, "on batteries"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 2, "computer is in use"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 4, "user request"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 8, "time of day"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 16, "CPU benchmarks in progress"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 32, "need disk space - check preferences"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 128, "no recent user activity"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 256, "initial delay"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 512, "an exclusive app is running"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 1024, "CPU is busy"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 2048, "network transfer limit exceeded"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 4096, "requested by operating system"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 4097, "not connected to WiFi network"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 4098, "battery low"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 4099, "battery thermal protection"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 4100, "GUI not active"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 0, "unknown reason"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 3, "unknown reason"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 64, "unknown reason"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 4101, "unknown reason"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 8192, "unknown reason"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 6, "unknown reason"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, -1, "unknown reason"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 24, "unknown reason"}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             // gtest requires test names that are unique within the suite and made
                             // of letters, digits and underscores. The value alone would repeat,
                             // as -1 is used with several functions, so the function name and the
                             // row's index are passed as well. The index follows table order, so
                             // inserting a row shifts it for the rows after.
                             return test_support::param_name(info.index, p.function_name, p.value);
                         });

}  // namespace
