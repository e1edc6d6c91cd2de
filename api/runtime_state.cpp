// Definitions of the runtime's process-wide state.
#include "runtime_state.h"

#include <climits>

const char* api_version = "API_VERSION_7.5.0";

namespace nubra_runtime {

// All off until start-up copies the caller's record in, so an earlier nubra_exit kills no
// descendants and releases the lock only if slot_lock_held() says so.
NUBRA_OPTIONS options = {0, 0, 0, 0, 0, 0, 0, 0};
SHARED_STATUS nubra_status;
// Its constructor leaves project_preferences null, which makes the free() in the first
// nubra_parse_init_data_file harmless.
APP_INIT_DATA aid;
std::atomic<bool> standalone{false};
APP_CLIENT_SHM* app_client_shm = nullptr;
double initial_wu_cpu_time = 0;
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};
std::atomic<double> fraction_done{0};
std::atomic<int> time_until_checkpoint{0};
std::atomic<int> app_min_checkpoint_period{0};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> in_critical_section{0};
std::atomic<bool> suspend_request{false};
std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
// A tick number to compare with interrupt_count, not a duration: start-up at tick 50 sets it to
// 350.
std::atomic<int> heartbeat_giveup_count{0};
std::atomic<bool> client_check_due{false};
std::atomic<bool> finishing{false};
std::atomic<bool> nubra_disable_timer_thread{false};
pthread_t worker_thread_handle;
pthread_t timer_thread_handle;
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};
std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};
std::mutex mutex;

std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> have_new_upload_file{false};
std::atomic<bool> handle_trickle_downs{false};
std::atomic<bool> have_trickle_down{true};
std::atomic<bool> want_network{false};
std::atomic<bool> have_network{true};
std::vector<UPLOAD_FILE_STATUS> upload_file_status;
std::mutex upload_file_status_mutex;
std::atomic<void (*)()> timer_callback{nullptr};
char web_graphics_url[256];
std::atomic<bool> send_web_graphics_url{false};
char remote_desktop_addr[256];
std::atomic<bool> send_remote_desktop_addr{false};
std::mutex graphics_mutex;

int checkpoint_period_seconds() {
    // A period that is negative, not a number or beyond int range comes
    // from a damaged init_data.xml: none, or the largest period there is.
    double p = aid.checkpoint_period;
    // Written as !(p > 0) because that also catches NaN, for which p <= 0 would be false. The
    // INT_MAX test must precede the cast, since converting an out-of-range double to int is
    // undefined. 59.9 becomes 59.
    int period = !(p > 0) ? 0 : p >= INT_MAX ? INT_MAX : static_cast<int>(p);
    int min_period = app_min_checkpoint_period.load();
    if (min_period > period) period = min_period;
    // Tested after truncation and the minimum: 0.5 with no minimum gives 300, while 0.5 with a
    // minimum of 20 gives 20.
    return period == 0 ? DEFAULT_CHECKPOINT_PERIOD : period;
}

}  // namespace nubra_runtime
