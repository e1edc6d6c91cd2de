// parse_command_line on arbitrary text: every piece lies inside the text,
// the vector is null-terminated right after the last piece.
#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

#include "str_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back(0);
    size_t len = strlen(text.data());
    // Pieces are separated by at least one byte, so there are at most
    // len / 2 + 1 of them; one more slot for the null, one guard.
    std::vector<char*> argv(len / 2 + 3, reinterpret_cast<char*>(1));
    int n = parse_command_line(text.data(), argv.data());
    if (n < 0 || (size_t)n > len / 2 + 1) __builtin_trap();
    if (argv[(size_t)n] != nullptr) __builtin_trap();
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < n; i++) {
        const char* piece = argv[(size_t)i];
        if (piece < begin || piece >= end) __builtin_trap();
        if (piece + strlen(piece) >= end) __builtin_trap();
    }
    return 0;
}
