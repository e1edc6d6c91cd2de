// File attributes in ZIP headers: DOS and Unix modification times, Unix
// permission bits in the external attributes, and the extended-timestamp
// extra field that carries an exact UTC modification time.
#ifndef NUBRA_ZIP_ATTRS_H
#define NUBRA_ZIP_ATTRS_H

#include <sys/types.h>

#include <ctime>
#include <string>

// "Version made by" for members we write: Unix host (3), format 3.0.
#define ZIP_MADE_BY_UNIX 0x031E

// Size of the extended-timestamp extra field that make_timestamp_extra builds.
#define TIMESTAMP_EXTRA_SIZE 9

// Packed DOS date and time ((date << 16) | time) of t in local time; times
// before 1980 give 1980-01-01 00:00:00, times after 2107 give the last DOS time.
unsigned long unix_to_dos_time(time_t t);

// Local-time reading of a packed DOS date and time.
time_t dos_to_unix_time(unsigned long dos);

// The extended-timestamp extra field holding only the modification time
// (UTC seconds, clamped to the signed 32-bit range).
std::string make_timestamp_extra(time_t mtime);

// Looks for an extended-timestamp field with a modification time in an
// extra-field block; true and mtime when found. A malformed block gives false.
bool parse_timestamp_extra(const unsigned char* extra, size_t size, time_t& mtime);

// External attributes for a member with Unix mode: the mode in the upper 16
// bits, the DOS directory and read-only bits below.
unsigned long external_attributes(mode_t mode);

// True when the member's "version made by" names a Unix host (Unix or
// Darwin), where names use "/" alone as the separator and the upper 16 bits
// of the external attributes hold the file mode.
bool member_made_on_unix(unsigned long version_made_by);

// True when the member was made on a Unix host and its mode says symbolic link.
bool member_is_symlink(unsigned long version_made_by, unsigned long external_fa);

// Permission bits to give an extracted member: the stored Unix bits without
// set-user-id, set-group-id and sticky bits when the archive carries them;
// otherwise 0666 (0777 for directories) less the creation mask, less the
// write bits when the DOS read-only attribute is set.
mode_t member_mode(unsigned long version_made_by, unsigned long external_fa, bool is_dir,
                   mode_t creation_mask);

#endif
