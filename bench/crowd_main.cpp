// nubra_bench_crowd N READY_FD: fills the host's process table with N idle
// processes (this one included) for the benchmarks. Writes one byte to
// READY_FD once all exist, then waits for end of file on standard input;
// then it ends and reaps every one of them, so that no zombie is left to a
// parent that may never reap it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: nubra_bench_crowd N READY_FD\n");
        return 2;
    }
    int n = atoi(argv[1]);
    int ready_fd = atoi(argv[2]);
    std::vector<pid_t> pids;
    pids.reserve(n > 0 ? n : 0);
    for (int i = 1; i < n; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("nubra_bench_crowd: fork");
            break;
        }
        if (pid == 0) {
            // Dies with the leader even if the leader is killed outright.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == 1) _exit(0);
            for (;;) pause();
        }
        pids.push_back(pid);
    }
    char ok = (int)pids.size() == n - 1 ? 'y' : 'n';
    if (write(ready_fd, &ok, 1) != 1) perror("nubra_bench_crowd: write");
    close(ready_fd);
    char buf[64];
    for (;;) {
        ssize_t got = read(0, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return 0;
}
