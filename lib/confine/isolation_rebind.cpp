// A trusted file of the slot bound read only over its name inside the
// namespaces of a running confined task, before the wrapper renames it into place.
#include "isolation.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exit statuses of the helper: 0 bound; else the errno of the failed step
// (cut to 255).
int exit_code(int err) { return err > 0 && err < 256 ? err : 255; }

// Helper: joins the namespaces of user_fd and mnt_fd, then binds the file at path
// (as the task sees it) read only over its own name. The mount is made
// detached, set read only and only then attached: the task never sees it
// writable. mount_setattr sets the one flag, so the flags a user
// namespace locks (nosuid, nodev, the atime ones) are kept.
[[noreturn]] void rebind_child(int user_fd, int mnt_fd, const char* path, dev_t dev, ino_t ino) {
    // Single threaded after fork: joining a user namespace is allowed.
    if (user_fd >= 0 && setns(user_fd, CLONE_NEWUSER) != 0) _exit(exit_code(errno));
    if (setns(mnt_fd, CLONE_NEWNS) != 0) _exit(exit_code(errno));
    int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) _exit(exit_code(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) _exit(exit_code(errno));
    // Another file at the name (the task's, swapped in while the wrapper
    // wrote it) is not made read only as if it were the wrapper's.
    if (!S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) _exit(ESTALE);
    int tree = open_tree(fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    if (tree < 0) _exit(exit_code(errno));
    struct mount_attr attr = {};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) _exit(exit_code(errno));
    if (move_mount(tree, "", fd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
        _exit(exit_code(errno));
    }
    _exit(0);
}

}  // namespace

int root_rebind_file(int user_fd, int mnt_fd, const char* path, dev_t dev, ino_t ino) {
    pid_t child = fork();
    if (child == 0) rebind_child(user_fd, mnt_fd, path, dev, ino);
    if (child < 0) return -1;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(child, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != child) return -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    errno = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
    return -1;
}
