// An example of a restart fault: a worker that rewrites its checkpoint in
// place, without a temporary file and rename, and whose state takes a
// while to write. An interruption while it writes leaves a cut checkpoint;
// started again, the worker trusts what it reads and its result comes out
// wrong. The restart check catches it.
//
//   inplace_worker STEPS RESULT CHECKPOINT PROGRESS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The checkpoint: "done D" then "sum S"; a missing line counts as 0.
void read_state(const char* path, int& done, long& sum) {
    done = 0;
    sum = 0;
    FILE* f = fopen(path, "r");
    if (!f) return;
    if (fscanf(f, "done %d\n", &done) == 1 && fscanf(f, "sum %ld\n", &sum) != 1) sum = 0;
    fclose(f);
}

bool write_state(const char* path, int done, long sum) {
    FILE* f = fopen(path, "w");  // truncates the only copy
    if (!f) return false;
    bool ok = fprintf(f, "done %d\n", done) > 0 && fflush(f) == 0;
    usleep(900 * 1000);  // a large state takes most of the step to write
    ok = fprintf(f, "sum %ld\n", sum) > 0 && ok;
    return fclose(f) == 0 && ok;
}

// Progress goes through a temporary file and rename, so that the wrapper
// never reads it half-written: the example has one fault only.
bool write_progress(const char* path, double fraction) {
    std::string temp = std::string(path) + ".new";
    FILE* f = fopen(temp.c_str(), "w");
    if (!f) return false;
    bool ok = fprintf(f, "%f\n", fraction) > 0;
    ok = fclose(f) == 0 && ok;
    return ok && rename(temp.c_str(), path) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: inplace_worker STEPS RESULT CHECKPOINT PROGRESS\n");
        return 2;
    }
    int steps = atoi(argv[1]);
    int done;
    long sum;
    read_state(argv[3], done, sum);
    for (int step = done; step < steps; step++) {
        usleep(100 * 1000);  // the step's work
        sum += (step + 1) * 1000L;
        if (!write_state(argv[3], step + 1, sum) || !write_progress(argv[4], (step + 1.0) / steps)) return 1;
    }
    FILE* out = fopen(argv[2], "w");
    if (!out) return 1;
    fprintf(out, "sum %ld over %d steps\n", sum, steps);
    return fclose(out) == 0 ? 0 : 1;
}
