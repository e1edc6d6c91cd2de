// Process-wide state of the application runtime (internal to the runtime
// and its tests).
//
// Two threads share this state: the main (worker) thread and the timer
// thread. Values they both touch are atomics; relaxed order is enough where
// a reader may see a value one tick old. The records that only start-up
// writes (options, aid, app_client_shm) are written before the timer
// thread is created, which orders them for it.
#ifndef NUBRA_RUNTIME_STATE_H
#define NUBRA_RUNTIME_STATE_H

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "init_data.h"
#include "nubra_api.h"

namespace nubra_runtime {

// NUBRA_STATUS with fields the timer thread writes while the main thread reads.
struct SHARED_STATUS {
#define SHARED_STATUS_FIELD(type, name) std::atomic<type> name{0};
    NUBRA_STATUS_FIELDS(SHARED_STATUS_FIELD)
#undef SHARED_STATUS_FIELD
};

struct UPLOAD_FILE_STATUS {
    std::string name;
    int status;
};

// --- start-up, shutdown, timer (see nubra_api.h) ---
extern NUBRA_OPTIONS options;
extern SHARED_STATUS nubra_status;
extern APP_INIT_DATA aid;
extern std::atomic<bool> standalone;
extern APP_CLIENT_SHM* app_client_shm;
extern double initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> fraction_done;
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<int> app_min_checkpoint_period;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;
extern std::atomic<bool> suspend_request;
extern std::atomic<int> interrupt_count;
extern std::atomic<int> running_interrupt_count;
extern std::atomic<int> heartbeat_giveup_count;
// A look at the client's process fell inside a critical section: it is made
// at the first once-a-second step outside one.
extern std::atomic<bool> client_check_due;
extern std::atomic<bool> finishing;
extern std::atomic<bool> nubra_disable_timer_thread;
extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
// Keeps the handling of one control message apart from the pending-suspend
// decision at the end of a critical section.
extern std::mutex mutex;

// --- trickle, upload, network, graphics ---
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> handle_trickle_downs;
extern std::atomic<bool> have_trickle_down;
extern std::atomic<bool> want_network;
extern std::atomic<bool> have_network;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;
extern std::mutex upload_file_status_mutex;  // guards upload_file_status
extern std::atomic<void (*)()> timer_callback;
extern char web_graphics_url[256];
extern std::atomic<bool> send_web_graphics_url;
extern char remote_desktop_addr[256];
extern std::atomic<bool> send_remote_desktop_addr;
extern std::mutex graphics_mutex;  // guards the two address texts

// Ticks of the 0.1 s timer after which a missing heartbeat means the client
// is gone (30 s).
const int HEARTBEAT_GIVEUP_TICKS = 300;
// Checkpoint period when neither the init data nor the application gives one.
const int DEFAULT_CHECKPOINT_PERIOD = 300;
// Exit status of a job that ends on the client's abort request.
const int EXIT_STATUS_ABORTED = 194;

// The larger of app_min_checkpoint_period and aid.checkpoint_period
// (truncated), or DEFAULT_CHECKPOINT_PERIOD if that is 0.
int checkpoint_period_seconds();

// True when a message block is attached (never in standalone mode).
inline bool attached() { return app_client_shm != nullptr && app_client_shm->shm != nullptr; }

}  // namespace nubra_runtime

#endif
