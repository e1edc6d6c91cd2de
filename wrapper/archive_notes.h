// Words for the wrapper's log about archives: what a status of the archive
// layer means, and what an archive holds.
#ifndef NUBRA_WRAPPER_ARCHIVE_NOTES_H
#define NUBRA_WRAPPER_ARCHIVE_NOTES_H

#include <string>
#include <vector>

// What a non-zero status of nubra_zip means for op (ARCHIVE_ZIP or
// ARCHIVE_UNZIP), in a few words.
const char* archive_status_text(int op, int status);

// "N members: a, b, ..." for the archive at path, naming at most
// max_names members (each cut to 255 bytes); "no members" for an empty
// archive, or a note that the list cannot be read.
std::string archive_member_summary(const std::string& path, int max_names);

// "N files: a, b, ..." naming at most max_names of files.
std::string file_list_summary(const std::vector<std::string>& files, int max_names);

#endif
