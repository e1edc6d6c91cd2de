#include <fcntl.h>
#include <unistd.h>
#include <unzip.h>

#include <cstring>
#include <new>
#include <string>

#include "filesys.h"
#include "member_data.h"
#include "nubra_zip.h"

// Reads the named member whole; true when it was found and passed its
// size and CRC checks.
static bool read_member(const char* zipfile, const char* member, std::string& bytes) {
    int fd = nubra_open_regular(zipfile, O_RDONLY);
    if (fd < 0) return false;
    ARCHIVE_LAYOUT layout;
    MEMBER_DATA data;
    bool ok = false;
    unzFile archive = read_archive_layout(fd, layout) == 0 ? unzOpen64(zipfile) : nullptr;
    if (archive) {
        ok = unzLocateFile(archive, member, 1) == UNZ_OK &&
             locate_member_data(fd, layout, unzGetOffset64(archive), data) == 0 &&
             read_member_data(fd, data, [&bytes](const char* piece, size_t size) {
                 bytes.append(piece, size);
                 return 0;
             }) == 0;
        unzClose(archive);
    }
    close(fd);
    return ok;
}

int nubra_UnzipToMemory(char* zipfile, char* member, std::string& contents) {
    if (!zipfile || !member) return 0;
    std::string bytes;
    bool ok;
    try {
        ok = read_member(zipfile, member, bytes);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) return 0;
    // The member is text: it ends at its first zero byte.
    contents.assign(bytes.c_str(), strnlen(bytes.c_str(), bytes.size()));
    return 1;
}
