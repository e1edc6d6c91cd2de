// nubra_bench_launch ARGS...: notes the moment the wrapper is started (see
// stamp.h) and becomes the program named by NUBRA_BENCH_REAL_WRAPPER.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "stamp.h"

int main(int argc, char** argv) {
    (void)argc;
    const char* real = getenv("NUBRA_BENCH_REAL_WRAPPER");
    if (!real || !*real) {
        fprintf(stderr, "nubra_bench_launch: NUBRA_BENCH_REAL_WRAPPER is not set\n");
        return 127;
    }
    bench_stamp("start");
    argv[0] = const_cast<char*>(real);
    execv(real, argv);
    perror("nubra_bench_launch: execv");
    return 127;
}
