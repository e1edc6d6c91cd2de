#include <unzip.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "nubra_zip.h"

// Reads the named member whole; true when it was found and passed its CRC.
static bool read_member(unzFile archive, const char* member, std::string& bytes) {
    if (unzLocateFile(archive, member, 1) != UNZ_OK) return false;
    if (unzOpenCurrentFile(archive) != UNZ_OK) return false;
    std::vector<char> block(65536);
    bool ok = true;
    for (;;) {
        int got = unzReadCurrentFile(archive, block.data(), (unsigned)block.size());
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        bytes.append(block.data(), (size_t)got);
    }
    if (unzCloseCurrentFile(archive) != UNZ_OK) ok = false;
    return ok;
}

int nubra_UnzipToMemory(char* zipfile, char* member, std::string& contents) {
    if (!zipfile || !member) return 0;
    unzFile archive = unzOpen64(zipfile);
    if (!archive) return 0;
    bool ok;
    std::string bytes;
    try {
        ok = read_member(archive, member, bytes);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    unzClose(archive);
    if (!ok) return 0;
    // The member is text: it ends at its first zero byte.
    contents.assign(bytes.c_str(), strnlen(bytes.c_str(), bytes.size()));
    return 1;
}
