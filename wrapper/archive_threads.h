// How many threads compress the output archive: the job's thread count.
#ifndef NUBRA_WRAPPER_ARCHIVE_THREADS_H
#define NUBRA_WRAPPER_ARCHIVE_THREADS_H

// Set when the command line gave --nthreads (its value is in nthreads).
extern bool nthreads_given;

// The job's thread count: --nthreads when it was given, else the init
// data's ncpus in whole CPUs (rounded down: a share of a CPU is not a
// thread of its own), at least 1 either way; a value that is not a finite
// number counts as 1; more than ARCHIVE_MAX_THREADS (nubra_zip.h) count
// as that many, the most the archive layer uses.
int output_archive_threads();

#endif
