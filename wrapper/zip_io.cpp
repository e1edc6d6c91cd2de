#include "zip_io.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "archive_notes.h"
#include "archive_threads.h"
#include "checkpoint.h"
#include "filename_resolve.h"
#include "filesys.h"
#include "input_archive_rules.h"
#include "job_file.h"
#include "nubra_zip.h"
#include "regexp.h"
#include "slot_lock.h"
#include "str_util.h"
#include "wrapper_exit.h"
#include "wrapper_log.h"

namespace {

const int DIR_NAME_SIZE = 256;
// Names of members or files written in one log line at most.
const int NAMES_LOGGED = 20;

// Every entry name of the working directory except "." and "..", in listing
// order. A directory that cannot be listed ends the process: going on would
// archive the wrong files or none.
std::vector<std::string> list_working_directory() {
    DIRREF handle = dir_open(".");
    if (!handle) {
        fprintf(stderr, "dir_open() failed: %s\n", strerror(errno));
        wrapper_exit_failed();
    }
    std::vector<std::string> names;
    char name[DIR_NAME_SIZE];
    while (dir_scan(name, handle, sizeof(name)) == 0) names.push_back(name);
    dir_close(handle);
    return names;
}

// A logical name for the log, with the file it stands for when that is
// another (a soft-link file's target).
std::string named(const std::string& name, const std::string& path) {
    return path == name ? name : name + " (" + path + ")";
}

// Whether name matches one of the output patterns. A pattern that cannot
// answer ends the process like a failed archive: leaving the file out would
// lose an output without a word.
bool matches_a_pattern(const std::string& name) {
    for (size_t i = 0; i < zip_patterns.size(); i++) {
        regmatch match[1];
        int result = re_exec_w(zip_patterns[i], name.c_str(), 1, match);
        if (result == 1) return true;
        if (result < 0) {
            char reason[64];
            re_error(result, nullptr, reason, sizeof reason);
            const char* text = i < zip_pattern_texts.size() ? zip_pattern_texts[i].c_str() : "?";
            fprintf(stderr, "re_exec_w() failed: %d (%s) for pattern \"%s\" and file \"%s\"\n", result, reason,
                    text, name.c_str());
            wrapper_exit_failed();
        }
    }
    return false;
}

// Whether path (a link's target as realpath gives it) lies in the slot,
// the working directory, whose own real path is slot.
bool within(const std::string& path, const std::string& slot) {
    if (slot == "/") return true;
    return path.size() > slot.size() && path.compare(0, slot.size(), slot) == 0 &&
           path[slot.size()] == '/';
}

// The slot's real path, read once per listing; "" when it cannot be read
// (every link is then left out).
std::string slot_real_path() {
    char buf[PATH_MAX];
    return realpath(".", buf) ? std::string(buf) : std::string();
}

// What the archive cannot hold of a matching entry, or null when it is a
// regular file (or cannot be examined: the archive layer then names the
// failure). The archive stores regular files only, and through a link only
// one whose target stays in the slot: the archive is packed with the
// wrapper's rights, so a link a job planted to a file of the volunteer
// (its key, say) must never carry that file out. A dangling link is no
// file to store, and no reason to fail the job at every restart.
const char* unstorable_kind(const std::string& name, const std::string& slot) {
    struct stat sb;
    if (lstat(name.c_str(), &sb) != 0) return nullptr;
    if (S_ISLNK(sb.st_mode)) {
        char target[PATH_MAX];
        if (!realpath(name.c_str(), target)) {
            return errno == ENOENT ? "a dangling link" : "a link that cannot be followed";
        }
        if (slot.empty() || !within(target, slot)) return "a link out of the slot";
        if (stat(target, &sb) != 0) return nullptr;
    }
    if (S_ISREG(sb.st_mode)) return nullptr;
    if (S_ISDIR(sb.st_mode)) return "a directory";
    if (S_ISFIFO(sb.st_mode)) return "a FIFO";
    return "not a regular file";
}

// Puts the archive just written on stable storage before it is renamed to
// the name the client uploads: after a crash the name never stands for a
// short file. false (errno set) when it cannot be synced.
bool sync_file(const char* name) {
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    int err = errno;
    close(fd);
    errno = err;
    return ok;
}

}  // namespace

bool in_vector(const std::string& text, const std::vector<std::string>& list) {
    for (const std::string& entry : list) {
        if (entry == text) return true;
    }
    return false;
}

void do_unzip_inputs() {
    // An archive is no way to replace the wrapper's files nor to plant a
    // link out of the slot: such an archive is not unpacked at all.
    const std::vector<std::string> outputs{zip_filename};
    guard_input_archives(&outputs);
    for (const std::string& name : unzip_filenames) {
        if (!nubra_file_exists(name.c_str())) continue;
        std::string path;
        if (nubra_resolve_filename_s(name.c_str(), path) != 0 || path.empty()) path = name;
        int status = nubra_zip(ARCHIVE_UNZIP, path, static_cast<const std::vector<std::string>*>(nullptr));
        if (status) {
            fprintf(stderr, "nubra_unzip() error: %d\n", status);
            const INPUT_ARCHIVE_REFUSAL& refusal = input_archive_refusal();
            if (!refusal.member.empty()) {
                fprintf(stderr, "input archive %s not unpacked: %s; member \"%s\"\n",
                        named(name, path).c_str(), refusal.reason.c_str(), refusal.member.c_str());
            } else {
                fprintf(stderr, "input archive %s: %s\n", named(name, path).c_str(),
                        unzip_failure_text(status, nubra_last_unzip_failure()).c_str());
            }
            wrapper_exit_failed();
        }
        fprintf(stderr, "unpacked input archive %s: %s\n", named(name, path).c_str(),
                archive_member_summary(path, NAMES_LOGGED).c_str());
        status = nubra_delete_file(name.c_str());
        if (status) {
            fprintf(stderr, "nubra_delete_file() error: %d\n", status);
            fprintf(stderr, "can't delete %s; it is unpacked again at the next start\n",
                    name.c_str());
        }
    }
    guard_input_archives(nullptr);
}

void get_initial_file_list() {
    std::vector<std::string> names = list_working_directory();
    // The log made at start-up is no file of the job's: left out, a pattern
    // that matches it packs it as it would a log opened after the listing.
    const std::string own_log = log_made_by_hold();
    if (!own_log.empty()) names.erase(std::remove(names.begin(), names.end(), own_log), names.end());
    // The list is made before the first checkpoint, which is the wrapper's
    // own file from the first start on: it is never an output.
    if (std::find(names.begin(), names.end(), CHECKPOINT_FILENAME) == names.end()) {
        names.push_back(CHECKPOINT_FILENAME);
    }
    FILE* list = nubra_fcreate_fresh(INITIAL_FILE_LIST_TEMP, "w");
    if (!list) {
        fprintf(stderr, "can't create %s: %s\n", INITIAL_FILE_LIST_TEMP, strerror(errno));
        wrapper_exit_failed();
    }
    for (const std::string& name : names) fprintf(list, "%s\n", name.c_str());
    // A short list would let files of the first listing into the archive.
    // On stable storage before the rename, and the rename made durable
    // after it: the first checkpoint follows, and a restart that finds it
    // must find the list too, or it would pack inputs as outputs.
    bool written = !ferror(list) && fflush(list) == 0 && fsync(fileno(list)) == 0;
    if (fclose(list) != 0) written = false;
    if (!written) {
        fprintf(stderr, "can't write %s\n", INITIAL_FILE_LIST_TEMP);
        wrapper_exit_failed();
    }
    int status = nubra_rename_durably(INITIAL_FILE_LIST_TEMP, INITIAL_FILE_LIST);
    if (status) {
        fprintf(stderr, "nubra_rename() error: %d\n", status);
        fprintf(stderr, "can't rename %s to %s\n", INITIAL_FILE_LIST_TEMP, INITIAL_FILE_LIST);
        wrapper_exit_failed();
    }
}

void read_initial_file_list(std::vector<std::string>& names) {
    FILE* list = nubra_fopen_regular(INITIAL_FILE_LIST, "r");
    if (!list) return;
    // Whole lines: a name of 255 bytes plus its newline must stay one entry.
    char* line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, list) >= 0) {
        std::string entry(line);
        strip_whitespace(entry);
        names.push_back(entry);
    }
    free(line);
    fclose(list);
}

void get_zip_inputs(std::vector<std::string>& files) {
    std::vector<std::string> listed;
    read_initial_file_list(listed);
    // A set made once: a look-up per name keeps the listing linear in the
    // slot's files (a scan of the list per name grew with their square).
    const std::unordered_set<std::string> initial(listed.begin(), listed.end());
    listed.clear();
    std::string slot = slot_real_path();
    for (const std::string& name : list_working_directory()) {
        if (initial.count(name)) continue;
        // The lock file is never opened but to be locked: packing it would
        // open and close it, and it is no output of the job's.
        if (name == LOCKFILE) continue;
        if (!matches_a_pattern(name)) continue;
        // Left out here, so that the log names only what is stored.
        const char* kind = unstorable_kind(name, slot);
        if (kind) {
            fprintf(stderr, "%s matches but is %s; not archived\n", name.c_str(), kind);
            continue;
        }
        files.push_back(name);
    }
}

void do_zip_outputs() {
    if (zip_filename.empty()) return;
    if (nubra_file_exists(zip_filename.c_str())) return;
    std::vector<std::string> files;
    get_zip_inputs(files);
    std::string summary = file_list_summary(files, NAMES_LOGGED);
    int threads = output_archive_threads();
    int status = nubra_zip(ARCHIVE_ZIP, std::string(TEMP_ZIP_NAME), &files, threads);
    if (status) {
        fprintf(stderr, "nubra_zip() failed: %d\n", status);
        fprintf(stderr, "output archive %s of %s: %s\n", TEMP_ZIP_NAME, summary.c_str(),
                zip_failure_text(status, nubra_last_zip_failure()).c_str());
        wrapper_exit_failed();
    }
    if (!sync_file(TEMP_ZIP_NAME)) {
        fprintf(stderr, "can't sync %s: %s\n", TEMP_ZIP_NAME, strerror(errno));
        wrapper_exit_failed();
    }
    std::string path;
    if (nubra_resolve_filename_s(zip_filename.c_str(), path) != 0 || path.empty()) path = zip_filename;
    status = nubra_rename_durably(TEMP_ZIP_NAME, path.c_str());
    if (status) {
        fprintf(stderr, "failed to rename temp.zip: %d\n", status);
        fprintf(stderr, "can't rename %s to the output archive %s\n", TEMP_ZIP_NAME, path.c_str());
        wrapper_exit_failed();
    }
    fprintf(stderr, "output archive %s holds %s; compressed on %d thread%s\n",
            named(zip_filename, path).c_str(), summary.c_str(), threads, threads == 1 ? "" : "s");
}
