// MIOFILE: one character source or sink over a stdio stream, a memory-buffered
// file (MFILE) or a caller's text in memory. The XML parser reads through it;
// record writers format through it, so that one writer serves every target.
#ifndef NUBRA_MIOFILE_H
#define NUBRA_MIOFILE_H

#include <cstdio>

class MFILE;

class MIOFILE {
public:
    MFILE* mfile_target;      // written to by printf; not owned
    char* write_buf;          // caller's text written to by printf; not owned
    int write_buf_size;       // capacity of write_buf, terminating NUL included
    const char* read_pos;     // reading position in a caller's NUL-terminated text
    FILE* stdio_file;         // stream read or written; not owned, never closed

    // All fields null / zero.
    MIOFILE();
    // Does nothing: no target is owned.
    ~MIOFILE();

    // Store the pointer; nothing else is changed.
    void init_file(FILE* f);
    void init_mfile(MFILE* mf);
    void init_buf_read(const char* text);
    // Write into buf (capacity size bytes); buf becomes the empty string
    // when size > 0.
    void init_buf_write(char* buf, int size);

    // Writing. Target order: mfile_target, then stdio_file, then write_buf.
    // Returns what the underlying write returns (MFILE::vprintf, vfprintf,
    // or for the text buffer the length the full output would have had).
    // Output that does not fit the text buffer is cut off, NUL-terminated,
    // never overrun. Returns -1 when no target is set.
    int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Reading. stdio_file is used when set, otherwise read_pos.
    // Next byte as 0..255, or -1 at end (also -1 when no source is set).
    int _getc();
    // Push back c, which must be the byte just read. Stream: ungetc's result;
    // text: steps read_pos back one byte and returns c.
    int _ungetc(int c);
    // Stream: the standard fgets. Text: copies the next line with its newline,
    // cut to size-1 bytes, and moves past the newline; returns null when no
    // newline is left (a last line without newline is not returned), or when
    // buf is null or size < 1.
    char* fgets(char* buf, int size);
    // True when the source is not a stream, or the stream is at its end.
    bool eof();
};

#endif
