// Member names straight from the central directory, with the archive
// layer's end-record reader.
#include "archive_members.h"

#include "member_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

// Collects names by stepping through the central directory, without reading the members' local
// headers or data. The end-record reader gives the start and the number of records, and the
// lengths in each record lead to the next one. A failed read or a wrong signature ends the walk
// with -1.
const size_t kCentralRecord = 46;

}  // namespace

int archive_member_names(const std::string& path, std::vector<std::string>& names) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ARCHIVE_LAYOUT layout;
    int result = read_archive_layout(fd, layout);
    // The recorded offset leaves out bytes in front of the archive, so they are added to get a
    // file position.
    unsigned long long at = layout.central_offset + (unsigned long long)layout.bytes_before;
    for (unsigned long long i = 0; result == 0 && i < layout.entries; i++) {
        unsigned char record[kCentralRecord];
        if (!archive_read_at(fd, at, record, sizeof record) || memcmp(record, "PK\x01\x02", 4) != 0) {
            result = -1;
            break;
        }
        size_t name_len = (size_t)archive_le(record + 28, 2);
        size_t extra_len = (size_t)archive_le(record + 30, 2);
        size_t comment_len = (size_t)archive_le(record + 32, 2);
        std::string name(name_len, '\0');
        if (name_len > 0 && !archive_read_at(fd, at + kCentralRecord, &name[0], name_len)) {
            result = -1;
            break;
        }
        names.push_back(name);
        at += kCentralRecord + name_len + extra_len + comment_len;
    }
    close(fd);
    return result;
}
