// Checkpoint timing and critical sections, during which the client's
// suspend, quit and abort requests are held back.
#include <cstdio>

#include "error_numbers.h"
#include "log_lines.h"
#include "proc_control.h"
#include "runtime_state.h"
#include "util.h"

using namespace nubra_runtime;

int nubra_set_min_checkpoint_period(int seconds) {
    app_min_checkpoint_period = seconds;
    if (time_until_checkpoint < seconds) time_until_checkpoint = seconds;
    return 0;
}

int nubra_time_to_checkpoint() {
    if (!ready_to_checkpoint) return 0;
    in_critical_section.fetch_add(1);
    return 1;
}

int nubra_checkpoint_completed() {
    last_wu_cpu_time = aid.wu_cpu_time + nubra_worker_thread_cpu_time();
    last_checkpoint_cpu_time = last_wu_cpu_time.load();
    time_until_checkpoint = checkpoint_period_seconds();
    nubra_end_critical_section();
    ready_to_checkpoint = false;
    return 0;
}

void nubra_begin_critical_section() { in_critical_section.fetch_add(1); }

void nubra_end_critical_section() {
    int count = in_critical_section.fetch_sub(1) - 1;
    if (count < 0) {
        in_critical_section = 0;
        count = 0;
    }
    if (count > 0) return;
    // A request held back by the section is carried out here: said in the
    // log, since nothing else tells why the process ended at this point.
    char prefix[256];
    if (nubra_status.quit_requested) {
        fprintf(stderr, "%s " LOG_QUIT_CARRIED_OUT " as a checkpoint's critical section ended\n",
                nubra_msg_prefix(prefix, sizeof(prefix)));
        nubra_exit(0);
    }
    if (nubra_status.abort_requested) {
        fprintf(stderr, "%s " LOG_ABORT_CARRIED_OUT " as a checkpoint's critical section ended\n",
                nubra_msg_prefix(prefix, sizeof(prefix)));
        nubra_exit(EXIT_STATUS_ABORTED);
    }
    if (!options.act_on_requests) return;
    mutex.lock();
    if (!suspend_request) {
        mutex.unlock();
        return;
    }
    suspend_request = false;
    nubra_status.suspended = 1;
    mutex.unlock();
    if (options.multi_process) suspend_or_resume_descendants(false);
    while (nubra_status.suspended) nubra_sleep(1.0);
}
