// Input archives that must be in the job directory, and output patterns
// that must be regular expressions the wrapper compiles.
#include "job_check_internal.h"

#include "archive_members.h"
#include "regexp.h"

#include <sys/stat.h>

namespace {

// Holds the archives a job names against the job directory and the regular expression library, and
// adds what it finds to the shared problem list. check_archives is the way in: it hands over the
// input archives, then the output patterns, and last compares the two halves of <zip_output>. An
// input archive gets at most one problem, since each test makes sense only when the one before it
// passed.
void check_input_archive(const CheckSettings& settings, const SeenNamed& archive,
                         ProblemList& problems) {
    const std::string where = "<unzip_input> <zipfilename>";
    std::string in_slot = slot_relative(archive.text);
    // "./data.zip" passes as "data.zip", but "sub/data.zip" is an error even when that file
    // exists.
    if (in_slot.find('/') != std::string::npos) {
        problems.error(archive.line, where, "\"" + archive.text + "\" is missing in the slot: only "
                                            "the job directory's top-level files get soft-link files there");
        return;
    }
    std::string path = settings.job_dir + "/" + in_slot;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        problems.error(archive.line, where, "the input archive \"" + archive.text +
                                                "\" is not in the job directory");
        return;
    }
    std::vector<std::string> members;
    // Only the return value counts; the member names are not used.
    if (archive_member_names(path, members) != 0) {
        problems.error(archive.line, where, "\"" + archive.text + "\" is not a ZIP archive");
    }
}

void check_pattern(const SeenNamed& pattern, ProblemList& problems) {
    const std::string where = "<zip_output> <filename>";
    tag_regexp* re = nullptr;
    int rc;
    {
        // Standard error is silenced for the compile alone: the block ends the object before
        // anything is reported.
        QuietStderr quiet;
        rc = re_comp_w(&re, pattern.text.c_str());
    }
    re_free(re);
    std::string glob_hint;
    // A glob can compile and still mean something else: "out*.txt" reads as "ou", any number of t,
    // one character, then "txt". That draws a warning; a pattern that fails to compile is an
    // error, with the same hint added when it looks like a glob.
    if (looks_like_glob(pattern.text)) {
        glob_hint = "patterns are regular expressions, not shell globs: for the names \"" +
                    pattern.text + "\" means, write " + glob_to_regex(pattern.text);
    }
    if (rc != 0) {
        char reason[128];
        re_error(rc, nullptr, reason, sizeof reason);
        problems.error(pattern.line, where, "\"" + pattern.text + "\" does not compile (" + reason +
                                                "); the wrapper stops with exit status 1" +
                                                (glob_hint.empty() ? "" : "; " + glob_hint));
    } else if (!glob_hint.empty()) {
        problems.warning(pattern.line, where, "\"" + pattern.text + "\" looks like a shell glob; " +
                                                  glob_hint);
    }
}

}  // namespace

void check_archives(const CheckSettings& settings, const SeenJob& seen, ProblemList& problems) {
    for (const SeenNamed& a : seen.unzip_files) check_input_archive(settings, a, problems);
    for (const SeenNamed& p : seen.patterns) check_pattern(p, problems);
    // Each half of <zip_output> is useless without the other. When both are empty neither warning
    // is given.
    if (!seen.patterns.empty() && seen.zip_names.empty()) {
        problems.warning(seen.zip_output_line, "<zip_output>",
                         "output patterns but no <zipfilename>: no output archive is made");
    }
    if (!seen.zip_names.empty() && seen.patterns.empty()) {
        problems.warning(seen.zip_output_line, "<zip_output>",
                         "no <filename> pattern: the output archive will hold no files");
    }
}
