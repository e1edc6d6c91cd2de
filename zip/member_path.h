// Safe placement of archive members: turning stored member names and
// symbolic-link targets into paths that stay inside the destination.
#ifndef NUBRA_MEMBER_PATH_H
#define NUBRA_MEMBER_PATH_H

#include <string>
#include <vector>

// Longest stored member name accepted, in bytes (the size of a name buffer
// less its terminator); longer names are refused, never cut.
#define MEMBER_NAME_MAX 255

// Splits a stored member name at "/" into path components, dropping empty
// and "." components (so "./a//b/" gives a, b). Returns 0; ERR_BAD_FILE_NAME
// when the name begins with "/" (absolute), has a ".." component, holds a
// zero byte before size, or is longer than MEMBER_NAME_MAX. parts may come
// back empty (the name denotes the destination itself).
int split_member_name(const char* name, size_t size, std::vector<std::string>& parts);

// Joins path components with "/" (the first count of them; all by default).
std::string join_parts(const std::vector<std::string>& parts, size_t count = (size_t)-1);

// Follows a symbolic-link target lexically from the directory of the link
// whose own components are link_parts (its last component is the link).
// Returns 0 when the target is relative and never climbs above the
// destination root; ERR_BAD_FILE_NAME otherwise. passed_through receives the
// joined destination-relative paths that the walk goes through (every
// component reached by the target that is followed by a further step); the
// caller must make sure none of them is a symbolic link, since a ".." after
// a link would leave the lexical view.
int check_link_target(const std::vector<std::string>& link_parts, const std::string& target,
                      std::vector<std::string>& passed_through);

#endif
