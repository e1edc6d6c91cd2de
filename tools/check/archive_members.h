// The member names of a ZIP archive, read from its central directory.
#ifndef NUBRA_ARCHIVE_MEMBERS_H
#define NUBRA_ARCHIVE_MEMBERS_H

#include <string>
#include <utility>
#include <vector>

// Appends the names of the archive's members to names. 0; -1 when the file
// cannot be opened or is not a ZIP archive (names then holds what was read).
int archive_member_names(const std::string& path, std::vector<std::string>& names);

// Appends every member of the archive as (name, uncompressed bytes), in
// the order of the central directory. 0; -1 when the file cannot be opened,
// is not a ZIP archive, or a member's data is damaged or of an unknown
// method (members then holds those read before it).
int archive_member_contents(const std::string& path,
                            std::vector<std::pair<std::string, std::string>>& members);

#endif
