/*
 * Gives one interface for text output and input over an MFILE, a stdio stream or memory. The init
 * functions only store pointers, and the destructor closes and frees nothing, so the targets must
 * outlive their use here. Output prefers the MFILE, then the stream, then the write buffer; input
 * prefers the stream over the text.
 */
#include "miofile.h"

#include <cstdarg>
#include <cstring>

#include "mfile.h"

MIOFILE::MIOFILE()
    : mfile_target(nullptr), write_buf(nullptr), write_buf_size(0), read_pos(nullptr),
      stdio_file(nullptr) {}

MIOFILE::~MIOFILE() {}

void MIOFILE::init_file(FILE* f) { stdio_file = f; }

void MIOFILE::init_mfile(MFILE* mf) { mfile_target = mf; }

void MIOFILE::init_buf_read(const char* text) { read_pos = text; }

void MIOFILE::init_buf_write(char* buf, int size) {
    write_buf = buf;
    write_buf_size = size;
    if (buf && size > 0) buf[0] = 0;
}

int MIOFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int result;
    if (mfile_target) {
        result = mfile_target->vprintf(format, ap);
    } else if (stdio_file) {
        result = vfprintf(stdio_file, format, ap);
    } else if (write_buf && write_buf_size > 0) {
        // The text already there is bounded by the capacity; anything that
        // does not fit is cut off.
        size_t cur = strnlen(write_buf, (size_t)write_buf_size);
        if (cur >= (size_t)write_buf_size) {
            write_buf[write_buf_size - 1] = 0;
            cur = (size_t)write_buf_size - 1;
        }
        // Returns the full formatted length even when cut off: with 6 characters in a 10-byte
        // buffer, printing 8 more stores 3 and returns 8.
        result = vsnprintf(write_buf + cur, (size_t)write_buf_size - cur, format, ap);
    } else {
        result = -1;
    }
    va_end(ap);
    return result;
}

int MIOFILE::_getc() {
    if (stdio_file) return getc(stdio_file);
    if (!read_pos) return -1;
    if (*read_pos == 0) return -1;
    // The cast keeps byte 0xFF at 255, distinct from the -1 that marks the end.
    return (unsigned char)*read_pos++;
}

int MIOFILE::_ungetc(int c) {
    if (stdio_file) return ungetc(c, stdio_file);
    // Nothing was read at end of input, so there is nothing to step back over.
    if (c < 0) return -1;
    // The text itself is not changed, so c must be the byte just read.
    if (read_pos) read_pos--;
    return c;
}

char* MIOFILE::fgets(char* buf, int size) {
    if (!buf || size < 1) return nullptr;
    if (stdio_file) return ::fgets(buf, size, stdio_file);
    if (!read_pos) return nullptr;
    const char* nl = strchr(read_pos, '\n');
    if (!nl) return nullptr;
    size_t n = (size_t)(nl - read_pos) + 1;
    if (n > (size_t)size - 1) n = (size_t)size - 1;
    memcpy(buf, read_pos, n);
    buf[n] = 0;
    // Continues after the newline even if the line was cut: "abcdef\n" with size 4 yields "abc",
    // and the rest is skipped.
    read_pos = nl + 1;
    return buf;
}

bool MIOFILE::eof() {
    if (!stdio_file) return true;
    return feof(stdio_file) != 0;
}
