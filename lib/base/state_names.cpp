/*
 * Turns state numbers into fixed English display texts. Each public function hands its own
 * constant table of number and text pairs, the number and a fallback text to one shared template,
 * which searches the table from the front and returns the text of the first match. Nothing is
 * allocated or changed, so the returned pointers stay valid for the whole run and must not be
 * freed.
 */
#include "state_names.h"

namespace {

struct StateText {
    int value;
    const char* text;
};

// N is deduced from the array reference, so a table can grow or shrink with no separate count to
// keep in step. The number is compared with the stored value, not used as an index, so gaps and
// negative numbers need no check: rpc_reason_string(0) finds no entry and returns "Unknown
// reason".
template <int N>
const char* lookup(const StateText (&table)[N], int value, const char* fallback) {
    for (const StateText& s : table) {
        if (s.value == value) return s.text;
    }
    return fallback;
}

const StateText kNetworkStatus[] = {
    {0, "online"}, {1, "need connection"}, {2, "don't need connection"},
    {3, "reference site lookup pending"}};

const StateText kRpcReason[] = {
    {1, "Requested by user"}, {2, "To report completed tasks"}, {3, "To fetch work"},
    {4, "To send trickle-up message"}, {5, "Requested by account manager"},
    {6, "Project initialization"}, {7, "Requested by project"}};

// Values are matched whole, not bit by bit: 3, which is 1 and 2 together, gets the fallback.
// Testing bits would also misread 4097 as 4096 plus 1, although it has an entry of its own.
const StateText kSuspendReason[] = {
    {1, "on batteries"},
    {2, "computer is in use"},
    {4, "user request"},
    {8, "time of day"},
    {16, "CPU benchmarks in progress"},
    {32, "need disk space - check preferences"},
    {128, "no recent user activity"},
    {256, "initial delay"},
    {512, "an exclusive app is running"},
    {1024, "CPU is busy"},
    {2048, "network transfer limit exceeded"},
    {4096, "requested by operating system"},
    {4097, "not connected to WiFi network"},
    {4098, "battery low"},
    {4099, "battery thermal protection"},
    {4100, "GUI not active"}};

const StateText kRunMode[] = {{1, "always"}, {2, "according to prefs"}, {3, "never"}};

const StateText kBatteryState[] = {
    {1, "discharging"}, {2, "charging"}, {3, "full"}, {4, "overheated"}};

const StateText kResultClientState[] = {
    {0, "new"}, {1, "downloading"}, {2, "downloaded"}, {3, "compute error"},
    {4, "uploading"}, {5, "uploaded"}, {6, "aborted"}, {7, "upload failed"}};

const StateText kResultSchedulerState[] = {
    {0, "uninitialized"}, {1, "preempted"}, {2, "scheduled"}};

const StateText kActiveTaskState[] = {
    {0, "UNINITIALIZED"}, {1, "EXECUTING"}, {2, "EXITED"}, {3, "WAS_SIGNALED"},
    {4, "EXIT_UNKNOWN"}, {5, "ABORT_PENDING"}, {6, "ABORTED"}, {7, "COULDNT_START"},
    {8, "QUIT_PENDING"}, {9, "SUSPENDED"}, {10, "COPY_PENDING"}};

const StateText kBatchState[] = {
    {0, "uninitialized"}, {1, "in progress"}, {2, "completed"}, {3, "aborted"},
    {4, "retired"}};

}  // namespace

const char* network_status_string(int status) {
    return lookup(kNetworkStatus, status, "unknown");
}

const char* rpc_reason_string(int reason) {
    return lookup(kRpcReason, reason, "Unknown reason");
}

const char* suspend_reason_string(int reason) {
    return lookup(kSuspendReason, reason, "unknown reason");
}

const char* run_mode_string(int mode) { return lookup(kRunMode, mode, "unknown"); }

const char* battery_state_string(int state) {
    return lookup(kBatteryState, state, "unknown");
}

const char* result_client_state_string(int state) {
    return lookup(kResultClientState, state, "unknown");
}

const char* result_scheduler_state_string(int state) {
    return lookup(kResultSchedulerState, state, "unknown");
}

const char* active_task_state_string(int state) {
    return lookup(kActiveTaskState, state, "Unknown");
}

const char* batch_state_string(int state) { return lookup(kBatchState, state, "unknown"); }
