// Safe placement of archive members: turning stored member names into
// paths that stay inside the destination.
#ifndef NUBRA_MEMBER_PATH_H
#define NUBRA_MEMBER_PATH_H

#include <climits>
#include <string>
#include <vector>

// What the system can hold: a name component of at most NAME_MAX bytes, a
// whole path of less than PATH_MAX bytes. Longer names are refused, never cut.
#define MEMBER_COMPONENT_MAX NAME_MAX
#define MEMBER_PATH_MAX (PATH_MAX - 1)

// Splits a stored member name into path components, dropping empty and "."
// components (so "./a//b/" gives a, b). The separator is "/"; with
// backslash_separates (names written by a system that is not Unix, where
// "\" cannot be part of a name) "\" separates as well. Returns 0;
// ERR_BAD_FILE_NAME when the name begins with a separator (absolute), has a
// ".." component or holds a zero byte before size; ERR_BUFFER_OVERFLOW when
// it is longer than MEMBER_PATH_MAX or a component is longer than
// MEMBER_COMPONENT_MAX. parts may come back empty (the name denotes the
// destination itself).
int split_member_name(const char* name, size_t size, std::vector<std::string>& parts,
                      bool backslash_separates = false);

// Joins path components with "/" (the first count of them; all by default).
std::string join_parts(const std::vector<std::string>& parts, size_t count = (size_t)-1);

#endif
