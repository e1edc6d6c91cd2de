#include "wrapper_log.h"

#include <unistd.h>

#include <cstdio>

#include "nubra_api.h"

const char* wrapper_msg_prefix() {
    static char buf[256];
    return nubra_msg_prefix(buf, sizeof buf);
}

void wrapper_plain_exit(int status) {
    // The runtime's exit: it releases the lock file when the runtime holds
    // it, and does nothing of the kind before the runtime has started.
    nubra_exit(status);
}
