/*
 * Walks an archive's central directory and hands each member's name, and on request its unpacked
 * bytes, to the caller's visitor. Both public functions share one walk and differ in whether
 * member data is read. The descriptor stays open throughout, since the callback reads names and
 * data from it.
 */
#include "member_list.h"

#include <fcntl.h>
#include <unistd.h>

#include "member_data.h"

namespace {

// One walk for both listers: each member's name, and its bytes when
// with_data is set. 0 when the walk ended or visit stopped it, else -1.
int walk_members(const std::string& path, bool with_data, unsigned long long* entries,
                 const std::function<bool(const std::string& name, const std::string& bytes)>& visit) {
    // Zeroed first, so a failed open or a bad end record leaves 0.
    if (entries) *entries = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ARCHIVE_LAYOUT layout;
    int result = read_archive_layout(fd, layout);
    bool stopped = false;
    if (result == 0) {
        if (entries) *entries = layout.entries;
        result = walk_central_directory(fd, [&](const unsigned char* record, unsigned long long at) {
            size_t name_len = (size_t)archive_le(record + 28, 2);
            std::string name(name_len, '\0');
            if (name_len > 0 && !archive_read_at(fd, at + CENTRAL_RECORD_SIZE, &name[0], name_len)) return false;
            std::string bytes;
            if (with_data) {
                MEMBER_DATA data;
                // The walk gives absolute offsets, this call takes stored ones: behind a 100-byte
                // stub, a record at 1100 is passed as 1000.
                if (locate_member_data(fd, layout, at - (unsigned long long)layout.bytes_before, data) != 0) {
                    return false;
                }
                int read = read_member_data(fd, data, [&bytes](const char* p, size_t n) {
                    bytes.append(p, n);
                    return 0;
                });
                // The visitor gets a member only once all its bytes are gathered and checked.
                if (read != 0) return false;
            }
            if (visit(name, bytes)) return true;
            // The walk returns -1 for a visitor's stop as for damage; this flag turns the former
            // into 0.
            stopped = true;
            return false;
        });
    }
    close(fd);
    return stopped ? 0 : result;
}

}  // namespace

int list_archive_members(const std::string& path, const std::function<bool(const std::string& name)>& visit,
                         unsigned long long* entries) {
    return walk_members(path, false, entries,
                        [&visit](const std::string& name, const std::string&) { return visit(name); });
}

int read_archive_members(const std::string& path,
                         const std::function<bool(const std::string& name, const std::string& bytes)>& visit) {
    return walk_members(path, true, nullptr, visit);
}
