// MFILE: an output file that collects everything written to it in memory and
// writes it to disk in one piece when flushed, forcing it to stable storage,
// so that a file written through it is either absent/old or complete.
#ifndef NUBRA_MFILE_H
#define NUBRA_MFILE_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Largest formatted piece accepted by MFILE::printf/vprintf (exclusive).
#define MFILE_FORMAT_BUFSIZE 100000
// Initial buffer size.
#define MFILE_INITIAL_SIZE 65536

class MFILE {
public:
    char* data_buf;   // collected text, NUL-terminated; owned; may be null
    int data_len;     // bytes collected
    FILE* out_file;   // stream written by flush; null until open

    // Allocates the initial 65,536-byte buffer (left null if that fails;
    // the first append then allocates).
    MFILE();
    // Frees the buffer without writing anything; text not flushed is lost.
    // A stream still open is closed (nothing is written to it).
    ~MFILE();
    MFILE(const MFILE&) = delete;
    MFILE& operator=(const MFILE&) = delete;

    // Opens path with nubra_fopen. ERR_FOPEN_FAILED when that fails.
    // Allocates a buffer when there is none. 0 on success.
    int open(const char* path, const char* mode);

    // Format and append. Returns the formatted length; -1 (nothing appended,
    // three lines on stderr) when it is 100,000 bytes or more or formatting
    // fails. Only the text up to its first NUL byte is appended.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    int vprintf(const char* format, va_list args);
    // Appends size*nitems bytes; returns nitems.
    size_t write(const void* p, size_t size, size_t nitems);
    // Appends one byte; returns c.
    int _putchar(char c);
    // Appends s (no newline); returns its length.
    int puts(const char* s);
    // Appending ends the process with status 1 when memory runs out.

    // Writes the collected bytes to the stream, empties the buffer whatever
    // the outcome, flushes and fsyncs the stream. ERR_FWRITE_FAILED on a
    // short write, ERR_FFLUSH_FAILED, ERR_FSYNC_FAILED; 0 on success.
    // ERR_UNEXPECTED_NULL_POINTER (collected text kept) when no stream is open.
    int flush();
    // Flushes and closes the stream when one is open, then frees the buffer.
    // Returns the first failure of flush or fclose (the stream is closed and
    // the buffer freed in every case), else 0.
    int close();
    // The stream's position (unflushed bytes not counted), -1 without stream.
    long tell() const;
    // Hands the collected text (NUL-terminated, may be null) and its length
    // to the caller, who frees it with free(); the MFILE keeps no buffer.
    void get_buf(char*& buf, int& len);

private:
    // Resizes data_buf to hold exactly n more bytes plus a NUL (allocating
    // at least the initial size when there is none); false when that fails.
    bool reserve_for_append(size_t n);
};

#endif
