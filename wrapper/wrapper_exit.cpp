#include "wrapper_exit.h"

#include "containment.h"
#include "nubra_api.h"
#include "wrapper_log.h"

void wrapper_exit_finished(int status) { nubra_finish(status); }

void wrapper_exit_unfinished(int status) {
    release_held_messages();
    // Whatever the status, nothing of the job outlives the wrapper (the
    // daemons may already run when a task cannot be started).
    end_all_descendants();
    // The runtime's exit: it releases the lock file when the runtime holds
    // it, and does nothing of the kind before the runtime has started.
    nubra_exit(status);
}

void wrapper_exit_failed() { wrapper_exit_unfinished(1); }
