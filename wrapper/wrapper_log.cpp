#include "wrapper_log.h"

#include <unistd.h>

#include <cstdio>

#include "containment.h"
#include "nubra_api.h"

const char* wrapper_msg_prefix() {
    static char buf[256];
    return nubra_msg_prefix(buf, sizeof buf);
}

void wrapper_plain_exit(int status) {
    // Whatever the status, nothing of the job outlives the wrapper (the
    // daemons may already run when a task cannot be started).
    end_all_descendants();
    // The runtime's exit: it releases the lock file when the runtime holds
    // it, and does nothing of the kind before the runtime has started.
    nubra_exit(status);
}
