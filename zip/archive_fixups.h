// Repairs to archives written by the ZIP library, applied after it closed
// them. Both work in place on the archive file.
#ifndef NUBRA_ARCHIVE_FIXUPS_H
#define NUBRA_ARCHIVE_FIXUPS_H

// The library marks a member count above 65,535 in the end record but only
// writes the ZIP64 end records for archives past 4 GiB, so the count would
// be lost. Adds the ZIP64 end record and locator in front of the end record
// (an archive that has them is left alone). entries: the member count.
// Returns 0, or -1 when the file cannot be read or written or has no
// comment-free end record at its end.
int add_zip64_end_records(const char* path, unsigned long long entries);

// Sets "version made by" back to Unix 3.0 on every central record where the
// library wrote 4.5 with no host (its ZIP64 members), so that extraction
// keeps their Unix modes. Returns 0, or -1 on a read/write error or a
// damaged central directory.
int restore_unix_made_by(const char* path);

#endif
