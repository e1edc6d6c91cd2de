// Member names straight from the central directory, with the archive
// layer's end-record reader.
#include "archive_members.h"

#include "member_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

// Both functions open the file, have walk_central_directory hand each record to a lambda, and
// close the descriptor before returning its result. The lambda reads the name from just behind the
// record's fixed part and returns false when a read fails. For contents it also locates and reads
// the member's data.
int archive_member_names(const std::string& path, std::vector<std::string>& names) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int result = walk_central_directory(fd, [fd, &names](const unsigned char* record, unsigned long long at) {
        size_t name_len = (size_t)archive_le(record + 28, 2);
        std::string name(name_len, '\0');
        if (name_len > 0 && !archive_read_at(fd, at + CENTRAL_RECORD_SIZE, &name[0], name_len)) return false;
        names.push_back(name);
        return true;
    });
    close(fd);
    return result;
}

int archive_member_contents(const std::string& path,
                            std::vector<std::pair<std::string, std::string>>& members) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ARCHIVE_LAYOUT layout;
    int result = read_archive_layout(fd, layout);
    if (result == 0) {
        result = walk_central_directory(fd, [&](const unsigned char* record, unsigned long long at) {
            size_t name_len = (size_t)archive_le(record + 28, 2);
            std::string name(name_len, '\0');
            if (name_len > 0 && !archive_read_at(fd, at + CENTRAL_RECORD_SIZE, &name[0], name_len)) return false;
            MEMBER_DATA data;
            // The walk's position counts from the start of the file, while this call takes it
            // without the bytes in front: 1500 with 500 in front gives 1000.
            if (locate_member_data(fd, layout, at - (unsigned long long)layout.bytes_before, data) != 0) return false;
            std::string bytes;
            int read = read_member_data(fd, data, [&bytes](const char* p, size_t n) {
                bytes.append(p, n);
                return 0;
            });
            if (read != 0) return false;
            // Added only once the data has been read in full, so a damaged member leaves no
            // partial entry.
            members.emplace_back(name, bytes);
            return true;
        });
    }
    close(fd);
    return result;
}
