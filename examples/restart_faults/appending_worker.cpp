// An example of a restart fault: a worker that appends to its result as it
// goes and checkpoints only at the end of each step. Started again after an
// interruption, it resumes at the checkpointed step and appends that step's
// line a second time. The restart check catches it.
//
//   appending_worker STEPS RESULT CHECKPOINT PROGRESS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int read_done(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    int done = 0;
    if (fscanf(f, "%d", &done) != 1) done = 0;
    fclose(f);
    return done;
}

// The checkpoint itself is written safely (a temporary file, then rename):
// the fault is the result's appends.
bool write_done(const char* path, int done) {
    std::string temp = std::string(path) + ".new";
    FILE* f = fopen(temp.c_str(), "w");
    if (!f) return false;
    bool ok = fprintf(f, "%d\n", done) > 0;
    ok = fclose(f) == 0 && ok;
    return ok && rename(temp.c_str(), path) == 0;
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
        fprintf(stderr, "usage: appending_worker STEPS RESULT CHECKPOINT PROGRESS\n");
        return 2;
    }
    int steps = atoi(argv[1]);
    const char* result = argv[2];
    const char* checkpoint = argv[3];
    for (int step = read_done(checkpoint); step < steps; step++) {
        usleep(50 * 1000);
        FILE* out = fopen(result, "a");
        if (!out) return 1;
        fprintf(out, "step %d: %d\n", step + 1, (step + 1) * (step + 1));
        if (fclose(out) != 0) return 1;
        usleep(950 * 1000);  // the rest of the step's work
        if (!write_done(checkpoint, step + 1) || !write_progress(argv[4], (step + 1.0) / steps)) return 1;
    }
    return 0;
}
