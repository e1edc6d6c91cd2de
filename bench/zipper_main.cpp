// nubra_bench_zipper [--threads N] zip ARCHIVE FILE... | unzip ARCHIVE DIR:
// one archive operation in a process of its own, so that its time and peak
// memory can be measured like those of the zip and unzip commands.
// --threads: compression threads of the creation (default 1).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nubra_zip.h"

int main(int argc, char** argv) {
    int threads = 1;
    if (argc > 2 && !strcmp(argv[1], "--threads")) {
        threads = atoi(argv[2]);
        argc -= 2;
        argv += 2;
    }
    if (argc < 4 || (strcmp(argv[1], "zip") && strcmp(argv[1], "unzip"))) {
        fprintf(stderr, "usage: nubra_bench_zipper [--threads N] zip ARCHIVE FILE... | unzip ARCHIVE DIR\n");
        return 2;
    }
    std::vector<std::string> files(argv + 3, argv + argc);
    bool create = !strcmp(argv[1], "zip");
    int retval = nubra_zip(create ? ARCHIVE_ZIP : ARCHIVE_UNZIP, std::string(argv[2]), &files, threads);
    if (retval) fprintf(stderr, "nubra_bench_zipper: %s failed: %d\n", argv[1], retval);
    return retval ? 1 : 0;
}
