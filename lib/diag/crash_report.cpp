// The report runs while the process is dying, possibly with the allocator
// or stdio in an inconsistent state, so it writes with write(2), formats
// into fixed buffers, reads /proc with open/read/getdents64, starts the
// symbol tools as vfork-style clones that execute at once, and bounds
// every wait.
#include "crash_report.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "crash_report_internal.h"

namespace crash_detail {

volatile sig_atomic_t g_exit_status = 193;
char g_tool_dirs[1024] = "/usr/bin:/bin";
unsigned g_time_limit_seconds = 30;

}  // namespace crash_detail

using namespace crash_detail;

namespace {

std::atomic_flag g_report_running = ATOMIC_FLAG_INIT;

void print_report() {
    static char name[256];
    static char path[1024];
    GetNameOfAndPathToThisProcess(name, sizeof(name), path, sizeof(path));
    if (name[0]) outf("\nCrashed executable name: %s\n", name);
    outf("built using NUBRA library version %s\n", NUBRA_LIBRARY_VERSION);

    struct utsname uts;
    const bool have_uts = uname(&uts) == 0;
    outf("Machine type %s", have_uts ? uts.machine : "unknown");
    outf(" (%d-bit executable)\n", static_cast<int>(sizeof(void*) * 8));
    print_system_version(have_uts ? &uts : nullptr);

    time_t now = time(nullptr);
    struct tm tm;
    char when[64];
    if (localtime_r(&now, &tm) != nullptr && asctime_r(&tm, when) != nullptr) {
        outf("%s\n", when);
    } else {
        out("\n");
    }

    print_backtrace(path);
    // Everything goes straight to descriptor 2: no stream buffer to flush.
    out("\n");
    print_threads();
    print_images();
}

}  // namespace

void PrintBacktrace() {
    // A second thread crashing meanwhile waits for the first report, which
    // normally ends the process; it goes on alone only after the time limit.
    const long long give_up = now_ms() + 1000LL * g_time_limit_seconds;
    while (g_report_running.test_and_set()) {
        if (now_ms() > give_up) break;
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    {
        ReportGuard guard;
        print_report();
    }
    g_report_running.clear();
}

void GetNameOfAndPathToThisProcess(char* name, int name_size, char* path, int path_size) {
    if (name_size > 0) name[0] = 0;
    if (path_size > 0) path[0] = 0;
    char exe[1024];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return;
    exe[n] = 0;
    if (path_size > 0) copy_bounded(path, static_cast<size_t>(path_size), exe);
    const char* slash = strrchr(exe, '/');
    if (name_size > 0) copy_bounded(name, static_cast<size_t>(name_size), slash ? slash + 1 : exe);
}

char* BT_PersistentFGets(char* buf, unsigned size, FILE* stream) {
    if (size == 0) return nullptr;
    // A byte at a time: an interrupted fgets has consumed what it had read
    // without saying how much, so its retry would lose the line's start.
    size_t len = 0;
    while (len + 1 < size) {
        errno = 0;
        int c = getc(stream);
        if (c == EOF) {
            if (errno == EINTR && ferror(stream) && !feof(stream)) {
                clearerr(stream);
                continue;
            }
            break;
        }
        buf[len++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buf[len] = 0;
    return buf[0] ? buf : nullptr;
}

void crash_report_set_exit_status(int status) { g_exit_status = status; }

void crash_report_set_tool_dirs(const char* dirs) {
    copy_bounded(g_tool_dirs, sizeof(g_tool_dirs), dirs ? dirs : "");
}

void crash_report_set_time_limit(unsigned seconds) {
    g_time_limit_seconds = seconds < 1 ? 1 : seconds;
}

void crash_report_prepare() {
    // The first backtrace() loads the unwinder library, which allocates.
    void* frames[2];
    backtrace(frames, 2);
    tzset();
    find_program_layout();
}
