// The client's messages as the runtime's timer thread handles them (the
// heartbeat, process-control and trickle-down channels, taken straight from
// a block of arbitrary bytes, flags and unterminated texts included), and
// the status message as the client side reads it.
#include <stdint.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>

#include "app_ipc.h"
#include "client_sim.h"
#include "fuzz_support.h"
#include "runtime_state.h"
#include "timer_thread.h"

using namespace nubra_runtime;

namespace {

CHANNEL_BLOCK block;
APP_CLIENT_SHM shm_handle;

void reset_state() {
    options = NUBRA_OPTIONS();
    memset(&options, 0, sizeof options);
    // Requests are recorded only, as in the wrapper: nothing exits.
    options.watch_client = 1;
    options.read_control_msgs = 1;
    nubra_status.client_lost = 0;
    nubra_status.suspended = 0;
    nubra_status.quit_requested = 0;
    nubra_status.abort_requested = 0;
    nubra_status.reread_app_info = 0;
    nubra_status.net_suspended = 0;
    nubra_status.wss = 0;
    nubra_status.max_wss = 0;
    shm_handle.shm = &block;
    app_client_shm = &shm_handle;
    standalone = false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool in_dir = chdir(fuzz_support::scratch_dir().c_str()) == 0;
    if (!in_dir) return 0;
    reset_state();

    // The input laid over the whole block, the rest of it zero.
    memset(&block, 0, sizeof block);
    memcpy(&block, data, size < sizeof block ? size : sizeof block);
    // And over the three client-to-application channels in particular.
    for (MSG_CHANNEL* channel : {&block.heartbeat, &block.control_request, &block.trickle_down}) {
        if (size > sizeof block) {
            size_t n = size - sizeof block;
            memcpy(channel->buf, data + sizeof block, n < MSG_CHANNEL_SIZE ? n : MSG_CHANNEL_SIZE);
        }
    }

    handle_heartbeat_msg();
    if (!std::isfinite(nubra_status.wss.load()) || !std::isfinite(nubra_status.max_wss.load())) __builtin_trap();

    char msg[MSG_CHANNEL_TEXT_SIZE];
    if (block.control_request.get_msg(msg)) {
        if (strnlen(msg, sizeof msg) >= sizeof msg) __builtin_trap();
        handle_process_control_msg(msg);
    }
    handle_trickle_down_msg();

    // The input as one message text, for the handlers and the client's reader.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string cut = text.substr(0, MSG_CHANNEL_TEXT_SIZE - 1);
    handle_process_control_msg(cut.c_str());
    double cpu = 0, checkpoint_cpu = 0, fraction = 0;
    parse_status_message(text.c_str(), cpu, checkpoint_cpu, fraction);

    char status[MSG_CHANNEL_SIZE];
    format_report_status(status, sizeof status, cpu, checkpoint_cpu, fraction, 0, 0, 0);
    if (strnlen(status, sizeof status) >= sizeof status) __builtin_trap();
    return 0;
}
