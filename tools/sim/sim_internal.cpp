// The simulator's shared lock and clock.
#include "sim_internal.h"

#include <time.h>

#include <cerrno>

namespace sim_internal {

// Defines the lock that file layout and forking share, reads the wall clock and sleeps for a given
// time.
std::shared_mutex fork_lock;

void sleep_seconds(double s) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - ts.tv_sec) * 1e9);
    // An interrupted nanosleep leaves the unslept time in ts, so the next round sleeps only the
    // rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace sim_internal
