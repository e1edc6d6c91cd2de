/*
 * Collects output in one growing heap buffer and passes it to a stdio stream only on flush or
 * close. Every append first calls reserve_for_append, then copies its bytes at data_len and leaves
 * a NUL after them. The buffer may be null after close, get_buf or a failed allocation; data_len
 * is then 0 and the next append allocates afresh.
 */
#include "mfile.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "filesys.h"

MFILE::MFILE() : data_buf(nullptr), data_len(0), out_file(nullptr) {
    data_buf = (char*)malloc(MFILE_INITIAL_SIZE);
    if (data_buf) data_buf[0] = 0;
}

MFILE::~MFILE() {
    // Unflushed text is dropped on purpose: only flush/close write.
    if (out_file) fclose(out_file);
    free(data_buf);
}

int MFILE::open(const char* path, const char* mode) {
    out_file = nubra_fopen(path, mode);
    if (!out_file) return ERR_FOPEN_FAILED;
    if (!data_buf) {
        // When this fails the first append allocates (or reports) instead.
        data_buf = (char*)malloc(MFILE_INITIAL_SIZE);
        if (data_buf) data_buf[0] = 0;
        data_len = 0;
    }
    return 0;
}

bool MFILE::reserve_for_append(size_t n) {
    // Keeps the total with its NUL within an int, and subtracts so that the test itself cannot
    // wrap. With data_len 100 the largest accepted n is 2147483546.
    if (n > (size_t)INT_MAX - 1 - (size_t)data_len) return false;
    size_t need = (size_t)data_len + n + 1;
    char* p;
    if (!data_buf) {
        p = (char*)malloc(need < MFILE_INITIAL_SIZE ? MFILE_INITIAL_SIZE : need);
    } else {
        // The size is exact, not a minimum: 10 bytes held plus 5 new ones give a 16-byte block,
        // even if it was 65536 before. Each append must therefore reserve its own room.
        p = (char*)realloc(data_buf, need);
    }
    // A failed realloc leaves the old block valid, so data_buf is replaced only after this test.
    if (!p) return false;
    data_buf = p;
    return true;
}

int MFILE::vprintf(const char* format, va_list args) {
    va_list measure;
    // Measuring consumes an argument list, so it uses a copy and args stays usable for the real
    // formatting below.
    va_copy(measure, args);
    int k = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (k < 0 || k >= MFILE_FORMAT_BUFSIZE) {
        fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
        fprintf(stderr, "ERROR: format: %s\n", format);
        fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, MFILE_FORMAT_BUFSIZE);
        return -1;
    }
    if (!reserve_for_append((size_t)k)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", data_len, k);
        exit(1);
    }
    vsnprintf(data_buf + data_len, (size_t)k + 1, format, args);
    // Only the text up to its first NUL byte counts as written.
    data_len += (int)strlen(data_buf + data_len);
    // The result can exceed what was appended: "a%cb" with a zero byte returns 3 while data_len
    // grows by 1.
    return k;
}

int MFILE::printf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vprintf(format, ap);
    va_end(ap);
    return n;
}

size_t MFILE::write(const void* p, size_t size, size_t nitems) {
    size_t n = size * nitems;
    // Dividing back exposes a product that wrapped around; a zero nitems is excluded to avoid
    // dividing by zero.
    bool overflow = nitems != 0 && n / nitems != size;
    if (overflow || !reserve_for_append(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n", data_len,
                (unsigned long)size, (unsigned long)nitems);
        exit(1);
    }
    if (n) memcpy(data_buf + data_len, p, n);
    data_len += (int)n;
    // Zero bytes inside the data are kept and counted here, unlike in vprintf.
    data_buf[data_len] = 0;
    return nitems;
}

int MFILE::_putchar(char c) {
    if (!reserve_for_append(1)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", data_len);
        exit(1);
    }
    data_buf[data_len++] = c;
    data_buf[data_len] = 0;
    return c;
}

int MFILE::puts(const char* s) {
    size_t n = strlen(s);
    if (!reserve_for_append(n)) {
        fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", data_len, (int)n);
        exit(1);
    }
    memcpy(data_buf + data_len, s, n + 1);
    data_len += (int)n;
    return (int)n;
}

int MFILE::flush() {
    // Without a stream there is nowhere to write; keep the text.
    if (!out_file) return ERR_UNEXPECTED_NULL_POINTER;
    size_t n = (size_t)data_len;
    size_t written = n ? fwrite(data_buf, 1, n, out_file) : 0;
    // Emptied before the results are checked, so a repeated flush after a failure does not write
    // the same text again.
    data_len = 0;
    if (data_buf) data_buf[0] = 0;
    if (written != n) return ERR_FWRITE_FAILED;
    if (fflush(out_file) != 0) return ERR_FFLUSH_FAILED;
    // Must follow fflush, since fsync covers only what has already left the stdio buffer.
    if (fsync(fileno(out_file)) != 0) return ERR_FSYNC_FAILED;
    return 0;
}

int MFILE::close() {
    int retval = 0;
    if (out_file) {
        // A failed final write must not be reported as success.
        retval = flush();
        if (fclose(out_file) != 0 && retval == 0) retval = ERR_FWRITE_FAILED;
        out_file = nullptr;
    }
    free(data_buf);
    data_buf = nullptr;
    data_len = 0;
    return retval;
}

long MFILE::tell() const { return out_file ? ftell(out_file) : -1; }

void MFILE::get_buf(char*& buf, int& len) {
    buf = data_buf;
    len = data_len;
    // Dropping the pointer keeps the destructor from freeing a block the caller now owns.
    data_buf = nullptr;
    data_len = 0;
}
