#include "zip_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filename_resolve.h"
#include "filesys.h"
#include "job_file.h"
#include "nubra_zip.h"
#include "regexp.h"
#include "str_util.h"

namespace {

const int DIR_NAME_SIZE = 256;

// Ends the process at once with status 1. Some callers run before the
// runtime is started and some after (with its timer thread), so the streams
// are flushed and exit handlers are not run, as the runtime's own exits do.
[[noreturn]] void fail_exit() {
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

// Every entry name of the working directory except "." and "..", in listing
// order. A directory that cannot be listed ends the process: going on would
// archive the wrong files or none.
std::vector<std::string> list_working_directory() {
    DIRREF handle = dir_open(".");
    if (!handle) {
        fprintf(stderr, "dir_open() failed: %s\n", strerror(errno));
        fail_exit();
    }
    std::vector<std::string> names;
    char name[DIR_NAME_SIZE];
    while (dir_scan(name, handle, sizeof(name)) == 0) names.push_back(name);
    dir_close(handle);
    return names;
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
            fail_exit();
        }
    }
    return false;
}

}  // namespace

bool in_vector(const std::string& text, const std::vector<std::string>& list) {
    for (const std::string& entry : list) {
        if (entry == text) return true;
    }
    return false;
}

void do_unzip_inputs() {
    for (const std::string& name : unzip_filenames) {
        if (!nubra_file_exists(name.c_str())) continue;
        std::string path;
        if (nubra_resolve_filename_s(name.c_str(), path) != 0 || path.empty()) path = name;
        int status = nubra_zip(ARCHIVE_UNZIP, path, static_cast<const std::vector<std::string>*>(nullptr));
        if (status) {
            fprintf(stderr, "nubra_unzip() error: %d\n", status);
            fail_exit();
        }
        status = nubra_delete_file(name.c_str());
        if (status) fprintf(stderr, "nubra_delete_file() error: %d\n", status);
    }
}

void get_initial_file_list() {
    std::vector<std::string> names = list_working_directory();
    FILE* list = nubra_fopen(INITIAL_FILE_LIST_TEMP, "w");
    if (!list) {
        fprintf(stderr, "can't create %s: %s\n", INITIAL_FILE_LIST_TEMP, strerror(errno));
        fail_exit();
    }
    for (const std::string& name : names) fprintf(list, "%s\n", name.c_str());
    // A short list would let files of the first listing into the archive.
    bool written = !ferror(list);
    if (fclose(list) != 0) written = false;
    if (!written) {
        fprintf(stderr, "can't write %s\n", INITIAL_FILE_LIST_TEMP);
        fail_exit();
    }
    int status = nubra_rename(INITIAL_FILE_LIST_TEMP, INITIAL_FILE_LIST);
    if (status) {
        fprintf(stderr, "nubra_rename() error: %d\n", status);
        fail_exit();
    }
}

void read_initial_file_list(std::vector<std::string>& names) {
    FILE* list = nubra_fopen(INITIAL_FILE_LIST, "r");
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
    std::vector<std::string> initial;
    read_initial_file_list(initial);
    for (const std::string& name : list_working_directory()) {
        if (in_vector(name, initial)) continue;
        if (matches_a_pattern(name)) files.push_back(name);
    }
}

void do_zip_outputs() {
    if (zip_filename.empty()) return;
    if (nubra_file_exists(zip_filename.c_str())) return;
    std::vector<std::string> files;
    get_zip_inputs(files);
    int status = nubra_zip(ARCHIVE_ZIP, std::string(TEMP_ZIP_NAME), &files);
    if (status) {
        fprintf(stderr, "nubra_zip() failed: %d\n", status);
        fail_exit();
    }
    std::string path;
    if (nubra_resolve_filename_s(zip_filename.c_str(), path) != 0 || path.empty()) path = zip_filename;
    status = nubra_rename(TEMP_ZIP_NAME, path.c_str());
    if (status) {
        fprintf(stderr, "failed to rename temp.zip: %d\n", status);
        fail_exit();
    }
}
