// What an input archive may not put in the slot: the names of the files the
// wrapper and the client keep there (a member at such a name would replace
// what the wrapper trusts, locks, logs or uploads) and links whose target
// leaves the slot. Applied to every job, confined or not, before anything
// of the archive is written.
#ifndef NUBRA_WRAPPER_INPUT_ARCHIVE_RULES_H
#define NUBRA_WRAPPER_INPUT_ARCHIVE_RULES_H

#include <string>
#include <vector>

// Why the member at rel (its path below the slot; link_target the stored
// target when it is a link, else null) may not be unpacked into the slot,
// in a few words ("a member would replace the wrapper's job.xml"); empty when it
// may. output_archives: the job's output archive names, reserved too.
std::string input_member_refusal(const std::string& rel, const std::string* link_target,
                                 const std::vector<std::string>& output_archives);

// Sets the archive layer's member guard to input_member_refusal with the
// given output archive names (kept by reference: they must outlive every
// extraction), or clears it (null). The reason of the last refusal is kept
// for input_archive_refusal().
void guard_input_archives(const std::vector<std::string>* output_archives);

// The member and reason of the last refusal by the guard since it was set;
// both empty when it refused nothing.
struct INPUT_ARCHIVE_REFUSAL {
    std::string member;
    std::string reason;
};
const INPUT_ARCHIVE_REFUSAL& input_archive_refusal();

#endif
