#include "fresh_archive.h"

#include <ioapi.h>

#include "filesys.h"

namespace {

// The library's own stream functions, with an open that creates afresh;
// the library asks for nothing but a new file here.
voidpf ZCALLBACK open_fresh(voidpf, const void* filename, int mode) {
    if (!filename || !(mode & ZLIB_FILEFUNC_MODE_CREATE)) return nullptr;
    return nubra_fcreate_fresh(static_cast<const char*>(filename), "w+b");
}

}  // namespace

zipFile open_fresh_archive(const char* path) {
    zlib_filefunc64_def functions;
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = open_fresh;
    return zipOpen2_64(path, APPEND_STATUS_CREATE, nullptr, &functions);
}
