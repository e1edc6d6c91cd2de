// The outputs a restart check compares: the job's output files in the slot
// and the members of its output archive, and the first difference between
// two sets in words.
#ifndef NUBRA_RESTART_OUTPUTS_H
#define NUBRA_RESTART_OUTPUTS_H

#include "job_check.h"

#include <map>
#include <string>
#include <vector>

// Name -> bytes. Slot files are named as in the slot; archive members as
// "ARCHIVE:MEMBER" ("example_results.zip:compute_result.txt").
typedef std::map<std::string, std::string> OutputSet;

// Reads the outputs of a finished run. new_files: the files the job left in
// the slot (SimResult::outputs). With an output archive, the files compared
// are those matching its patterns, plus the archive's members; without
// one, every new file. Names matching an ignore pattern (extended regular
// expressions, searched anywhere in the name) are left out. An archive
// that cannot be read is itself an entry, "ARCHIVE:" holding the reason,
// so that it differs from a readable one.
OutputSet collect_outputs(const std::string& slot_dir, const std::vector<std::string>& new_files,
                          const JobCheck& job, const std::vector<std::string>& ignore);

// The first difference in words ("compute_result.txt differs at byte 12",
// "prepare_result.txt is missing", "extra.txt is not in the reference"), or
// "" when the sets are equal byte for byte.
std::string first_difference(const OutputSet& reference, const OutputSet& run);

// Runs command (its words, then the two files' paths) on each pair of
// entries present in both sets, the bytes written under dir first. The
// first pair the command does not accept (exit status other than 0) gives
// "compute_result.txt differs by the compare command (exit status 1)";
// names present in one set only give first_difference's words; "" when all
// agree. A command that cannot be started gives that failure in words.
std::string compare_by_command(const std::vector<std::string>& command, const OutputSet& reference,
                               const OutputSet& run, const std::string& dir);

#endif
