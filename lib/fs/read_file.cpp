// Reading a whole file into memory, through the regular-file open.
#include "read_file.h"

#include <cstdio>
#include <cstdlib>
#include <sys/types.h>

#include "error_numbers.h"
#include "filesys.h"

int read_file_malloc(const char* path, char*& buf, size_t max_len, bool tail) {
    double dsize;
    int retval = file_size(path, dsize);
    if (retval) return retval;
    FILE* f = nubra_fopen_regular(path, "rb");
    if (!f) return ERR_FOPEN_FAILED;
    size_t size = static_cast<size_t>(dsize);
    if (max_len && size > max_len) {
        // With a 1000-byte file and max_len 300, reading starts at offset 700.
        if (tail) fseeko(f, static_cast<off_t>(size - max_len), SEEK_SET);
        size = max_len;
    }
    // The extra byte holds the NUL, so an empty file still gets a one-byte buffer.
    char* p = static_cast<char*>(malloc(size + 1));
    if (!p) {
        fclose(f);
        return ERR_MALLOC_FAILED;
    }
    size_t n = fread(p, 1, size, f);
    // Placed after the bytes actually read, which are fewer than size if the file shrank since
    // file_size.
    p[n] = 0;
    fclose(f);
    buf = p;
    return 0;
}

int read_file_string(const char* path, std::string& s, size_t max_len, bool tail) {
    s.clear();
    char* buf = nullptr;
    int retval = read_file_malloc(path, buf, max_len, tail);
    // On failure no buffer was handed over: nothing to free, and s stays empty.
    if (retval) return retval;
    s = buf;
    free(buf);
    return 0;
}
