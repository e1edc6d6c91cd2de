// Logical file name resolution on arbitrary soft-link file contents, and on
// arbitrary logical names, into buffers of several sizes.
#include <stdint.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "filename_resolve.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = fuzz_support::scratch_dir();
    static const bool in_dir = chdir(dir.c_str()) == 0;
    if (!in_dir) return 0;

    // The whole input as the content of a logical name's soft-link file.
    if (!fuzz_support::write_whole("logical_name", data, size)) return 0;
    for (int len : {1, 2, 16, 256, 1024}) {
        char physical[1024];
        memset(physical, 'x', sizeof physical);
        nubra_resolve_filename("logical_name", physical, len);
        if (strnlen(physical, (size_t)len) >= (size_t)len) __builtin_trap();  // terminated inside len
    }
    std::string s;
    nubra_resolve_filename_s("logical_name", s);

    // The input's text as a logical name itself (no such file mostly).
    std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    if (name.find('/') == std::string::npos && !name.empty() && name != "." && name != "..") {
        char physical[256];
        nubra_resolve_filename(name.c_str(), physical, sizeof physical);
        if (strnlen(physical, sizeof physical) >= sizeof physical) __builtin_trap();
    }
    char dir_buf[64];
    url_to_project_dir(name.c_str(), dir_buf, sizeof dir_buf);
    if (strnlen(dir_buf, sizeof dir_buf) >= sizeof dir_buf) __builtin_trap();
    return 0;
}
