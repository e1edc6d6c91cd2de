// Test child for the crash report and the fatal-signal handlers. Started in
// a fresh directory; diagnostics redirect its standard error to stderr.txt.
//   crash_child segv [tool_dirs]   null dereference in a named function
//   crash_child segv-limit <dirs>  the same with a one-second report limit
//   crash_child exit-code <n>      the same after set_signal_exit_code(n)
// A second thread named "nubra_helper" is running when the crash happens.
#include "crash_report.h"
#include "diagnostics.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace crash_test {

// Not provably null to the compiler, so the store is really executed.
int* volatile g_target = nullptr;

// Kept out of the undefined-behaviour checker so that sanitizer builds
// really take the fault.
__attribute__((noinline, no_sanitize_undefined)) void null_deref_here(int value) {
    *g_target = value;
}

}  // namespace crash_test

namespace {

void* helper_thread(void*) {
    for (;;) pause();
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* mode = argv[1];
    if (nubra_init_diagnostics(NUBRA_DIAG_DEFAULTS) != 0) return 3;
    if (strcmp(mode, "segv") == 0 && argc > 2) crash_report_set_tool_dirs(argv[2]);
    if (strcmp(mode, "segv-limit") == 0) {
        if (argc < 3) return 2;
        crash_report_set_tool_dirs(argv[2]);
        crash_report_set_time_limit(1);
    }
    if (strcmp(mode, "exit-code") == 0) {
        if (argc < 3) return 2;
        set_signal_exit_code(atoi(argv[2]));
        crash_report_set_tool_dirs("");
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, helper_thread, nullptr) != 0) return 4;
    pthread_setname_np(thread, "nubra_helper");
    usleep(20 * 1000);  // let the helper take its name before the crash
    crash_test::null_deref_here(argc);
    return 5;
}
