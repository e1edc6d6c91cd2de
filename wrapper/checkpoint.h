// The wrapper's own checkpoint, "wrapper_checkpoint.txt" in the slot: one
// line "%d %f %f" with tasks completed, job CPU time and job run time.
#ifndef NUBRA_WRAPPER_CHECKPOINT_H
#define NUBRA_WRAPPER_CHECKPOINT_H

#define CHECKPOINT_FILENAME "wrapper_checkpoint.txt"
// Where a checkpoint is written before it is renamed to CHECKPOINT_FILENAME.
#define CHECKPOINT_TEMP_FILENAME "wrapper_checkpoint_temp.txt"

// Sets ntasks_completed and cpu to 0 (rt keeps its value), then stores the
// three values of the file's line when it yields all three: a count below
// 0 or beyond int, and a non-finite or negative time, read as 0 (each with
// a log line). Returns
// ERR_FOPEN_FAILED when the file cannot be opened, else 0 (also for a line
// of another form, which leaves the values above).
int read_checkpoint(int& ntasks_completed, double& cpu, double& rt);

// Writes the line inside the runtime's critical section and tells the
// runtime of the checkpoint, which leaves the section (a quit or abort that
// is pending ends the process there). The file is replaced atomically: a
// crash leaves either the old line or the new one. When it cannot be
// written the failure is logged, the section is left and the runtime is
// not told of a checkpoint.
void write_checkpoint(int ntasks_completed, double cpu, double rt);

#endif
