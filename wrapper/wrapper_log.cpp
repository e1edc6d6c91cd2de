#include "wrapper_log.h"

#include <unistd.h>

#include <cstdio>

#include "nubra_api.h"

const char* wrapper_msg_prefix() {
    static char buf[256];
    return nubra_msg_prefix(buf, sizeof buf);
}

void wrapper_plain_exit(int status) {
    fflush(nullptr);
    _exit(status);
}
