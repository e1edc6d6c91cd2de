// Landlock rulesets by raw system calls, with the constants of ABIs newer
// than the system headers declared here.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "isolation.h"

namespace {

// The same numbers on every architecture that has them.
const long SYS_ll_create_ruleset = 444;
const long SYS_ll_add_rule = 445;
const long SYS_ll_restrict_self = 446;
const unsigned CREATE_RULESET_VERSION = 1u << 0;
const int RULE_PATH_BENEATH = 1;

const uint64_t FS_EXECUTE = 1ull << 0;
const uint64_t FS_WRITE_FILE = 1ull << 1;
const uint64_t FS_READ_FILE = 1ull << 2;
const uint64_t FS_READ_DIR = 1ull << 3;
// Only four of these thirteen bits are named above; the others reach a rule only through
// GRANT_ALL, which takes the whole of handled_fs.
const uint64_t FS_ABI1_ALL = (1ull << 13) - 1;  // bits 0..12
const uint64_t FS_REFER = 1ull << 13;           // ABI 2
const uint64_t FS_TRUNCATE = 1ull << 14;        // ABI 3
const uint64_t FS_IOCTL_DEV = 1ull << 15;       // ABI 5
const uint64_t NET_BIND_TCP = 1ull << 0;        // ABI 4
const uint64_t NET_CONNECT_TCP = 1ull << 1;
const uint64_t SCOPE_ABSTRACT_UNIX = 1ull << 0;  // ABI 6
const uint64_t SCOPE_SIGNAL = 1ull << 1;

// Field order matters: landlock_ruleset_new passes the kernel a leading part of 8, 16 or 24 bytes,
// depending on the ABI.
struct RULESET_ATTR {
    uint64_t handled_access_fs;
    uint64_t handled_access_net;  // ABI 4
    uint64_t scoped;              // ABI 6
};

struct __attribute__((packed)) PATH_BENEATH_ATTR {
    uint64_t allowed_access;
    int32_t parent_fd;
};

// Each ABI adds to the one before, so ABI 3 gives bits 0 to 14, and ABI 4 the same since it adds
// only network rights. A bit the kernel does not know would make it refuse the ruleset.
uint64_t handled_fs(int abi) {
    uint64_t fs = FS_ABI1_ALL;
    if (abi >= 2) fs |= FS_REFER;
    if (abi >= 3) fs |= FS_TRUNCATE;
    if (abi >= 5) fs |= FS_IOCTL_DEV;
    return fs;
}

// Rights a rule on a file (not a directory) may carry.
uint64_t file_rights(int abi) {
    return handled_fs(abi) &
           (FS_EXECUTE | FS_WRITE_FILE | FS_READ_FILE | FS_TRUNCATE | FS_IOCTL_DEV);
}

uint64_t grant_rights(int abi, LANDLOCK_GRANT grant, bool is_dir) {
    uint64_t r = 0;
    switch (grant) {
        case GRANT_READ_EXEC:
            r = FS_EXECUTE | FS_READ_FILE | FS_READ_DIR;
            break;
        case GRANT_ALL:
            r = handled_fs(abi);
            break;
        case GRANT_DEVICE_RW:
            r = FS_READ_FILE | FS_WRITE_FILE | FS_TRUNCATE | FS_IOCTL_DEV;
            break;
        case GRANT_DEVICE_READ:
            r = FS_READ_FILE;
            break;
    }
    // The kernel refuses a rule holding a right its ruleset does not handle. With ABI 1,
    // GRANT_DEVICE_RW thus shrinks to read and write.
    r &= handled_fs(abi);
    // Directory-only rights on a file are refused too: GRANT_READ_EXEC is 13 for a directory but 5
    // for a file, without FS_READ_DIR.
    return is_dir ? r : r & file_rights(abi);
}

}  // namespace

int landlock_abi(int& err) {
    err = 0;
    // With the version flag, a null attribute and size 0, the call returns a number and creates no
    // descriptor to close.
    long v = syscall(SYS_ll_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
    if (v < 0) {
        err = errno;
        return 0;
    }
    return static_cast<int>(v);
}

int landlock_ruleset_new(int abi, bool network) {
    if (abi <= 0) {
        errno = ENOSYS;
        return -1;
    }
    // What is handled here is denied until landlock_allow grants it beneath some path.
    RULESET_ATTR attr = {handled_fs(abi), 0, 0};
    // Only the fields the running ABI knows: an older kernel refuses a
    // larger structure.
    size_t size = sizeof attr.handled_access_fs;
    if (abi >= 4) {
        // With network allowed the field stays 0, which restricts no TCP, but its size still
        // counts so that scoped keeps its place.
        if (!network) attr.handled_access_net = NET_BIND_TCP | NET_CONNECT_TCP;
        size += sizeof attr.handled_access_net;
    }
    if (abi >= 6) {
        attr.scoped = SCOPE_ABSTRACT_UNIX | SCOPE_SIGNAL;
        size += sizeof attr.scoped;
    }
    long fd = syscall(SYS_ll_create_ruleset, &attr, size, 0u);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

int landlock_allow(int ruleset_fd, int abi, const char* path, LANDLOCK_GRANT grant) {
    // O_PATH only names the file: it needs no read permission on it and does not open a device's
    // driver.
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    PATH_BENEATH_ATTR attr;
    attr.allowed_access = grant_rights(abi, grant, S_ISDIR(st.st_mode));
    attr.parent_fd = fd;
    long r = syscall(SYS_ll_add_rule, ruleset_fd, RULE_PATH_BENEATH, &attr, 0u);
    // Saved because close may overwrite the errno the caller is to see.
    int err = errno;
    close(fd);
    errno = err;
    return r < 0 ? -1 : 0;
}

int landlock_enforce(int ruleset_fd) {
    return syscall(SYS_ll_restrict_self, ruleset_fd, 0u) < 0 ? -1 : 0;
}
