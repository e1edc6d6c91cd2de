// What the wrapper learns of a running task's progress: its progress file
// and the modification time of its checkpoint file.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "filesys.h"
#include "job_file.h"

// Only the file's tail is read: the last lines hold the latest value.
static const long PROGRESS_TAIL_BYTES = 32;

double TASK::fraction_done() {
    if (fraction_done_filename.empty()) return 0;
    // The task may leave anything under the name; only a regular file is
    // read, so that a FIFO cannot stop the loop.
    FILE* f = nubra_fopen_regular(fraction_done_filename.c_str(), "r");
    if (!f) return 0;
    fseek(f, -PROGRESS_TAIL_BYTES, SEEK_END);  // fails for a short file: stays at the start
    double value = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        double x;
        // "nan" would pass the clamp below unchanged; it is not a progress value.
        if (sscanf(line, "%lf", &x) == 1 && !std::isnan(x)) value = x;
    }
    fclose(f);
    if (value < 0) return 0;
    if (value > 1) return 1;
    return value;
}

bool TASK::has_checkpointed() {
    if (checkpoint_filename.empty()) return false;
    struct stat st;
    // Whatever stat reads counts, a directory too: stat cannot block.
    if (stat(checkpoint_filename.c_str(), &st)) {
        // Absent at the first look: the file the task then writes is its
        // first checkpoint, counted when it appears (its kept time is 0).
        first_checkpoint_look = false;
        return false;
    }
    bool changed = !first_checkpoint_look && st.st_mtime != checkpoint_file_stat.st_mtime;
    first_checkpoint_look = false;
    checkpoint_file_stat = st;
    return changed;
}
