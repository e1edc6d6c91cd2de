// The kit's "zip" entry point over minizip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "archive_fixups.h"
#include "filesys.h"
#include "zip_attrs.h"
#include "nubra_zip.h"
#include "zip_kit.h"

namespace {

const size_t COPY_BLOCK = 65536;
const unsigned long long ZIP32_LIMIT = 0xFFFFFFFFULL;

struct CreateOptions {
    bool junk_paths = false;
    bool quiet = false;
    int level = 6;
};

struct Input {
    std::string path;         // as given
    std::string stored_name;  // name in the archive ("name/" for directories)
    struct stat status;
};

bool parse_options(const char* word, CreateOptions& options) {
    if (word[0] != '-' || !word[1]) return false;
    for (const char* c = word + 1; *c; c++) {
        if (*c == 'j') options.junk_paths = true;
        else if (*c == 'q') options.quiet = true;
        else if (*c >= '0' && *c <= '9') options.level = *c - '0';
        else return false;
    }
    return true;
}

// The name a file is stored under: its last component under j, else the
// path without leading "/" and "./" (stored names are always relative).
std::string stored_name_of(std::string path, bool junk_paths) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (junk_paths) {
        size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    for (;;) {
        if (!path.empty() && path[0] == '/') path.erase(0, 1);
        else if (path.compare(0, 2, "./") == 0) path.erase(0, 2);
        else break;
    }
    return path;
}

ARCHIVE_FAILURE last_failure;
std::string creating_path;  // the archive being made, for the failure record

// Records where the creation failed (the first failure only: the clean-up's
// own calls must not hide it) and passes the status on.
int failed_at(int status, const std::string& file, const std::string& path, int error) {
    if (status != KIT_OK && last_failure.member.empty() && last_failure.path.empty()) {
        last_failure.member = file;
        last_failure.path = path;
        last_failure.error = error;
    }
    return status;
}

// Collects what will be stored, in argument order. Returns KIT_OK or a status.
int collect_inputs(int argc, char** argv, const CreateOptions& options,
                   const struct stat& archive_status, std::vector<Input>& inputs) {
    std::set<std::string> names;
    for (int i = 3; i < argc; i++) {
        Input input;
        input.path = argv[i];
        if (input.path.empty() || stat(input.path.c_str(), &input.status) != 0) {
            return failed_at(KIT_ZIP_CANT_READ_INPUT, input.path, input.path, input.path.empty() ? 0 : errno);
        }
        if (input.status.st_dev == archive_status.st_dev &&
            input.status.st_ino == archive_status.st_ino) {
            continue;  // never store the archive inside itself
        }
        bool is_dir = S_ISDIR(input.status.st_mode);
        // Pipes, sockets and devices hold no file data: skipped, as ZIP
        // tools do by default (reading a pipe could block forever).
        if (!is_dir && !S_ISREG(input.status.st_mode)) continue;
        if (is_dir && options.junk_paths) continue;
        input.stored_name = stored_name_of(input.path, options.junk_paths);
        if (input.stored_name.empty() || input.stored_name == "." || input.stored_name == "..") {
            if (is_dir) continue;
            return KIT_ZIP_CANT_READ_INPUT;
        }
        if (is_dir) input.stored_name += '/';
        // Two inputs under one stored name would make extraction ambiguous.
        if (!names.insert(input.stored_name).second) return KIT_ZIP_BAD_OPTIONS;
        inputs.push_back(input);
    }
    return KIT_OK;
}

int copy_file_into(zipFile archive, const Input& input, std::vector<char>& block) {
    // The input was a regular file when listed; a FIFO put in its place
    // since must not stop the archive.
    int fd = nubra_open_regular(input.path.c_str(), O_RDONLY);
    if (fd < 0) return failed_at(KIT_ZIP_CANT_READ_INPUT, input.path, input.path, errno);
    int status = KIT_OK;
    for (;;) {
        ssize_t got = read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            status = failed_at(KIT_ZIP_CANT_READ_INPUT, input.path, input.path, errno);
            break;
        }
        if (got == 0) break;
        if (zipWriteInFileInZip(archive, block.data(), (unsigned)got) != ZIP_OK) {
            status = failed_at(KIT_ZIP_WRITE_FAILED, input.path, creating_path, errno);
            break;
        }
    }
    close(fd);
    return status;
}

int add_member(zipFile archive, const Input& input, const CreateOptions& options,
               std::vector<char>& block) {
    zip_fileinfo info;
    memset(&info, 0, sizeof(info));
    info.dosDate = unix_to_dos_time(input.status.st_mtime);
    info.external_fa = external_attributes(input.status.st_mode);
    std::string timestamp = make_timestamp_extra(input.status.st_mtime);
    bool is_dir = S_ISDIR(input.status.st_mode);
    int method = (is_dir || options.level == 0) ? 0 : Z_DEFLATED;
    int zip64 = (unsigned long long)input.status.st_size >= ZIP32_LIMIT ? 1 : 0;
    int rc = zipOpenNewFileInZip4_64(archive, input.stored_name.c_str(), &info,
                                     timestamp.data(), (uInt)timestamp.size(),
                                     timestamp.data(), (uInt)timestamp.size(), nullptr,
                                     method, options.level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                     Z_DEFAULT_STRATEGY, nullptr, 0, ZIP_MADE_BY_UNIX, 0, zip64);
    if (rc != ZIP_OK) return failed_at(KIT_ZIP_WRITE_FAILED, input.path, creating_path, errno);
    int status = is_dir ? KIT_OK : copy_file_into(archive, input, block);
    if (zipCloseFileInZip(archive) != ZIP_OK && status == KIT_OK) {
        status = failed_at(KIT_ZIP_WRITE_FAILED, input.path, creating_path, errno);
    }
    if (status == KIT_OK && !options.quiet) printf("  adding: %s\n", input.stored_name.c_str());
    return status;
}

// The library stamps "made by" 4.5 (no host) over ours on every member that
// needs ZIP64 sizes or lies past 4 GiB, which would lose the Unix modes.
bool needs_made_by_repair(const char* archive_path, const std::vector<Input>& inputs) {
    struct stat status;
    if (stat(archive_path, &status) == 0 && (unsigned long long)status.st_size >= ZIP32_LIMIT) return true;
    for (const Input& input : inputs) {
        if ((unsigned long long)input.status.st_size >= ZIP32_LIMIT) return true;
    }
    return false;
}

int create_archive(int argc, char** argv) {
    CreateOptions options;
    if (argc < 3 || !argv || !argv[1] || !argv[2] || !argv[2][0] || !parse_options(argv[1], options)) {
        return KIT_ZIP_BAD_OPTIONS;
    }
    for (int i = 3; i < argc; i++) {
        if (!argv[i]) return KIT_ZIP_BAD_OPTIONS;
    }
    const char* archive_path = argv[2];
    creating_path = archive_path;
    zipFile archive = zipOpen64(archive_path, APPEND_STATUS_CREATE);
    if (!archive) return failed_at(KIT_ZIP_CANT_CREATE, "", archive_path, errno);
    struct stat archive_status;
    int status = stat(archive_path, &archive_status) == 0 ? KIT_OK : KIT_ZIP_CANT_CREATE;
    std::vector<Input> inputs;
    try {
        if (status == KIT_OK) status = collect_inputs(argc, argv, options, archive_status, inputs);
        std::vector<char> block(COPY_BLOCK);
        for (size_t i = 0; status == KIT_OK && i < inputs.size(); i++) {
            status = add_member(archive, inputs[i], options, block);
        }
    } catch (const std::bad_alloc&) {
        status = KIT_ZIP_NO_MEMORY;  // still close and remove the archive below
    }
    if (zipClose(archive, nullptr) != ZIP_OK && status == KIT_OK) {
        status = failed_at(KIT_ZIP_WRITE_FAILED, "", archive_path, errno);
    }
    if (status == KIT_OK && inputs.size() > 0xFFFF) {
        status = add_zip64_end_records(archive_path, inputs.size()) == 0 ? KIT_OK : KIT_ZIP_WRITE_FAILED;
    }
    if (status == KIT_OK && needs_made_by_repair(archive_path, inputs)) {
        status = restore_unix_made_by(archive_path) == 0 ? KIT_OK : KIT_ZIP_WRITE_FAILED;
    }
    if (status != KIT_OK) unlink(archive_path);
    return status;
}

}  // namespace

const ARCHIVE_FAILURE& nubra_last_zip_failure() { return last_failure; }

int nubra_kit_zip(int argc, char** argv) {
    last_failure = ARCHIVE_FAILURE();
    try {
        return create_archive(argc, argv);
    } catch (const std::bad_alloc&) {
        return KIT_ZIP_NO_MEMORY;
    }
}
