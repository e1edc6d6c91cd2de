// The member names of a ZIP archive, read from its central directory.
#ifndef NUBRA_ARCHIVE_MEMBERS_H
#define NUBRA_ARCHIVE_MEMBERS_H

#include <string>
#include <vector>

// Appends the names of the archive's members to names. 0; -1 when the file
// cannot be opened or is not a ZIP archive (names then holds what was read).
int archive_member_names(const std::string& path, std::vector<std::string>& names);

#endif
