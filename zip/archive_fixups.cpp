// Repairs applied to an archive after the ZIP library has closed it.
#include "archive_fixups.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "member_data.h"
#include "zip_attrs.h"

static void put_le(std::string& out, unsigned long long value, int bytes) {
    for (int i = 0; i < bytes; i++) out += (char)(value >> (8 * i) & 0xFF);
}

// The library marks a member count above 65,535 in the end record but only
// writes the ZIP64 end records for archives past 4 GiB; without them the
// count is lost. Adds them in front of the end record when missing.
int add_zip64_end_records(const char* path, unsigned long long entries) {
    const long END_RECORD = 22, LOCATOR = 20;
    // Never through a link that may have been put at the archive's name.
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "r+b");
    if (fd >= 0 && !file) close(fd);
    if (!file) return -1;
    unsigned char tail[END_RECORD + LOCATOR];
    int status = -1;
    if (fseeko(file, -(off_t)sizeof(tail), SEEK_END) == 0 && fread(tail, 1, sizeof(tail), file) == sizeof(tail)) {
        const unsigned char* locator = tail;
        const unsigned char* end = tail + LOCATOR;
        bool has_end = memcmp(end, "PK\x05\x06", 4) == 0 && archive_le(end + 20, 2) == 0;
        bool has_locator = memcmp(locator, "PK\x06\x07", 4) == 0;
        if (has_end && has_locator) {
            status = 0;
        } else if (has_end) {
            off_t end_at = ftello(file) - END_RECORD;
            std::string records;
            put_le(records, 0x06064b50, 4);       // ZIP64 end of central directory
            put_le(records, 44, 8);               // size of the rest of the record
            put_le(records, ZIP_MADE_BY_UNIX, 2);
            put_le(records, 45, 2);               // version needed: 4.5, ZIP64
            put_le(records, 0, 4);                // this disk
            put_le(records, 0, 4);                // disk of the central directory
            put_le(records, entries, 8);
            put_le(records, entries, 8);
            put_le(records, archive_le(end + 12, 4), 8);  // central directory size
            put_le(records, archive_le(end + 16, 4), 8);  // central directory offset
            put_le(records, 0x07064b50, 4);       // ZIP64 end locator
            put_le(records, 0, 4);
            put_le(records, (unsigned long long)end_at, 8);
            put_le(records, 1, 4);                // total disks
            records.append((const char*)end, END_RECORD);
            if (fseeko(file, end_at, SEEK_SET) == 0 &&
                fwrite(records.data(), 1, records.size(), file) == records.size()) {
                status = 0;
            }
        }
    }
    if (fclose(file) != 0) status = -1;
    return status;
}

int restore_unix_made_by(const char* path) {
    const unsigned MADE_BY_ZIP64_ONLY = 45;
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int status = walk_central_directory(fd, [fd](const unsigned char* record, unsigned long long at) {
        if (archive_le(record + 4, 2) != MADE_BY_ZIP64_ONLY) return true;
        unsigned char made_by[2] = {ZIP_MADE_BY_UNIX & 0xFF, ZIP_MADE_BY_UNIX >> 8};
        return pwrite(fd, made_by, 2, (off_t)(at + 4)) == 2;
    });
    if (close(fd) != 0) status = -1;
    return status;
}
