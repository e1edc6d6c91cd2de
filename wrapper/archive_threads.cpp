/*
 * Clamps the thread count from the command line or the init data to what the archive layer uses.
 */
#include "archive_threads.h"

#include <cmath>

#include "init_data.h"
#include "job_file.h"
#include "nubra_zip.h"

bool nthreads_given = false;

int output_archive_threads() {
    int threads = 1;
    if (nthreads_given) {
        threads = nthreads;
    } else if (std::isfinite(aid.ncpus) && aid.ncpus >= 1) {
        // Compared before the cast, as a double beyond int's range can't be converted; 3.7 gives
        // 3.
        threads = aid.ncpus >= ARCHIVE_MAX_THREADS ? ARCHIVE_MAX_THREADS : (int)std::floor(aid.ncpus);
    }
    if (threads < 1) return 1;
    return threads > ARCHIVE_MAX_THREADS ? ARCHIVE_MAX_THREADS : threads;
}
