// A trusted file the wrapper is about to rename into place while a
// confined task runs, bound read only for the task first.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "isolation.h"
#include "isolation_job.h"
#include "wrapper_log.h"

namespace {

// The running task with its own root: the wrapper's child that made its
// namespaces, and descriptors of its user (-1 when it has none of its
// own) and mount namespaces.
pid_t held_pid = 0;
int held_user = -1;
int held_mnt = -1;

void close_held() {
    if (held_user >= 0) close(held_user);
    if (held_mnt >= 0) close(held_mnt);
    held_user = held_mnt = -1;
    held_pid = 0;
}

int open_ns(pid_t pid, const char* name) {
    std::string path = "/proc/" + std::to_string(pid) + "/ns/" + name;
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

void isolation_hold_namespaces(pid_t pid, int ns) {
    static bool failure_logged = false;
    close_held();
    // Our own child, not yet reaped: its id names no other process.
    held_mnt = open_ns(pid, "mnt");
    held_user = (ns & NS_USER) ? open_ns(pid, "user") : -1;
    if (held_mnt >= 0 && (held_user >= 0 || !(ns & NS_USER))) {
        held_pid = pid;
        return;
    }
    int err = errno;
    close_held();
    if (failure_logged) return;
    failure_logged = true;
    fprintf(stderr, "%s isolation: the namespaces of task process %d cannot be held: %s; a checkpoint "
            "written while it runs stays writable to it\n", wrapper_msg_prefix(), (int)pid, strerror(err));
}

void isolation_release_namespaces(pid_t pid) {
    if (pid == held_pid) close_held();
}

bool isolation_rebind_trusted(const char* name, const struct stat& st) {
    static bool failure_logged = false;
    static bool swap_logged = false;
    if (!held_pid) return true;
    char cwd[PATH_MAX];
    // The slot is bound at its own path in the task's root.
    if (!getcwd(cwd, sizeof cwd)) return true;
    std::string path = std::string(cwd) + "/" + name;
    if (root_rebind_file(held_user, held_mnt, path.c_str(), st.st_dev, st.st_ino) == 0) {
        return true;
    }
    int err = errno;
    if (err == ESTALE) {
        if (!swap_logged) {
            fprintf(stderr, "%s isolation: %s was replaced by the running task while the wrapper wrote it; "
                    "not used\n", wrapper_msg_prefix(), name);
        }
        swap_logged = true;
        return false;
    }
    if (failure_logged) return true;
    failure_logged = true;
    fprintf(stderr, "%s isolation: %s not bound read only for the running task: %s; the task may "
            "rewrite the file it becomes\n", wrapper_msg_prefix(), name, strerror(err));
    return true;
}
