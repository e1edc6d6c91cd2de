// Reading and atomically replacing the wrapper checkpoint file.
#include "checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>

#include "error_numbers.h"
#include "filesys.h"
#include "isolation_job.h"
#include "nubra_api.h"
#include "wrapper_log.h"

// Written first and renamed over the checkpoint once it is on stable storage.

// A time read from the file: a non-finite or negative one reads as 0.
static double usable_time(double t, const char* what) {
    if (std::isfinite(t) && t >= 0) return t;
    fprintf(stderr, "%s checkpoint %s %f unusable; taken as 0\n", wrapper_msg_prefix(), what, t);
    return 0;
}

int read_checkpoint(int& ntasks_completed, double& cpu, double& rt) {
    ntasks_completed = 0;
    cpu = 0;
    FILE* f = nubra_fopen_regular(CHECKPOINT_FILENAME, "r");
    if (!f) return ERR_FOPEN_FAILED;
    // Read wider than int (the conversion saturates) so that a count that
    // does not fit is seen as such instead of wrapping.
    long long n;
    double c, r;
    if (fscanf(f, "%lld %lf %lf", &n, &c, &r) == 3) {
        if (n < 0 || n > INT_MAX) {
            fprintf(stderr, "%s checkpoint task count %lld unusable; taken as 0\n",
                    wrapper_msg_prefix(), n);
            n = 0;
        }
        ntasks_completed = (int)n;
        cpu = usable_time(c, "CPU time");
        rt = usable_time(r, "run time");
    }
    fclose(f);
    return 0;
}

// Writes the line to the temporary file and forces it to disk; st gets
// the file as written. 0, or the failing step's error code.
static int write_temp_file(int ntasks_completed, double cpu, double rt, struct stat& st) {
    FILE* f = nubra_fcreate_fresh(CHECKPOINT_TEMP_FILENAME, "w");
    if (!f) return ERR_FOPEN_FAILED;
    bool ok = fprintf(f, "%d %f %f\n", ntasks_completed, cpu, rt) > 0;
    ok = fflush(f) == 0 && ok;
    ok = fsync(fileno(f)) == 0 && ok;
    ok = fstat(fileno(f), &st) == 0 && ok;
    if (fclose(f) != 0) ok = false;
    return ok ? 0 : ERR_FWRITE_FAILED;
}

void write_checkpoint(int ntasks_completed, double cpu, double rt) {
    nubra_begin_critical_section();
    struct stat st;
    int retval = write_temp_file(ntasks_completed, cpu, rt, st);
    // A running confined task gets the new file read only before it takes
    // the name: its bind of the old file goes with the rename, the new
    // one's moves along with the file.
    if (!retval && !isolation_rebind_trusted(CHECKPOINT_TEMP_FILENAME, st)) retval = ERR_RENAME_FAILED;
    if (!retval) retval = nubra_rename_durably(CHECKPOINT_TEMP_FILENAME, CHECKPOINT_FILENAME);
    if (retval) {
        fprintf(stderr, "%s can't write checkpoint file %s: %d\n",
                wrapper_msg_prefix(), CHECKPOINT_FILENAME, retval);
        unlink(CHECKPOINT_TEMP_FILENAME);
        // Leave the section anyway so that the runtime goes on watching the
        // client and carries out pending requests.
        nubra_end_critical_section();
        return;
    }
    nubra_checkpoint_completed();
}
