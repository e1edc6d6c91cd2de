/*
 * Checks the functions that turn numeric state codes into display text. One table holds a
 * function, a code and the expected text in each row, and a single parameterized test calls the
 * function and compares the result. Rows pair known codes with codes outside the table, since an
 * unknown code must give a fallback text. The fallback wording differs between functions, so each
 * row spells it out.
 */
#include "state_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tested functions share this signature, which lets one table hold them all; a function taking
// an enum type would not fit.
typedef const char* (*StateNameFunction)(int);

struct StateNameCase {
    // Repeats the name as text because a function pointer cannot show it in a failure message.
    const char* function_name;
    StateNameFunction function;
    int value;
    const char* text;
};

class StateNameTest : public ::testing::TestWithParam<StateNameCase> {};

// Runs once for each row of the table, so a wrong text is reported for its own code and the other
// rows still run.
TEST_P(StateNameTest, GivesTableTextOrFallback) {
    const StateNameCase& c = GetParam();
    // Building a std::string makes this compare characters; two const char pointers would be
    // compared by address.
    EXPECT_EQ(std::string(c.function(c.value)), c.text) << c.function_name << "(" << c.value << ")";
}

// Many rows sit at the edge of a range, such as 3 and 4 for the network status or 7 and 8 for the
// RPC reason. Suspend reasons need more: 3 lies between valid codes and gets the fallback, while
// 4096, 4097 and 4100 are separate codes with texts of their own and 4101 is not.
INSTANTIATE_TEST_SUITE_P(
    Tables, StateNameTest,
    ::testing::Values(
        StateNameCase{"network_status_string", network_status_string, 0, "online"},
        StateNameCase{"network_status_string", network_status_string, 3, "reference site lookup pending"},
        StateNameCase{"network_status_string", network_status_string, 4, "unknown"},
        StateNameCase{"network_status_string", network_status_string, -1, "unknown"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 0, "Unknown reason"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 1, "Requested by user"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 7, "Requested by project"},
        StateNameCase{"rpc_reason_string", rpc_reason_string, 8, "Unknown reason"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 1, "on batteries"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 32, "need disk space - check preferences"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 64, "unknown reason"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 3, "unknown reason"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 4096, "requested by operating system"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 4097, "not connected to WiFi network"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 4100, "GUI not active"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 4101, "unknown reason"},
        StateNameCase{"suspend_reason_string", suspend_reason_string, 0, "unknown reason"},
        StateNameCase{"run_mode_string", run_mode_string, 2, "according to prefs"},
        StateNameCase{"run_mode_string", run_mode_string, 0, "unknown"},
        StateNameCase{"battery_state_string", battery_state_string, 4, "overheated"},
        StateNameCase{"battery_state_string", battery_state_string, 5, "unknown"},
        StateNameCase{"result_client_state_string", result_client_state_string, 0, "new"},
        StateNameCase{"result_client_state_string", result_client_state_string, 7, "upload failed"},
        StateNameCase{"result_client_state_string", result_client_state_string, 8, "unknown"},
        StateNameCase{"result_scheduler_state_string", result_scheduler_state_string, 2, "scheduled"},
        StateNameCase{"result_scheduler_state_string", result_scheduler_state_string, 3, "unknown"},
        StateNameCase{"active_task_state_string", active_task_state_string, 0, "UNINITIALIZED"},
        StateNameCase{"active_task_state_string", active_task_state_string, 10, "COPY_PENDING"},
        StateNameCase{"active_task_state_string", active_task_state_string, 11, "Unknown"},
        StateNameCase{"batch_state_string", batch_state_string, 4, "retired"},
        StateNameCase{"batch_state_string", batch_state_string, 5, "unknown"}));

}  // namespace
