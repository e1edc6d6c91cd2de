// A crash inside the allocator (the heap found corrupt while its lock is
// held) must not keep the dying process from ending: the report is bounded
// in time and the process still ends with the crash exit status.
#include "crash_report.h"
#include "diagnostics.h"

#include "lib/diag_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using diag_test::read_file;
using diag_test::run_in_child;
using diag_test::TempDir;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NUBRA_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NUBRA_OWN_ALLOCATOR 0
#endif
#endif
#ifndef NUBRA_OWN_ALLOCATOR
#define NUBRA_OWN_ALLOCATOR 1
#endif

// Frees a block too large for the per-thread cache twice: the C library
// notices the corrupt heap inside free, with the arena locked, and aborts.
__attribute__((noinline)) void corrupt_heap_in_free() {
    char* volatile block = static_cast<char*>(malloc(64 * 1024 - 64));
    char* volatile guard = static_cast<char*>(malloc(64));  // keeps the block off the top
    memset(block, 1, 16);
    free(block);
    free(block);
    free(guard);
}

TEST(CrashInAllocator, ReportEndsTheProcessWithItsStatus) {
    if (!NUBRA_OWN_ALLOCATOR) GTEST_SKIP() << "a sanitizer replaces the allocator";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    int rc = run_in_child(
        dir.path(),
        [] {
            if (nubra_init_diagnostics(NUBRA_DIAG_DEFAULTS) != 0) return 2;
            crash_report_set_tool_dirs("");
            crash_report_set_time_limit(2);
            corrupt_heap_in_free();
            return 3;
        },
        60);
    EXPECT_EQ(rc, 193) << read_file(dir.file("stderr.txt"));
    const std::string log = read_file(dir.file("stderr.txt"));
    EXPECT_NE(log.find("SIGABRT: abort called\n"), std::string::npos) << log;
    // Whether the report finished or was cut short, it says so last.
    const std::string tail = "\nExiting...\n";
    ASSERT_GE(log.size(), tail.size()) << log;
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
}

}  // namespace
