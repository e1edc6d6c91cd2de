// What the wrapper learns of a running task's progress: its progress file
// and the modification time of its checkpoint file.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filesys.h"
#include "job_file.h"
#include "regexp.h"

// Only the file's tail is read: the last lines hold the latest value.
static const long PROGRESS_TAIL_BYTES = 32;
// A program's log line is longer than a number: the pattern sees the last
// 4 KB, whole lines only.
static const long PATTERN_TAIL_BYTES = 4096;

static double clamped(double value) {
    if (value < 0) return 0;
    if (value > 1) return 1;
    return value;
}

// The fraction a matching line gives, or -1 when its groups hold no
// usable number.
static double fraction_of_match(const char* line, const regmatch* m, int groups) {
    auto number = [&](int g, double& out) {
        if (m[g].match_start < 0 || m[g].match_end <= m[g].match_start) return false;
        std::string text(line + m[g].match_start, (size_t)(m[g].match_end - m[g].match_start));
        char* end = nullptr;
        out = strtod(text.c_str(), &end);
        return end != text.c_str() && std::isfinite(out);
    };
    double x = 0;
    if (groups >= 2) {
        double total = 0;
        if (!number(1, x) || !number(2, total) || total <= 0) return -1;
        return clamped(x / total);
    }
    if (!number(1, x)) return -1;
    // A percentage says so with a '%' at the end of the group or right after
    // it; a number above 1 can only be one.
    bool percent = line[m[1].match_end] == '%' || line[m[1].match_end - 1] == '%' || x > 1;
    return clamped(percent ? x / 100 : x);
}

static double fraction_from_pattern(const std::string& file, const std::string& pattern) {
    if (file.empty() || pattern.empty()) return 0;
    tag_regexp* re = nullptr;
    if (re_comp_w(&re, pattern.c_str()) != 0) return 0;
    int groups = re_nsubexp(re) - 1;
    // As the progress file: only a regular file is read (a FIFO cannot stop the loop).
    FILE* f = groups >= 1 ? nubra_fopen_regular(file.c_str(), "r") : nullptr;
    double value = 0;
    if (f) {
        bool cut = fseek(f, -PATTERN_TAIL_BYTES, SEEK_END) == 0;  // fails for a short file
        char line[PATTERN_TAIL_BYTES + 2];
        bool first = true;
        while (fgets(line, sizeof line, f)) {
            // The first line of a tail that was cut is a part of a line.
            bool partial = first && cut;
            first = false;
            if (partial) continue;
            line[strcspn(line, "\n")] = 0;
            regmatch m[3];
            if (re_exec_w(re, line, 3, m) != 1) continue;
            double x = fraction_of_match(line, m, groups);
            if (x >= 0) value = x;
        }
        fclose(f);
    }
    re_free(re);
    return value;
}

double TASK::fraction_done() {
    if (fraction_done_filename.empty()) {
        return fraction_from_pattern(fraction_done_pattern_file, fraction_done_pattern);
    }
    // The task may leave anything under the name; only a regular file is
    // read, so that a FIFO cannot stop the loop.
    FILE* f = nubra_fopen_regular(fraction_done_filename.c_str(), "r");
    if (!f) return 0;
    fseek(f, -PROGRESS_TAIL_BYTES, SEEK_END);  // fails for a short file: stays at the start
    double value = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        double x;
        // "nan" would pass the clamp below unchanged; it is not a progress value.
        if (sscanf(line, "%lf", &x) == 1 && !std::isnan(x)) value = x;
    }
    fclose(f);
    if (value < 0) return 0;
    if (value > 1) return 1;
    return value;
}

bool TASK::has_checkpointed() {
    if (checkpoint_filename.empty()) return false;
    struct stat st;
    // Whatever stat reads counts, a directory too: stat cannot block.
    if (stat(checkpoint_filename.c_str(), &st)) {
        // Absent at the first look: the file the task then writes is its
        // first checkpoint, counted when it appears (its kept time is 0).
        first_checkpoint_look = false;
        return false;
    }
    bool changed = !first_checkpoint_look && st.st_mtime != checkpoint_file_stat.st_mtime;
    first_checkpoint_look = false;
    checkpoint_file_stat = st;
    return changed;
}
