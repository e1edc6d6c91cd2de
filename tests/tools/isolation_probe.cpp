// The task of the isolation tests: tries what a hostile program would and
// writes one line per attempt to OUT ("NAME ok" or "NAME refused ERRNO").
//
// isolation_probe OUT ACTION...
//   read:PATH  write:PATH  connect:PORT (127.0.0.1)  kill:PID (signal 0)
//   uid (the uid it runs as)   tmpwrite (a file in $TMPDIR, also printed)   waitall (start `sh -c
//   "sleep 20 &"`, then wait for children until none is left; prints the seconds) burn (a
//   double-forked setsid helper that spins until killed) sleep:SECONDS   touch:PATH (writes it, as
//   a checkpoint would)   await:PATH (waits, at most 120 s, until PATH exists)
//   forkloop:N (forks up to N children that wait, until refused; prints "forkloop made M"
//   and keeps them until the probe ends)   alloc:MB (allocates and touches MB MiB; prints
//   "alloc ok" if it lived)
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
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
        else if (verb == "forkloop")
            fork_loop(atoi(arg));
        else if (verb == "alloc")
            allocate(atol(arg));
        fflush(out);
    }
    for (pid_t p : loop_children) kill(p, SIGKILL);
    for (pid_t p : loop_children) waitpid(p, nullptr, 0);
    return 0;
}
