// A task for the kill-and-restart tests: it works in short steps, after
// each one rewrites its output and its checkpoint file through a temporary
// file and a rename (so a kill at any moment leaves one or the other whole),
// and goes on after a restart from the step its checkpoint names. Its
// output depends only on its name and the number of steps, so every run of
// a job, however often interrupted, must give the same bytes.
//
//   soak_task NAME INDEX STEPS STEP_MS BYTES_PER_STEP
//
// At each start it appends "<parent pid> <index> <first step>\n" to
// soak_starts.log, so a test can tell which wrapper run started which task.
//
//   soak_task --burn SECONDS | --sleep SECONDS
//
// The load test's tasks: burn CPU, or sleep, for that long (wall time).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <ctime>

namespace {

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Replaces path by text through path.tmp and a rename.
bool replace_file(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, text.data(), text.size());
    if (close(fd) != 0) ok = false;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

bool read_file(const std::string& path, std::string& out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return true;
}

// The bytes of one step: a simple generator seeded by name and step.
std::string step_bytes(const std::string& name, int step, int count) {
    unsigned long x = 2166136261u;
    for (char c : name) x = (x ^ static_cast<unsigned char>(c)) * 16777619u;
    x ^= static_cast<unsigned long>(step + 1) * 2654435761u;
    std::string out;
    for (int i = 0; i < count; i++) {
        x = x * 6364136223846793005ul + 1442695040888963407ul;
        out.push_back(static_cast<char>(x >> 56));
    }
    return out;
}

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int burn_or_sleep(bool burn, double seconds) {
    double end = now() + seconds;
    volatile unsigned long x = 0;
    while (now() < end) {
        if (burn) {
            for (int i = 0; i < 100000; i++) x = x + static_cast<unsigned long>(i);
        } else {
            usleep(100 * 1000);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (!strcmp(argv[1], "--burn") || !strcmp(argv[1], "--sleep"))) {
        return burn_or_sleep(!strcmp(argv[1], "--burn"), atof(argv[2]));
    }
    if (argc != 6) {
        fprintf(stderr, "usage: soak_task NAME INDEX STEPS STEP_MS BYTES_PER_STEP\n");
        return 2;
    }
    std::string name = argv[1];
    int index = atoi(argv[2]);
    int steps = atoi(argv[3]);
    int step_ms = atoi(argv[4]);
    int bytes = atoi(argv[5]);
    std::string out_path = name + "_out.dat";
    std::string ckpt_path = name + "_ckpt.txt";

    int first = 0;
    std::string ckpt;
    if (read_file(ckpt_path, ckpt)) first = atoi(ckpt.c_str());
    // The output of the steps before the checkpoint; a kill between the
    // two renames leaves one step more in the output, which is dropped.
    std::string out;
    read_file(out_path, out);
    if (out.size() < static_cast<size_t>(first) * bytes) {
        fprintf(stderr, "soak_task %s: output shorter than its checkpoint\n", name.c_str());
        return 3;
    }
    out.resize(static_cast<size_t>(first) * bytes);

    char line[64];
    int n = snprintf(line, sizeof line, "%d %d %d\n", static_cast<int>(getppid()), index, first);
    int log = open("soak_starts.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0 || !write_all(log, line, static_cast<size_t>(n)) || close(log) != 0) return 4;

    for (int step = first; step < steps; step++) {
        usleep(static_cast<useconds_t>(step_ms) * 1000);
        out += step_bytes(name, step, bytes);
        if (!replace_file(out_path, out)) return 5;
        if (!replace_file(ckpt_path, std::to_string(step + 1) + "\n")) return 6;
        char progress[32];
        snprintf(progress, sizeof progress, "%f\n", static_cast<double>(step + 1) / steps);
        if (!replace_file(name + "_progress.txt", progress)) return 7;
    }
    return 0;
}
