// The task of the isolation tests: tries what a hostile program would and
// writes one line per attempt to OUT ("NAME ok" or "NAME refused ERRNO").
//
// isolation_probe OUT ACTION...
//   read:PATH  write:PATH  connect:PORT (127.0.0.1)  kill:PID (signal 0)
//   uid (the uid it runs as)   tmpwrite (a file in $TMPDIR, also printed)   waitall (start `sh -c
//   "sleep 20 &"`, then wait for children until none is left; prints the seconds) burn (a
//   double-forked setsid helper that spins until killed) sleep:SECONDS   touch:PATH (writes it, as
//   a checkpoint would)   await:PATH (waits, at most 120 s, until PATH exists)
//   rebound:PATH=CKPT (writes CKPT each second, as a task checkpointing, until PATH is another
//   file than when the wait began and a mount is at its name, at most 30 s: a trusted file the
//   wrapper replaced, bound read only for the task)
//   link:TARGET=NAME (a symbolic link)   chmod:PATH (0666)   utimes:PATH   unlink:PATH
//   rename:FROM=TO   unix:PATH (connect to a named Unix socket)   sysv:KEY (attach a System V
//   segment)   loopback (bind 127.0.0.1:0, listen, connect to it)   shmlock (a POSIX named
//   semaphore in /dev/shm, as multiprocessing.Lock makes)   trace:PID (ptrace attach)
//   getfd:PID (pidfd_getfd of its descriptor 0)   stdin (reads standard input: "stdin TEXT")
//   stdout:TEXT (writes TEXT to standard output)   home ("home $HOME")
//   forkloop:N (forks up to N children that wait, until refused; prints "forkloop made M"
//   and keeps them until the probe ends)   alloc:MB (allocates and touches MB MiB; prints
//   "alloc ok" if it lived)
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <semaphore.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

FILE* out = nullptr;

void report(const std::string& name, int r) {
    if (r == 0) {
        fprintf(out, "%s ok\n", name.c_str());
    } else {
        const char* n = strerrorname_np(errno);
        fprintf(out, "%s refused %s\n", name.c_str(), n ? n : "?");
    }
    fflush(out);
}

int try_read(const char* path) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    char c;
    ssize_t n = read(fd, &c, 1);
    close(fd);
    return n < 0 ? -1 : 0;
}

int try_write(const char* path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    ssize_t n = write(fd, "x\n", 2);
    close(fd);
    return n == 2 ? 0 : -1;
}

int try_connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = errno;
    close(s);
    errno = err;
    return r;
}

int try_unix(const char* path) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    int r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = errno;
    close(s);
    errno = err;
    return r;
}

int try_loopback() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int r = l < 0 || c < 0 ? -1 : bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r == 0) r = listen(l, 1);
    if (r == 0) r = getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    if (r == 0) r = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = errno;
    if (l >= 0) close(l);
    if (c >= 0) close(c);
    errno = err;
    return r;
}

int try_sem() {
    std::string name = "/probe_" + std::to_string(getpid());
    sem_t* sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 1);
    if (sem == SEM_FAILED) return -1;
    int r = sem_wait(sem) == 0 && sem_post(sem) == 0 ? 0 : -1;
    int err = errno;
    sem_close(sem);
    sem_unlink(name.c_str());
    errno = err;
    return r;
}

int try_sysv(const char* key) {
    int id = shmget(static_cast<key_t>(strtol(key, nullptr, 0)), 0, 0);
    if (id < 0) return -1;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return -1;
    shmdt(p);
    return 0;
}

int try_getfd(int pid) {
    long pidfd = syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) return -1;
    long fd = syscall(SYS_pidfd_getfd, static_cast<int>(pidfd), 0, 0);
    int err = errno;
    close(static_cast<int>(pidfd));
    if (fd >= 0) close(static_cast<int>(fd));
    errno = err;
    return fd < 0 ? -1 : 0;
}

int try_trace(int pid) {
    if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) != 0) return -1;
    waitpid(pid, nullptr, __WALL);
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return 0;
}

// FROM=TO of an argument.
std::string before_eq(const char* arg) {
    const char* eq = strchr(arg, '=');
    return eq ? std::string(arg, eq) : std::string(arg);
}
const char* after_eq(const char* arg) {
    const char* eq = strchr(arg, '=');
    return eq ? eq + 1 : "";
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

void wait_all() {
    double start = now();
    pid_t helper = fork();
    if (helper == 0) {
        execl("/bin/sh", "sh", "-c", "sleep 20 &", (char*)nullptr);
        _exit(127);
    }
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    fprintf(out, "waitall %.1f\n", now() - start);
    fflush(out);
}

void burn() {
    pid_t first = fork();
    if (first != 0) {
        waitpid(first, nullptr, 0);
        report("burn", first < 0 ? -1 : 0);
        return;
    }
    setsid();
    if (fork() != 0) _exit(0);
    for (volatile unsigned long i = 0;; i++) {
    }
}

std::vector<pid_t> loop_children;

void fork_loop(int n) {
    for (int i = 0; i < n; i++) {
        pid_t p = fork();
        if (p == 0) {
            pause();
            _exit(0);
        }
        if (p < 0) break;
        loop_children.push_back(p);
    }
    fprintf(out, "forkloop made %d\n", (int)loop_children.size());
}

// Held to the end, so that a leak checker sees them still in use.
std::vector<std::vector<char>> held;

void allocate(long mib) {
    for (long i = 0; i < mib; i++) held.emplace_back(1 << 20, 1);
    fprintf(out, "alloc ok\n");
}

void await_file(const char* path) {
    for (int waited = 0; access(path, F_OK) != 0 && waited < 120000; waited += 50) usleep(50 * 1000);
}

int await_rebound(const char* path, const char* checkpoint) {
    struct stat first;
    bool had = stat(path, &first) == 0;
    for (int waited = 0; waited < 30000; waited += 20) {
        // A new second each time: the wrapper looks at the time in seconds.
        if (waited % 1100 == 0) try_write(checkpoint);
        struct statx sx;
        if (statx(AT_FDCWD, path, 0, STATX_INO, &sx) == 0 && (!had || sx.stx_ino != first.st_ino) &&
            (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
            return 0;
        }
        usleep(20 * 1000);
    }
    errno = ETIMEDOUT;
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    out = fopen(argv[1], "a");
    if (!out) return 2;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        size_t colon = a.find(':');
        std::string verb = a.substr(0, colon);
        const char* arg = colon == std::string::npos ? "" : argv[i] + colon + 1;
        if (verb == "read")
            report(a, try_read(arg));
        else if (verb == "write")
            report(a, try_write(arg));
        else if (verb == "connect")
            report(a, try_connect(atoi(arg)));
        else if (verb == "kill")
            report(a, kill(atoi(arg), 0));
        else if (verb == "uid")
            fprintf(out, "uid %d\n", static_cast<int>(getuid()));
        else if (verb == "tmpwrite") {
            const char* tmp = getenv("TMPDIR");
            fprintf(out, "tmpdir %s\n", tmp ? tmp : "");
            report(a, try_write((std::string(tmp ? tmp : "/nonexistent") + "/probe").c_str()));
        } else if (verb == "waitall")
            wait_all();
        else if (verb == "burn")
            burn();
        else if (verb == "sleep")
            sleep(static_cast<unsigned>(atoi(arg)));
        else if (verb == "touch")
            try_write(arg);
        else if (verb == "await")
            await_file(arg);
        else if (verb == "rebound")
            report(a, await_rebound(before_eq(arg).c_str(), after_eq(arg)));
        else if (verb == "link")
            report(a, symlink(before_eq(arg).c_str(), after_eq(arg)));
        else if (verb == "chmod")
            report(a, chmod(arg, 0666));
        else if (verb == "utimes")
            report(a, utimes(arg, nullptr));
        else if (verb == "unlink")
            report(a, unlink(arg));
        else if (verb == "rename")
            report(a, rename(before_eq(arg).c_str(), after_eq(arg)));
        else if (verb == "unix")
            report(a, try_unix(arg));
        else if (verb == "sysv")
            report(a, try_sysv(arg));
        else if (verb == "loopback")
            report(a, try_loopback());
        else if (verb == "shmlock")
            report(a, try_sem());
        else if (verb == "trace")
            report(a, try_trace(atoi(arg)));
        else if (verb == "getfd")
            report(a, try_getfd(atoi(arg)));
        else if (verb == "stdin") {
            char buf[256];
            ssize_t n = read(0, buf, sizeof buf - 1);
            buf[n > 0 ? n : 0] = 0;
            if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = 0;
            fprintf(out, "stdin %s\n", buf);
        } else if (verb == "stdout") {
            report(a, write(1, arg, strlen(arg)) < 0 ? -1 : 0);
        } else if (verb == "home") {
            const char* home = getenv("HOME");
            fprintf(out, "home %s\n", home ? home : "");
        } else if (verb == "forkloop") {
            fork_loop(atoi(arg));
        } else if (verb == "alloc") {
            allocate(atol(arg));
        }
        fflush(out);
    }
    for (pid_t p : loop_children) kill(p, SIGKILL);
    for (pid_t p : loop_children) waitpid(p, nullptr, 0);
    return 0;
}
