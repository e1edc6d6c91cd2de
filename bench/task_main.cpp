// nubra_bench_task [SECONDS]: the task of the wrapper benchmarks. Notes the
// moment it runs (see stamp.h), then sleeps SECONDS (default: until
// signalled) without using the CPU. SIGTERM ends it.
#include <time.h>

#include <cstdlib>

#include "stamp.h"

int main(int argc, char** argv) {
    bench_stamp("task");
    double seconds = argc > 1 ? atof(argv[1]) : 1e9;
    struct timespec ts;
    ts.tv_sec = (time_t)seconds;
    ts.tv_nsec = (long)((seconds - (double)ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0) {
    }
    return 0;
}
