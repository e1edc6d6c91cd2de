// Input archives that must be in the job directory, and output patterns
// that must be regular expressions the wrapper compiles.
#include "job_check_internal.h"

#include "archive_members.h"
#include "archive_notes.h"
#include "input_archive_rules.h"
#include "job_grammar.h"
#include "nubra_zip.h"
#include "regexp.h"
#include "zip_kit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Places every member of the archive at path as the wrapper's unpacking
// would, into an empty directory, writing nothing, under the wrapper's rule
// on the slot's reserved names and links out of it (outputs: the job's
// output archive names). 0 when the wrapper would take it; else the archive
// layer's status, with why in reason.
int refused_by_wrapper(const std::string& path, const std::vector<std::string>& outputs,
                       std::string& reason) {
    char dir[] = "/tmp/nubra_check_XXXXXX";
    if (!mkdtemp(dir)) return 0;  // no place to try it: the other checks still run
    std::string destination = std::string("-d") + dir;
    std::string words[] = {"unzip", "-oqt", path, destination};
    char* argv[] = {&words[0][0], &words[1][0], &words[2][0], &words[3][0], nullptr};
    guard_input_archives(&outputs);
    int status = nubra_kit_unzip(4, argv);
    const INPUT_ARCHIVE_REFUSAL& refusal = input_archive_refusal();
    if (!refusal.member.empty()) {
        reason = refusal.reason + "; member \"" + refusal.member + "\"";
    } else if (status != 0) {
        reason = unzip_failure_text(status, nubra_last_unzip_failure());
    }
    guard_input_archives(nullptr);
    rmdir(dir);
    return status;
}

void check_input_archive(const CheckSettings& settings, const SeenNamed& archive,
                         const std::vector<std::string>& outputs, ProblemList& problems) {
    const std::string where = job_element_text(JobElementId::unzip_zipfilename);
    std::string in_slot = slot_relative(archive.text);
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
    if (archive_member_names(path, members) != 0) {
        problems.error(archive.line, where, "\"" + archive.text + "\" is not a ZIP archive");
        return;
    }
    std::string reason;
    if (refused_by_wrapper(path, outputs, reason) != 0) {
        problems.error(archive.line, where,
                       "the wrapper refuses \"" + archive.text + "\" and stops with exit status 1: " + reason);
    }
}

void check_pattern(const SeenNamed& pattern, ProblemList& problems) {
    const std::string where = job_element_text(JobElementId::zip_filename);
    tag_regexp* re = nullptr;
    int rc;
    {
        QuietStderr quiet;
        rc = re_comp_w(&re, pattern.text.c_str());
    }
    re_free(re);
    std::string glob_hint;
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
    std::vector<std::string> outputs;
    for (const SeenNamed& z : seen.zip_names) outputs.push_back(z.text);
    for (const SeenNamed& a : seen.unzip_files) check_input_archive(settings, a, outputs, problems);
    for (const SeenNamed& p : seen.patterns) check_pattern(p, problems);
    if (!seen.patterns.empty() && seen.zip_names.empty()) {
        problems.warning(seen.zip_output_line, job_place_text(JobPlace::zip_output),
                         "output patterns but no <zipfilename>: no output archive is made");
    }
    if (!seen.zip_names.empty() && seen.patterns.empty()) {
        problems.warning(seen.zip_output_line, job_place_text(JobPlace::zip_output),
                         "no <filename> pattern: the output archive will hold no files");
    }
}
