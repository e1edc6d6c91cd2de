// File-system utilities used everywhere instead of the raw POSIX calls.
//
// Deleting and renaming retry for up to five seconds with random pauses;
// opening for reading fails at once when the file is missing; every stream
// opened here is close-on-exec; directories are made 0771 whatever the umask.
// Failures are reported as the negative codes of error_numbers.h; nothing
// here throws and nothing logs except get_filesystem_info.
#ifndef NUBRA_FILESYS_H
#define NUBRA_FILESYS_H

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

// Size of every path buffer of the system, terminating NUL included.
#define NUBRA_MAXPATHLEN 1024

// Returned by get_filesystem_info when statvfs fails (no message of its own).
#ifndef ERR_STATVFS_FAILED
#define ERR_STATVFS_FAILED -236
#endif

// ---- Tests: a path that cannot be examined gives false. ----

// The path itself (a symbolic link is not followed) is a regular file.
bool is_file(const char* path);
// The path itself is a directory.
bool is_dir(const char* path);
// The path itself is a symbolic link.
bool is_symlink(const char* path);
// The path, following symbolic links, is a regular file.
bool is_file_follow_symlinks(const char* path);
// The path, following symbolic links, is a directory.
bool is_dir_follow_symlinks(const char* path);
// The path, following symbolic links, exists (a dangling link gives false).
bool nubra_file_exists(const char* path);
// The path itself exists (a dangling link gives true).
bool nubra_file_or_symlink_exists(const char* path);
// The directory holds no entry besides "." and ".."; also true when it
// cannot be opened.
bool is_dir_empty(const char* path);

// ---- Directory listing. ----

typedef DIR* DIRREF;

// Opens a directory; null when it cannot be opened.
DIRREF dir_open(const char* path);
// Copies the next entry's name (skipping "." and "..") into name, at most
// size-1 bytes and NUL-terminated; name may be null to skip an entry.
// 0 when an entry was returned, ERR_READDIR_FAILED at the end (or on a null
// handle).
int dir_scan(char* name, DIRREF handle, int size);
// Closes a handle from dir_open; a null handle is ignored.
void dir_close(DIRREF handle);

// Iterates over the names in one directory that do not begin with ".".
class DirScanner {
public:
    DIR* dir_handle;  // null when the directory could not be opened

    explicit DirScanner(const std::string& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;

    // The next entry whose name does not begin with "."; false at the end
    // or when the directory could not be opened.
    bool scan(std::string& name);
};

// ---- Files. ----

// fopen with the system's rules: mode with "r" and a missing file gives
// null at once; other failures are retried (up to five random pauses of up
// to 1 s) only while the error is EINTR. The stream is close-on-exec.
FILE* nubra_fopen(const char* path, const char* mode);
// For files that a task or another program may replace with something else
// (a FIFO, a directory, a device, a dangling link): opens path without ever
// blocking and accepts only a regular file (symbolic links followed).
// nubra_open_regular takes open(2) flags (O_NONBLOCK and O_CLOEXEC are
// added) and returns a descriptor or -1; nubra_fopen_regular takes a mode
// of "r", "w" or "a" (with "b" or "+" after it) and returns a close-on-exec
// stream or null. Anything but a regular file is closed again at once and
// refused with errno EISDIR (a directory) or EINVAL (anything else); with
// "w" a FIFO nobody reads fails at the open itself (ENXIO). The descriptor
// or stream blocks again as usual.
int nubra_open_regular(const char* path, int flags, mode_t create_mode = 0666);
FILE* nubra_fopen_regular(const char* path, const char* mode);
// For files made in a directory that other programs (the job's) also
// write. nubra_create_fresh removes whatever entry stands at path (a link
// itself, never its target; a directory stays) and creates path anew with
// O_CREAT|O_EXCL|O_NOFOLLOW, so that what is written lands in a new file of
// ours at that name and nowhere else. flags: O_WRONLY or O_RDWR, maybe
// O_APPEND; O_CLOEXEC is added. A descriptor, or -1 with errno set (EEXIST
// when a directory stands there or an entry keeps reappearing at the name).
// nubra_fcreate_fresh does the same for a mode of "w" or "w+" (with "b"),
// returning a stream or null (EINVAL for another mode).
int nubra_create_fresh(const char* path, int flags, mode_t mode = 0666);
FILE* nubra_fcreate_fresh(const char* path, const char* mode);
// For a file that must be kept (a lock, a log appended to): opened as
// nubra_open_regular does, but never through a link: a symbolic link at
// path is removed and a file of our own is opened (created when flags hold
// O_CREAT) in its place. A descriptor, or -1 with errno set.
int nubra_open_kept(const char* path, int flags, mode_t create_mode = 0666);
// Writes all size bytes to fd, going on after interruptions and partial
// writes; false when a write fails or writes nothing.
bool nubra_write_all(int fd, const char* data, size_t size);
// 0 when the file is gone (also when it did not exist); ERR_UNLINK_FAILED
// when unlinking still fails 5 seconds after the first failure.
int nubra_delete_file(const char* path);
// rename(2), falling back to the system's move command (run without a
// shell, as "mv -T --", its standard error discarded: it renames or fails,
// never moves into an existing directory); retried for 5 seconds. 0 or
// ERR_RENAME_FAILED.
int nubra_rename(const char* old_path, const char* new_path);
// nubra_rename, then the directory of new_path synced so that the rename
// survives a crash (a failed sync is not reported: the file is in place).
// 0 or ERR_RENAME_FAILED.
int nubra_rename_durably(const char* old_path, const char* new_path);
// Copies the regular file src to dst (a regular file or a new one) in 64 KiB
// blocks, then gives dst the owner, group and mode of the opened source
// (failures of that ignored). 0; ERR_FOPEN_FAILED when either file cannot
// be opened or is not a regular file; ERR_INVALID_PARAMETER when both name
// the same file (nothing is changed); ERR_FREAD_FAILED on a read error;
// ERR_FWRITE_FAILED on a short write. A failed copy leaves dst's owner and
// mode as they were.
int nubra_copy(const char* src, const char* dst);
// The size in bytes, following symbolic links; ERR_NOT_FOUND when the file
// cannot be examined.
int file_size(const char* path, double& size);
// Cuts or extends the file to size bytes; 0 or ERR_TRUNCATE_FAILED.
int nubra_truncate(const char* path, double size);
// 0 when the file exists or was created empty; -1 when it cannot be created.
int nubra_touch_file(const char* path);

// ---- Directories. ----

// 0 when path is already a directory or was created with mode 0771
// (whatever the umask); ERR_MKDIR_FAILED.
int nubra_mkdir(const char* path);
// Removes an empty directory; 0 or ERR_RMDIR_FAILED.
int nubra_rmdir(const char* path);
// Creates under dir the directories named by the leading components of the
// relative path filepath (not the last component, not dir itself).
// 0; ERR_BUFFER_OVERFLOW when strlen(dir)+strlen(filepath) >= 1024; or the
// first nubra_mkdir error.
int nubra_make_dirs(const char* dir, const char* filepath);
// Deletes everything inside the directory, which stays. 0 (also when the
// directory cannot be opened), the first deletion error, or
// ERR_BUFFER_OVERFLOW when an entry's joined path does not fit 1024 bytes.
int clean_out_dir(const char* path);
// Total size in bytes of the regular files in the directory (and, with
// recurse, its subdirectories); links count nothing. 0;
// ERR_OPENDIR_FAILED (size 0); ERR_BUFFER_OVERFLOW when an entry's joined
// path does not fit 1024 bytes (size then holds what was counted).
int dir_size(const char* path, double& size, bool recurse = true);
// When gid is not 0, sets the file's group to gid (owner unchanged).
// 0 or ERR_CHOWN_FAILED; gid 0 does nothing.
int nubra_chown(const char* path, gid_t gid);

// ---- Other. ----

// The working directory into buf (NUBRA_MAXPATHLEN bytes); buf, or null.
char* nubra_getcwd(char* buf);
// path (NUBRA_MAXPATHLEN bytes) becomes the working directory, followed by
// "/" and relname when relname is not empty; no normalisation. 0;
// ERR_BUFFER_OVERFLOW (path then empty) when the result does not fit;
// ERR_NOT_FOUND (path empty) when the working directory cannot be read.
int relative_to_absolute(const char* relname, char* path);
// total = blocks x block size and free = blocks available to unprivileged
// users x block size for the file system holding path. 0, or
// ERR_STATVFS_FAILED after printing the system error with prefix "statvfs".
int get_filesystem_info(double& total, double& free, const char* path);

// An advisory write lock on a whole file, held by this process for as long
// as lock_fd is open.
class FILE_LOCK {
public:
    int lock_fd;     // descriptor of the open lock file, -1 when none
    bool is_locked;  // true after a successful lock

    // constexpr, so that a FILE_LOCK with static storage is ready before any
    // dynamic initialisation: code that locks from a static initialiser of
    // another file never meets a zero descriptor (standard input).
    constexpr FILE_LOCK() : lock_fd(-1), is_locked(false) {}
    // Closes lock_fd (releasing the lock); the file stays.
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // Opens (creating, 0664) filename when lock_fd is -1, then takes the
    // lock without waiting. A lock on a file that is no longer the one at
    // filename (deleted or replaced since the descriptor was opened) does
    // not count: the descriptor is closed and filename opened afresh.
    // 0; ERR_OPEN_FAILED; ERR_FCNTL_FAILED when the lock is held elsewhere
    // (the descriptor stays open for a later try).
    int lock(const char* filename);
    // Deletes the lock file while still holding it, but only when the file
    // at filename is the one locked here; then closes lock_fd. Always 0.
    int unlock(const char* filename);
};

#endif
