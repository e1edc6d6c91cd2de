// Reading a whole file into memory.
#ifndef NUBRA_READ_FILE_H
#define NUBRA_READ_FILE_H

#include <cstddef>
#include <string>

// Reads a whole file into a new NUL-terminated buffer that the caller
// frees. With max_len not 0 at most max_len bytes: the last ones with tail,
// else the first. 0; ERR_NOT_FOUND when the file cannot be examined;
// ERR_FOPEN_FAILED; ERR_MALLOC_FAILED. buf is untouched on failure.
int read_file_malloc(const char* path, char*& buf, size_t max_len = 0, bool tail = false);
// The same into s (emptied first).
int read_file_string(const char* path, std::string& s, size_t max_len = 0, bool tail = false);

#endif
