// The members of a ZIP archive as its central directory lists them: the
// one way above the archive layer to see what an archive holds.
#ifndef NUBRA_MEMBER_LIST_H
#define NUBRA_MEMBER_LIST_H

#include <functional>
#include <string>

// Calls visit with each member's stored name, in the order of the central
// directory, until visit returns false. When entries is not null it is set
// to the number of members the end record declares (0 until it is read).
// Returns 0 when every member was visited or visit stopped the walk; -1
// when the file cannot be opened, is not a ZIP archive (no valid end
// record) or a central record is damaged or truncated (the members before
// it were visited).
int list_archive_members(const std::string& path, const std::function<bool(const std::string& name)>& visit,
                         unsigned long long* entries = nullptr);

// The same with each member's uncompressed bytes. -1 also when a member's
// data is damaged, fails its CRC or has a method other than stored and
// deflated (the members before it were visited).
int read_archive_members(const std::string& path,
                         const std::function<bool(const std::string& name, const std::string& bytes)>& visit);

#endif
