// parse_job_file on arbitrary job.xml bytes, in a scratch slot. The reader
// ends the process when an output pattern does not compile (a documented
// exit); this target catches that exit and closes the job file, so that
// the rest of the input space stays reachable.
#include <setjmp.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdio>

#include "fuzz_support.h"
#include "job_file.h"
#include "regexp.h"

// The C library's fopen, under the job file reader (-Wl,--wrap=fopen).
extern "C" FILE* __real_fopen(const char* path, const char* mode);

namespace {

jmp_buf exit_catcher;
bool catching = false;
FILE* job_stream = nullptr;

void clear_globals() {
    tasks.clear();
    daemons.clear();
    unzip_filenames.clear();
    zip_filename.clear();
    for (tag_regexp* re : zip_patterns) re_free(re);
    zip_patterns.clear();
}

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (catching) longjmp(exit_catcher, 1);
    __real_exit(status);
}

// The reader's way out, wrapper_exit_failed() (its mangled name), caught
// before it ends the process's descendants (libFuzzer's symbolizer among
// them) and calls _exit.
extern "C" [[noreturn]] void __real__Z19wrapper_exit_failedv();
extern "C" [[noreturn]] void __wrap__Z19wrapper_exit_failedv() {
    if (catching) longjmp(exit_catcher, 1);
    __real__Z19wrapper_exit_failedv();
}

// Remembers the job file's stream so that it can be closed after an exit.
extern "C" FILE* __wrap_fopen(const char* path, const char* mode) {
    FILE* f = __real_fopen(path, mode);
    if (catching) job_stream = f;
    return f;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool in_dir = chdir(fuzz_support::scratch_dir().c_str()) == 0;
    if (!in_dir) return 0;
    if (!fuzz_support::write_whole("job.xml", data, size)) return 0;
    clear_globals();
    job_stream = nullptr;
    catching = true;
    if (setjmp(exit_catcher) == 0) {
        parse_job_file();
    } else if (job_stream) {
        fclose(job_stream);  // left open by the exit
    }
    catching = false;
    clear_globals();
    return 0;
}
