// Display texts for the state numbers of the client's state model. Each
// function returns a constant text; a value outside its table gives the
// fallback text named below. They never fail.
#ifndef NUBRA_STATE_NAMES_H
#define NUBRA_STATE_NAMES_H

// 0..3; fallback "unknown".
const char* network_status_string(int status);
// 1..7; fallback "Unknown reason".
const char* rpc_reason_string(int reason);
// One reason at a time (powers of two 1..4096 but 64, and 4097..4100);
// combinations and other values give "unknown reason".
const char* suspend_reason_string(int reason);
// 1..3; fallback "unknown".
const char* run_mode_string(int mode);
// 1..4; fallback "unknown".
const char* battery_state_string(int state);
// 0..7; fallback "unknown".
const char* result_client_state_string(int state);
// 0..2; fallback "unknown".
const char* result_scheduler_state_string(int state);
// 0..10; fallback "Unknown".
const char* active_task_state_string(int state);
// 0..4; fallback "unknown".
const char* batch_state_string(int state);

#endif
