// bench_listing: get_zip_inputs over a slot of N files listed at the start
// and N made since, with a pattern that matches none of them (the listing's
// own cost, no archive made), at 10,000 and 100,000 files in all.
//
// bench_listing [--max FILES]   (default 100000: the largest slot)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "job_file.h"
#include "regexp.h"
#include "zip_io.h"

namespace {

bool make_files(const std::string& dir, const char* stem, int n) {
    for (int i = 0; i < n; i++) {
        std::string path = dir + "/" + stem + std::to_string(i) + ".dat";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        close(fd);
    }
    return true;
}

// Seconds get_zip_inputs takes over a fresh slot of files files (half
// initial, half new); -1 when the slot could not be made.
double time_listing(int files) {
    bench::TempDir dir("listing");
    if (dir.path().empty()) return -1;
    if (!make_files(dir.path(), "in_", files / 2)) return -1;
    if (chdir(dir.path().c_str()) != 0) return -1;
    get_initial_file_list();
    double seconds = -1;
    if (make_files(dir.path(), "out_", files - files / 2)) {
        std::vector<std::string> inputs;
        double start = bench::now();
        get_zip_inputs(inputs);
        seconds = bench::now() - start;
        if (!inputs.empty()) seconds = -1;  // the pattern matches nothing
    }
    if (chdir("/") != 0) return -1;
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int max_files = 100000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--max")) max_files = atoi(argv[i + 1]);
    }
    tag_regexp* none = nullptr;
    if (re_comp_w(&none, "^no_such_output$") != 0) return 1;
    zip_patterns.push_back(none);
    zip_pattern_texts.push_back("^no_such_output$");
    double small = time_listing(10000);
    double large = max_files >= 100000 ? time_listing(max_files) : -1;
    bench::emit({"8", "list a slot's new files (get_zip_inputs), 10,000 files, half listed at the start",
                 bench::fmt("%.3f s", small), "-", 0, "(context for the row below)", small >= 0});
    if (max_files >= 100000) {
        bench::emit({"8", "list a slot's new files (get_zip_inputs), " + std::to_string(max_files) +
                              " files, half listed at the start",
                     bench::fmt("%.3f s", large), bench::fmt("10,000 files %.3f s", small), 0,
                     "< 0.5 s (linear: about 10x the 10,000-file row)", large >= 0 && large < 0.5});
    }
    return 0;
}
