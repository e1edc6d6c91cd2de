// Start-up of the runtime: options, lock file, init data, message block,
// timer thread and interval timer; and the simple getters.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/time.h>

#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "log_lines.h"
#include "slot_lock.h"
#include "runtime_state.h"
#include "timer_thread.h"
#include "util.h"

using namespace nubra_runtime;

namespace {

const char* const INIT_DATA_FILE = "init_data.xml";
const int LOCK_RETRY_SECONDS = 35;
// Large enough for everything the timer thread may run, the crash report
// of the abort path and a sanitizer's frames included.
const size_t TIMER_THREAD_STACK_SIZE = 1024 * 1024;

NUBRA_OPTIONS default_options() {
    NUBRA_OPTIONS o;
    memset(&o, 0, sizeof(o));
    o.is_job_main = 1;
    o.watch_client = 1;
    o.read_control_msgs = 1;
    o.timer_sends_status = 1;
    o.act_on_requests = 1;
    return o;
}

// One handle for the life of the process: a repeated start-up re-attaches
// it instead of leaking a new one.
APP_CLIENT_SHM client_shm_handle;

void attach_client_shm() {
    char prefix[256];
    void* block = nullptr;
    int retval = aid.shm_key == -1 ? attach_shmem_mmap(MMAPPED_FILE_NAME, &block) : attach_shmem(aid.shm_key, &block);
    if (retval) {
        app_client_shm = nullptr;
        fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                nubra_msg_prefix(prefix, sizeof(prefix)), -1);
        standalone = true;
        return;
    }
    client_shm_handle.shm = static_cast<CHANNEL_BLOCK*>(block);
    app_client_shm = &client_shm_handle;
}

}  // namespace

void take_slot_lock_or_exit() {
    if (slot_lock_held()) return;
    char prefix[256];
    char reason[PATH_MAX + 128];
    int retval = lock_slot();
    if (retval == 0) return;
    describe_lock_failure(retval, errno, reason, sizeof reason);
    fprintf(stderr, "%s " LOG_LOCK_REFUSED "%d) - waiting %ds\n", nubra_msg_prefix(prefix, sizeof(prefix)),
            retval, LOCK_RETRY_SECONDS);
    fprintf(stderr, "%s %s\n", nubra_msg_prefix(prefix, sizeof(prefix)), reason);
    nubra_sleep(LOCK_RETRY_SECONDS);
    retval = lock_slot();
    if (retval == 0) return;
    describe_lock_failure(retval, errno, reason, sizeof reason);
    fprintf(stderr, "%s " LOG_LOCK_REFUSED "%d)" LOG_LOCK_GIVEN_UP "\n", nubra_msg_prefix(prefix, sizeof(prefix)), retval);
    fprintf(stderr, "%s %s\n", nubra_msg_prefix(prefix, sizeof(prefix)), reason);
    retval = nubra_temporary_exit(600, "Waiting to acquire lock", false);
    // Start-up never returns without the lock: when the marker cannot be
    // written the process still ends, as a temporary exit would.
    fprintf(stderr, "%s Can't write temporary exit file (%d) - exiting anyway\n",
            nubra_msg_prefix(prefix, sizeof(prefix)), retval);
    nubra_exit(0);
}

int nubra_init() {
    // Diagnostics are started by nubra_init_options_general.
    options = default_options();
    return nubra_init_options(&options);
}

int nubra_init_parallel() {
    // The forked master/worker start is not offered: the flag in the
    // caller's record does not select it, so this is an ordinary start-up.
    NUBRA_OPTIONS o = default_options();
    o.forked_worker = 1;
    return nubra_init_options(&o);
}

int nubra_init_options(NUBRA_OPTIONS* opt) {
    if (!opt) return ERR_UNEXPECTED_NULL_POINTER;
    int retval = nubra_init_options_general(*opt);
    if (retval) return retval;
    retval = start_timer_thread();
    if (retval) return retval;

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = worker_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &sa, nullptr) != 0) {
        perror("nubra start_timer_thread() sigaction");
        return -1;
    }
    struct itimerval value;
    value.it_value.tv_sec = 0;
    value.it_value.tv_usec = 100000;
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) {
        perror("nubra start_timer_thread() setitimer");
        return retval;
    }
    return 0;
}

int nubra_init_options_general(NUBRA_OPTIONS& opt) {
    char prefix[256];
    options = opt;
    if (!diagnostics_is_initialized()) {
        // Without its logs the job still needs the lock, the init data and
        // the channel: returning here would leave it out of the client's
        // control. The failure goes to the standard error there is.
        int retval = nubra_init_diagnostics(NUBRA_DIAG_DEFAULTS);
        if (retval) {
            fprintf(stderr, "%s Can't set up diagnostics (%d) - going on without them\n",
                    nubra_msg_prefix(prefix, sizeof(prefix)), retval);
        }
    }
    nubra_status.client_lost = 0;
    nubra_status.suspended = 0;
    nubra_status.quit_requested = 0;
    nubra_status.abort_requested = 0;

    if (options.is_job_main) take_slot_lock_or_exit();

    if (nubra_parse_init_data_file()) {
        standalone = true;
    } else if (standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n", nubra_msg_prefix(prefix, sizeof(prefix)));
    } else {
        attach_client_shm();
    }

    initial_wu_cpu_time = aid.wu_cpu_time;
    fraction_done = -1;
    time_until_checkpoint = checkpoint_period_seconds();
    last_checkpoint_cpu_time = aid.wu_cpu_time;
    last_wu_cpu_time = aid.wu_cpu_time;
    if (standalone) options.watch_client = 0;
    heartbeat_giveup_count = interrupt_count + HEARTBEAT_GIVEUP_TICKS;
    client_check_due = false;
    return 0;
}

int start_timer_thread() {
    char prefix[256];
    worker_thread_handle = pthread_self();

    pthread_attr_t attr;
    int retval = pthread_attr_init(&attr);
    if (retval == 0) retval = pthread_attr_setstacksize(&attr, TIMER_THREAD_STACK_SIZE);
    // Nobody joins it: when it ends (an exit decided on its side), its
    // resources go back at once.
    if (retval == 0) retval = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (retval == 0) {
        // The thread starts with SIGALRM blocked so that the interval
        // timer's signal can never reach it, not even before it runs.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    pthread_attr_destroy(&attr);
    if (retval) {
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d", nubra_msg_prefix(prefix, sizeof(prefix)),
                retval);
        return retval;
    }
    return 0;
}

int nubra_parse_init_data_file() {
    char prefix[256];
    free(aid.project_preferences);
    aid.project_preferences = nullptr;
    aid.clear();
    aid.checkpoint_period = DEFAULT_CHECKPOINT_PERIOD;

    // A link is followed to a regular file; a FIFO or directory is refused
    // without blocking.
    FILE* f = nubra_fopen_regular(INIT_DATA_FILE, "r");
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n",
                nubra_msg_prefix(prefix, sizeof(prefix)));
        return ERR_FOPEN_FAILED;
    }
    int retval = parse_init_data_file(f, aid);
    fclose(f);
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                nubra_msg_prefix(prefix, sizeof(prefix)));
        return retval;
    }
    return 0;
}

int nubra_get_init_data(APP_INIT_DATA& out) {
    out = aid;
    return 0;
}

int nubra_get_init_data_p(APP_INIT_DATA* out) {
    if (!out) return ERR_UNEXPECTED_NULL_POINTER;
    *out = aid;
    return 0;
}

int nubra_is_standalone() { return standalone ? 1 : 0; }

int nubra_get_status(NUBRA_STATUS* s) {
    if (!s) return ERR_UNEXPECTED_NULL_POINTER;
#define COPY_STATUS_FIELD(type, name) s->name = nubra_status.name.load(std::memory_order_relaxed);
    NUBRA_STATUS_FIELDS(COPY_STATUS_FIELD)
#undef COPY_STATUS_FIELD
    return 0;
}

int nubra_wu_cpu_time(double& t) {
    t = last_wu_cpu_time;
    return 0;
}

double nubra_worker_thread_cpu_time() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

void nubra_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}
