// Words for the wrapper's log about archives: what a status of the archive
// layer means, and what an archive holds.
#ifndef NUBRA_WRAPPER_ARCHIVE_NOTES_H
#define NUBRA_WRAPPER_ARCHIVE_NOTES_H

#include <string>
#include <vector>

#include "nubra_zip.h"

// What a non-zero status of nubra_zip means for op (ARCHIVE_ZIP or
// ARCHIVE_UNZIP), in a few words.
const char* archive_status_text(int op, int status);

// What a failed extraction with this status ran into, from the archive
// layer's record of it: the system's reason and the path when a call
// failed (in place of the guesses of archive_status_text), else that text;
// then the member it stopped at, when one is known. One line.
std::string unzip_failure_text(int status, const ARCHIVE_FAILURE& failure);

// The same for a failed creation: the system's reason and the path (the
// archive, or the file to archive that could not be read), else the words
// of archive_status_text.
std::string zip_failure_text(int status, const ARCHIVE_FAILURE& failure);

// "N members: a, b, ..." for the archive at path, naming at most
// max_names members (each cut to 255 bytes); "no members" for an empty
// archive, or a note that the list cannot be read.
std::string archive_member_summary(const std::string& path, int max_names);

// "N files: a, b, ..." naming at most max_names of files.
std::string file_list_summary(const std::vector<std::string>& files, int max_names);

#endif
