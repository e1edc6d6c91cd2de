// Without the symbol tools, the crash report's frame lines are exactly the
// C library's own text for those frames.
#include "crash_report.h"
#include "diagnostics.h"

#include "lib/diag_test_support.h"

#include <gtest/gtest.h>

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

using diag_test::read_file;
using diag_test::run_in_child;
using diag_test::TempDir;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Writes the C library's listing of this point's frames to "library.txt",
// then the report. The outer frames are the same in both.
__attribute__((noinline)) int list_then_report() {
    void* frames[64];
    int n = backtrace(frames, 64);
    int fd = open("library.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 2;
    backtrace_symbols_fd(frames, n, fd);
    close(fd);
    PrintBacktrace();
    return 0;
}

TEST(CrashReportFrames, WithoutToolsEveryFrameLineIsTheLibraryText) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    int rc = run_in_child(dir.path(), [] {
        if (diagnostics_init(NUBRA_DIAG_REDIRECT_STDERR, "stdout", "stderr") != 0) return 3;
        crash_report_set_tool_dirs("");  // no directory holds the tools
        return list_then_report();
    });
    ASSERT_EQ(rc, 0);
    std::vector<std::string> library = lines_of(read_file(dir.file("library.txt")));
    std::vector<std::string> report = lines_of(read_file(dir.file("stderr.txt")));
    ASSERT_GT(library.size(), 5u);
    // The outer frames, in order, as one run of lines. The first two are
    // left out: list_then_report itself (its call site differs between the
    // two listings) and, in a sanitizer build, the library's own wrapper of
    // backtrace.
    std::vector<std::string> callers(library.begin() + 2, library.end());
    auto at = std::search(report.begin(), report.end(), callers.begin(), callers.end());
    EXPECT_NE(at, report.end()) << read_file(dir.file("stderr.txt")) << "\n--- library:\n"
                                << read_file(dir.file("library.txt"));
}

}  // namespace
