#include "input_archive_rules.h"

#include <cstring>

#include "app_ipc.h"
#include "checkpoint.h"
#include "nubra_zip.h"
#include "slot_lock.h"
#include "zip_io.h"

namespace {

// The wrapper's and the client's files of the slot, by exact name; every
// name beginning with "nubra_" (markers, upload and trickle files, the
// message block, the lock) is reserved as well.
const char* const RESERVED_NAMES[] = {
    "job.xml",
    "init_data.xml",
    "stderr.txt",
    CHECKPOINT_FILENAME,
    CHECKPOINT_TEMP_FILENAME,
    INITIAL_FILE_LIST,
    INITIAL_FILE_LIST_TEMP,
    TEMP_ZIP_NAME,
    MMAPPED_FILE_NAME,
    LOCKFILE,
};
const char RESERVED_PREFIX[] = "nubra_";

// Whether a link at rel whose target is target reaches out of the slot, by
// its text alone: an absolute target, or one whose ".." climbs above the
// slot from the link's directory. A chain of links inside the slot is
// judged link by link, each one checked here.
bool link_leaves_slot(const std::string& rel, const std::string& target) {
    if (target.empty() || target[0] == '/') return true;
    long depth = 0;
    for (char c : rel) depth += c == '/';
    size_t start = 0;
    while (start <= target.size()) {
        size_t slash = target.find('/', start);
        if (slash == std::string::npos) slash = target.size();
        std::string part = target.substr(start, slash - start);
        if (part == "..") {
            if (--depth < 0) return true;
        } else if (!part.empty() && part != ".") {
            depth++;
        }
        start = slash + 1;
    }
    return false;
}

const std::vector<std::string>* guarded_outputs = nullptr;
INPUT_ARCHIVE_REFUSAL last_refusal;

int guard(const std::string& rel, const std::string* link_target, void*) {
    static const std::vector<std::string> none;
    std::string why = input_member_refusal(rel, link_target, guarded_outputs ? *guarded_outputs : none);
    if (why.empty()) return 0;
    if (last_refusal.member.empty()) {
        last_refusal.member = rel;
        last_refusal.reason = why;
    }
    return 1;
}

}  // namespace

std::string input_member_refusal(const std::string& rel, const std::string* link_target,
                                 const std::vector<std::string>& output_archives) {
    // Only the slot's top level holds these files: "data/job.xml" is the job's own.
    std::string top = rel.substr(0, rel.find('/'));
    if (top == rel) {
        for (const char* name : RESERVED_NAMES) {
            if (rel == name) return "a member would replace the wrapper's " + rel;
        }
        if (rel.compare(0, strlen(RESERVED_PREFIX), RESERVED_PREFIX) == 0) {
            return "a member would replace the wrapper's " + rel + " (the names nubra_* are the wrapper's)";
        }
        for (const std::string& out : output_archives) {
            if (rel == out) return "a member would replace the output archive " + rel;
        }
    }
    if (link_target && link_leaves_slot(rel, *link_target)) {
        return "a link member to " + *link_target + " leaves the slot";
    }
    return "";
}

void guard_input_archives(const std::vector<std::string>* output_archives) {
    guarded_outputs = output_archives;
    last_refusal = INPUT_ARCHIVE_REFUSAL();
    nubra_unzip_set_guard(output_archives ? guard : nullptr, nullptr);
}

const INPUT_ARCHIVE_REFUSAL& input_archive_refusal() { return last_refusal; }
