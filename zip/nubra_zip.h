// Archive operations: create and extract ZIP archives, extract one member
// into memory, and list the files of a directory under a simple name filter.
// One archive operation at a time per process; nubra_filelist must not run
// in two threads at once (the sort reads the process-wide g_ucSort).
#ifndef NUBRA_ZIP_H
#define NUBRA_ZIP_H

#include <string>
#include <vector>

// Operation codes of nubra_zip: ARCHIVE_ZIP creates, every other value extracts.
#define ARCHIVE_UNZIP 0
#define ARCHIVE_ZIP 1

// Most compression threads one archive creation uses.
#define ARCHIVE_MAX_THREADS 64

// Sort flags of nubra_filelist (a bit set).
#define LIST_ASCENDING 0x01
#define LIST_DESCENDING 0x02
#define LIST_BY_TIME 0x10
#define LIST_BY_NAME 0x20

// The flags of the last nubra_filelist call; read by StringVectorSort.
extern unsigned char g_ucSort;

// Creating (op == ARCHIVE_ZIP): deletes zipfile if it exists, then builds it
// from files, each stored under its last path component, deflated at level 9.
// Extracting (any other op): extracts zipfile, overwriting existing files,
// into the current directory, or into files[0] when files holds exactly one
// element (created if missing); members keep their relative paths (read
// with "\" as a separator too when the archive was made on a system that is
// not Unix). Symbolic-link members are made as stored, also when they point
// out of the destination. An archive with a member that would be written
// outside the destination (absolute name, ".." component, a path through a
// symbolic link of the archive or on disk), or with a name the system cannot
// hold (a component over 255 bytes, a path over its path limit), is refused
// and nothing of it is written. So is an archive whose declared member sizes add up to more than
// the free space of the destination's file system (refused before anything
// is written), and a member whose data inflates past its declared size
// (reading stops there). files may be null (no files).
// Returns 0 on success; 2 when extracting and zipfile does not exist;
// otherwise the archive kit's non-zero status (zip_kit.h): a missing input
// file, a corrupt or truncated archive, a CRC mismatch, a write error, an
// argument longer than 254 bytes. A failed creation leaves no archive.
// With a null pointer for files, write a typed null
// (static_cast<const std::vector<std::string>*>(nullptr)) or an empty vector:
// a bare nullptr would be ambiguous with the const char* form.
int nubra_zip(int op, const std::string& zipfile, const std::vector<std::string>* files);

// The same, creating on threads compression threads (fewer than 1 count as
// 1; at most ARCHIVE_MAX_THREADS are used): members are compressed side by side, and a
// large member in 128 KiB blocks, each primed with the 32 KiB before it.
// The archive's bytes are the same for every thread count. Memory stays a
// few blocks per thread whatever the member sizes; every thread started
// has ended when it returns, failure or not. Extracting ignores threads.
int nubra_zip(int op, const std::string& zipfile, const std::vector<std::string>* files, int threads);

// Where the last failed archive operation of this process stopped: the
// member or input file (for an extraction its stored name, or its path
// below the destination once placed), the path on disk the failed call was
// about, and that call's errno. Fields are empty or 0 where they do not
// apply (a corrupt archive names no path; an unsafe member has no errno).
// Cleared when an operation of that kind begins.
struct ARCHIVE_FAILURE {
    std::string member;
    std::string path;
    int error = 0;
};
const ARCHIVE_FAILURE& nubra_last_unzip_failure();

// A rule every extraction applies to each member once the archive is read
// and before anything is written: rel is the member's path below the
// destination, link_target the stored target of a link member (null for
// any other). A non-zero return refuses the whole archive: nothing of it
// is written, the extraction returns KIT_UNZIP_UNSAFE_MEMBER and the
// failure names the member. A null guard (the default) accepts every
// member; the guard set is kept for later extractions, ctx passed through.
typedef int (*UNZIP_MEMBER_GUARD)(const std::string& rel, const std::string* link_target, void* ctx);
void nubra_unzip_set_guard(UNZIP_MEMBER_GUARD guard, void* ctx);
const ARCHIVE_FAILURE& nubra_last_zip_failure();

// The same with a one-element list.
int nubra_zip(int op, const std::string& zipfile, const std::string& file);

// The same with plain strings; a null file means no list.
int nubra_zip(int op, const char* zipfile, const char* file);

// Extracts the member named member (exact, case-sensitive name) of zipfile
// into contents, as text: the bytes up to the first zero byte. Returns
// non-zero on success; zero when the archive or member is missing, corrupt,
// fails its CRC, or memory runs out, and contents is then unchanged.
int nubra_UnzipToMemory(char* zipfile, char* member, std::string& contents);

// Appends to list the paths prefix + name of the regular files (symbolic
// links not followed, names beginning with "." skipped) in directory whose
// names match pattern, then sorts the whole list by sort_flags. clear empties
// list first. The pattern "*" or "*.*" matches every name; otherwise it has up
// to three "|"-separated parts (each up to 31 bytes) that must occur in the
// name in order. A pattern that does not fit these limits matches nothing.
// Returns false (nothing done) when list is null, else true (also when the
// directory cannot be opened).
bool nubra_filelist(std::string directory, std::string pattern, std::vector<std::string>* list,
                    unsigned char sort_flags, bool clear);

// The ordering of nubra_filelist under g_ucSort: true when a goes before b.
// Name order (LIST_BY_NAME with LIST_ASCENDING, else with LIST_DESCENDING)
// takes precedence over time order (LIST_BY_TIME: modification times,
// oldest first with LIST_ASCENDING, else newest first); with neither, false.
// A file that cannot be examined counts as time 0.
bool StringVectorSort(const std::string& a, const std::string& b);

#endif
