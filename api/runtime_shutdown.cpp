// The ways a runtime process ends: finish, temporary exit, and the common
// exit path that releases the lock and ends at once.
#include <cstdio>
#include <unistd.h>

#include "containment.h"
#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "job_bound.h"
#include "proc_control.h"
#include "runtime_state.h"
#include "slot_lock.h"
#include "util.h"

using namespace nubra_runtime;

namespace {
const char* const FINISH_MARKER = "nubra_finish_called";
const char* const TEMPORARY_EXIT_MARKER = "nubra_temporary_exit";
// Long enough for the timer thread (0.1 s ticks) to send its last status.
const double FINISH_PAUSE_SECONDS = 2.0;
}  // namespace

void nubra_finish(int status) {
    char prefix[256];
    fraction_done = 1.0;
    fprintf(stderr, "%s called nubra_finish(%d)\n", nubra_msg_prefix(prefix, sizeof(prefix)), status);
    finishing = true;
    // nubra_sleep may end up to 10 ms early; the pause must be whole.
    double end = dtime_monotonic() + FINISH_PAUSE_SECONDS;
    nubra_sleep(FINISH_PAUSE_SECONDS);
    while (dtime_monotonic() < end) usleep(1000);
    nubra_disable_timer_thread = true;
    if (options.is_job_main && status == 0) {
        FILE* f = nubra_fcreate_fresh(FINISH_MARKER, "w");
        if (f) fclose(f);  // a marker that cannot be written is not fatal
    }
    nubra_exit(status);
}

void nubra_exit(int status) {
    char prefix[256];
    if (options.multi_process) {
        // A process that keeps its descendants (a subreaper: the job
        // runner) answers for them: none may outlive it, so those that
        // ignore SIGTERM are ended with SIGKILL after a bounded wait.
        if (nubra_is_subreaper()) {
            end_all_descendants();
        } else {
            kill_descendants();
        }
    }
    // The job's own control groups, now that its processes are gone.
    job_bound_remove();
    // Only now: a new instance in this slot must not start while the
    // processes of this one still run.
    // Also a lock taken before the runtime's start-up (the job runner takes
    // it first thing).
    if (options.is_job_main || slot_lock_held()) {
        int retval = unlock_slot();
        if (retval) {
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n", nubra_msg_prefix(prefix, sizeof(prefix)), retval);
            perror("file unlock failed");
        }
    }
    nubra_finish_diag();
    fflush(nullptr);
    _exit(status);
}

int nubra_temporary_exit(int delay, const char* reason, bool is_notice) {
    FILE* f = nubra_fcreate_fresh(TEMPORARY_EXIT_MARKER, "w");
    if (!f) return ERR_FOPEN_FAILED;
    fprintf(f, "%d\n", delay);
    if (reason) {
        fprintf(f, "%s\n", reason);
        if (is_notice) fprintf(f, "notice\n");
    }
    fclose(f);
    nubra_exit(0);
}
