// The archive kit: command-style entry points over the ZIP library, taking
// the argument vectors that nubra_zip builds. Not re-entrant: one call at a
// time per process. Nothing is printed with the q option except errors of
// the caller's own making (none); without q one line per member goes to
// standard output.
#ifndef NUBRA_ZIP_KIT_H
#define NUBRA_ZIP_KIT_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Exit statuses of the kit (0 is success). The numbers follow the usual
// meanings of the command-line ZIP tools where one exists.
#define KIT_OK 0
#define KIT_ZIP_NO_MEMORY 4
#define KIT_ZIP_WRITE_FAILED 14      // writing the archive failed
#define KIT_ZIP_CANT_CREATE 15       // the archive could not be created
#define KIT_ZIP_BAD_OPTIONS 16       // malformed vector, or two files with one stored name
#define KIT_ZIP_CANT_READ_INPUT 18   // an input file is missing, unreadable or not a file
#define KIT_UNZIP_BAD_ARCHIVE 3      // not a ZIP archive, truncated, corrupt data, CRC mismatch
#define KIT_UNZIP_NO_MEMORY 4
#define KIT_UNZIP_NOT_FOUND 9        // the archive does not exist
#define KIT_UNZIP_BAD_OPTIONS 10     // malformed vector
#define KIT_UNZIP_WRITE_FAILED 50    // a file or directory could not be written
#define KIT_UNZIP_UNSUPPORTED 81     // encrypted member or unknown compression method
#define KIT_UNZIP_UNSAFE_MEMBER 83   // a member would be written outside the destination
#define KIT_UNZIP_NAME_TOO_LONG 84   // a name component over NAME_MAX or a path over PATH_MAX bytes

// Each argument buffer holds this many bytes, so an argument has at most
// KIT_ARG_SIZE - 1 bytes.
#define KIT_ARG_SIZE 255

// "zip" entry point. argv[0] "zip"; argv[1] an option word: "-" followed by
// j (store bare names), q (quiet), a digit (compression level, 0 = stored);
// argv[2] the archive (created; it must not exist or is overwritten);
// argv[3..argc-1] the files, taken literally even when they begin with "-".
// Symbolic links are followed. A directory is stored as a directory member,
// or skipped under j (no path to keep, and its content is not recursed).
// Pipes, sockets and devices are skipped. A missing input is a failure.
// An argument naming the archive itself is skipped. No files gives an
// archive of no members. On failure the archive is removed.
// Returns KIT_OK or one of the KIT_ZIP_* statuses.
int nubra_kit_zip(int argc, char** argv);

// How input files are read: read(2), or a stand-in with its contract.
typedef ssize_t (*INPUT_READ_FN)(int fd, void* buffer, size_t size);

// Default size of the blocks a member is cut into for compression: large
// enough that the block boundaries cost well under 0.5 % of the size,
// small enough that a few blocks per thread stay a few MiB.
const size_t KIT_ZIP_BLOCK_SIZE = 128 * 1024;
// Most compression threads one archive uses (ARCHIVE_MAX_THREADS of
// nubra_zip.h); more ask for more memory and gain nothing on any host this
// runs on.
const int KIT_ZIP_MAX_THREADS = 64;
// Largest block size accepted (a block is compressed in one zlib call).
const size_t KIT_ZIP_MAX_BLOCK_SIZE = 64u << 20;

// How the "zip" entry point compresses. The archive's bytes depend on
// block_size, never on threads.
struct KIT_ZIP_SETTINGS {
    int threads = 1;                        // below 1 counts as 1, above the maximum as the maximum
    size_t block_size = KIT_ZIP_BLOCK_SIZE; // 0 or above the maximum: the default
    INPUT_READ_FN read = nullptr;           // null: read(2)
};

// nubra_kit_zip with settings; nubra_kit_zip is this with the defaults.
// Every thread it starts has ended when it returns, failure or not.
int nubra_kit_zip_with(int argc, char** argv, const KIT_ZIP_SETTINGS& settings);

// "unzip" entry point. argv[0] "unzip"; argv[1] an option word: "-" followed
// by o (overwrite existing files; without it they are kept), q (quiet) and
// t (test: read and place every member and refuse as extraction would,
// writing nothing);
// argv[2] the archive; then optionally "-d<dir>" (destination, created if
// missing; default the current directory); empty arguments are ignored.
// All members are checked before anything is written; a failure while
// writing removes what this call wrote. Returns KIT_OK or a KIT_UNZIP_*
// status.
int nubra_kit_unzip(int argc, char** argv);

// Argument vector of count + 3 zero-filled KIT_ARG_SIZE-byte buffers and a
// terminating null pointer. Returns null when memory runs out.
char** kit_argv_alloc(int count);

// Copies text into buffer index. Returns 0, or ERR_BUFFER_OVERFLOW when the
// text has KIT_ARG_SIZE bytes or more (the buffer is left empty).
int kit_argv_set(char** argv, int index, const char* text);

// Fills a vector from kit_argv_alloc(files.size()) for nubra_zip's op:
// creating: "zip", "-j9q", zipfile, then each file; extracting: "unzip",
// "-oq", zipfile, then "-d<files[0]>" when files holds exactly one element
// (with more, the arguments after zipfile stay empty). Returns 0, or the
// kit's bad-options status for op when an argument does not fit its buffer.
int kit_argv_fill(char** argv, int op, const std::string& zipfile, const std::vector<std::string>& files);

// Frees a vector from kit_argv_alloc(count); null is ignored.
void kit_argv_free(char** argv, int count);

#endif
