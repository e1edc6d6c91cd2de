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

// Lines left out of the comparison: in every output whose name (a member's
// name for an archive member) matches file_pattern, the lines matching
// line_pattern (both in the wrapper's own pattern engine, searched anywhere).
struct LineIgnore {
    std::string file_pattern;
    std::string line_pattern;
};

// Reads "FILE_REGEX:LINE_REGEX" (split at the first colon; neither part
// empty). false when it is not of that form.
bool parse_ignore_lines(const std::string& text, LineIgnore& out);

// "" when pattern compiles in the wrapper's engine; otherwise why not, in
// words that name the pattern.
std::string pattern_fault(const std::string& pattern);

// Removes the ignored lines from every entry of outputs they apply to.
void drop_ignored_lines(OutputSet& outputs, const std::vector<LineIgnore>& ignore_lines);

// Reads the outputs of a finished run. new_files: the files the job left in
// the slot (SimResult::outputs). With an output archive, the files compared
// are those matching its patterns, plus the archive's members; without
// one, every new file. Names matching an ignore pattern (extended regular
// expressions of the wrapper's own engine, as its output patterns, searched
// anywhere in the name) are left out. An archive
// that cannot be read is itself an entry, "ARCHIVE:" holding the reason,
// so that it differs from a readable one.
OutputSet collect_outputs(const std::string& slot_dir, const std::vector<std::string>& new_files,
                          const JobCheck& job, const std::vector<std::string>& ignore);

// Every difference in words, one entry per output: those of the
// reference first, in name order, then those only in the run.
std::vector<std::string> all_differences(const OutputSet& reference, const OutputSet& run);

// The names (keys) of the entries that differ or are in one set only.
std::vector<std::string> differing_names(const OutputSet& a, const OutputSet& b);

// An entry's name in words ("member r.txt of out.zip").
std::string output_words(const std::string& key);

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
