// The init of a job's PID namespace: starts the task, reaps every orphan,
// and once the task has ended, ends the namespace with it.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "isolation.h"

namespace {

// How long what the task left behind has, after SIGTERM, before the end of
// the init ends it by the kernel's SIGKILL.
const int LEFTOVER_GRACE_MS = 1000;

void end_leftovers() {
    // From the init, -1 reaches every other process of the namespace.
    kill(-1, SIGTERM);
    kill(-1, SIGCONT);
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < LEFTOVER_GRACE_MS;) {
        int status;
        pid_t r = waitpid(-1, &status, WNOHANG);
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return;  // ECHILD: nothing left
        nanosleep(&pause, nullptr);
        waited += 10;
    }
}

}  // namespace

int namespace_init_start(int status_fd) {
    // Not to be traced by the task, nor its descriptors taken (both need
    // the ptrace access a non-dumpable process refuses to a task without
    // capabilities). The task's exec makes it dumpable again for itself.
    if (prctl(PR_SET_DUMPABLE, 0L, 0L, 0L, 0L) != 0) return -1;
    // A raw clone, as namespace_fork: fork's handlers would take locks
    // another thread of the wrapper may have held at its fork.
    long task =
        syscall(SYS_clone, static_cast<unsigned long>(SIGCHLD), nullptr, nullptr, nullptr, nullptr);
    if (task < 0) return -1;
    if (task == 0) {
        // The task has no use for the status pipe (close-on-exec anyway).
        close(status_fd);
        return 0;
    }
    int task_status = 0;
    for (;;) {
        int status;
        pid_t r = waitpid(-1, &status, 0);
        if (r == task) {
            task_status = status;
            break;
        }
        if (r < 0 && errno != EINTR) break;  // cannot happen while the task runs
    }
    end_leftovers();
    // Should the report not get through, the wrapper goes by the exit
    // status below, where a signal's end shows as 128 + its number.
    ssize_t n;
    do {
        n = write(status_fd, &task_status, sizeof task_status);
    } while (n < 0 && errno == EINTR);
    // The exit status alone (for a reader without the pipe): the task's
    // code, or 128 + the signal that ended it.
    if (WIFEXITED(task_status)) _exit(WEXITSTATUS(task_status));
    _exit(128 + (WIFSIGNALED(task_status) ? WTERMSIG(task_status) : 0));
}
