// Reading member data straight from the archive file, with the sizes and
// offsets of the central directory including their ZIP64 forms (the ZIP
// library's reader loses 64-bit sizes on LP64 hosts). zlib inflates; sizes
// and CRC are checked.
#ifndef NUBRA_MEMBER_DATA_H
#define NUBRA_MEMBER_DATA_H

#include <functional>
#include <string>

// Where an archive's records are: its end-record data and the number of
// bytes in front of the archive proper (a prepended stub), added to every
// stored offset.
struct ARCHIVE_LAYOUT {
    unsigned long long entries = 0;
    unsigned long long central_offset = 0;  // as stored
    unsigned long long central_size = 0;
    long long bytes_before = 0;
};

// One member's data as the central directory describes it.
struct MEMBER_DATA {
    unsigned long method = 0;
    unsigned long crc = 0;
    unsigned long long compressed = 0;
    unsigned long long uncompressed = 0;
    unsigned long long data_start = 0;  // absolute file offset
};

// The unsigned little-endian value of the bytes (1 to 8) at p.
unsigned long long archive_le(const unsigned char* p, int bytes);

// Reads exactly size bytes at offset of fd, retrying short reads and EINTR.
// true, or false on an error or end of file before size bytes.
bool archive_read_at(int fd, unsigned long long offset, void* buffer, size_t size);

// Finds the end record (and the ZIP64 end record when its locator is
// present) of the archive open on fd. 0, or -1 when there is no valid end
// record.
int read_archive_layout(int fd, ARCHIVE_LAYOUT& layout);

// Size of a central-directory record before its name, extra field and comment.
const size_t CENTRAL_RECORD_SIZE = 46;

// Finds the archive's layout and calls visit with each central record's
// fixed part and its absolute offset, in order, until visit returns false.
// 0 when every record was read and visited; -1 for no valid end record, a
// damaged or truncated record, or a visit that returned false.
int walk_central_directory(int fd,
                           const std::function<bool(const unsigned char* record, unsigned long long at)>& visit);

// Reads the central record at central_pos (a stored, relative offset) and
// the member's local header. 0, or -1 for a damaged or truncated record.
int locate_member_data(int fd, const ARCHIVE_LAYOUT& layout, unsigned long long central_pos,
                       MEMBER_DATA& data);

// Feeds the member's uncompressed bytes to sink in pieces, never more than
// the declared uncompressed size. Returns 0; -1 when the data is damaged,
// truncated, of the wrong size (reading stops as soon as it would exceed
// the declared size) or fails its CRC;
// -2 for a compression method other than stored and deflated; or the first
// non-zero value sink returned (reading stops there).
int read_member_data(int fd, const MEMBER_DATA& data, const std::function<int(const char*, size_t)>& sink);

#endif
