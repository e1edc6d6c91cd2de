// The kit's "zip" entry point over minizip: members are read and cut into
// blocks here, compressed on a pool of threads, and handed to minizip as
// raw deflate data in order.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "archive_fixups.h"
#include "block_deflate.h"
#include "deflate_pool.h"
#include "member_blocks.h"
#include "fresh_archive.h"
#include "filesys.h"
#include "zip_attrs.h"
#include "nubra_zip.h"
#include "zip_kit.h"

namespace {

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

// Where the member being written stands: its data so far.
struct MEMBER_PROGRESS {
    unsigned long crc = 0;
    unsigned long long size = 0;
};

// Opens the member's entry for data compressed here (raw): minizip only
// stores the bytes and the sizes and CRC it is given at the end.
int open_member(zipFile archive, const Input& input, const CreateOptions& options) {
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
                                     method, options.level, 1, -MAX_WBITS, DEF_MEM_LEVEL,
                                     Z_DEFAULT_STRATEGY, nullptr, 0, ZIP_MADE_BY_UNIX, 0, zip64);
    return rc == ZIP_OK ? KIT_OK : failed_at(KIT_ZIP_WRITE_FAILED, input.path, creating_path, errno);
}

// Writes one compressed block into its member, opening the member at its
// first block and closing it with the combined CRC at its last.
int write_block(zipFile archive, const std::vector<Input>& inputs, const CreateOptions& options,
                const DEFLATE_BLOCK& block, MEMBER_PROGRESS& member) {
    const Input& input = inputs[block.member];
    if (block.status != KIT_OK) return failed_at(block.status, input.path, input.path, 0);
    if (block.first) {
        int status = open_member(archive, input, options);
        if (status != KIT_OK) return status;
        member = MEMBER_PROGRESS();
    }
    if (!block.output.empty() &&
        zipWriteInFileInZip(archive, block.output.data(), (unsigned)block.output.size()) != ZIP_OK) {
        return failed_at(KIT_ZIP_WRITE_FAILED, input.path, creating_path, errno);
    }
    member.crc = crc32_combine(member.crc, block.crc, (z_off_t)block.data_size);
    member.size += block.data_size;
    if (!block.last) return KIT_OK;
    if (zipCloseFileInZipRaw64(archive, member.size, member.crc) != ZIP_OK) {
        return failed_at(KIT_ZIP_WRITE_FAILED, input.path, creating_path, errno);
    }
    if (!options.quiet) printf("  adding: %s\n", input.stored_name.c_str());
    return KIT_OK;
}

int clamp_threads(int threads) {
    if (threads < 1) return 1;
    return threads > KIT_ZIP_MAX_THREADS ? KIT_ZIP_MAX_THREADS : threads;
}

// Reads the members block by block, keeps the pool busy with up to two
// blocks per thread (members follow one another without a pause, so small
// members are compressed side by side), and writes the blocks back in
// order. The pool's threads have ended when this returns.
int write_members(zipFile archive, const std::vector<Input>& inputs, const CreateOptions& options,
                  const KIT_ZIP_SETTINGS& settings) {
    std::vector<MEMBER_SOURCE> sources;
    for (const Input& input : inputs) sources.push_back({input.path, !S_ISDIR(input.status.st_mode)});
    size_t block_size = settings.block_size == 0 || settings.block_size > KIT_ZIP_MAX_BLOCK_SIZE
                            ? KIT_ZIP_BLOCK_SIZE
                            : settings.block_size;
    DEFLATE_POOL pool(options.level);
    int status = pool.start(clamp_threads(settings.threads));
    MEMBER_BLOCKS reader(sources, block_size, settings.read);
    size_t window = pool.workers() ? 2 * (size_t)pool.workers() : 1;
    MEMBER_PROGRESS member;
    bool reading = true;
    while (status == KIT_OK) {
        while (reading && pool.queued() < window) {
            std::unique_ptr<DEFLATE_BLOCK> block;
            status = reader.next(block);
            if (status != KIT_OK) {
                const std::string& path = inputs[reader.failed_member()].path;
                failed_at(status, path, path, reader.failed_errno());
                break;
            }
            if (!block) {
                reading = false;
                break;
            }
            pool.submit(std::move(block));
        }
        if (status != KIT_OK) break;
        std::unique_ptr<DEFLATE_BLOCK> block = pool.take_oldest();
        if (!block) break;
        status = write_block(archive, inputs, options, *block, member);
    }
    pool.stop();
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

int create_archive(int argc, char** argv, const KIT_ZIP_SETTINGS& settings) {
    CreateOptions options;
    if (argc < 3 || !argv || !argv[1] || !argv[2] || !argv[2][0] || !parse_options(argv[1], options)) {
        return KIT_ZIP_BAD_OPTIONS;
    }
    for (int i = 3; i < argc; i++) {
        if (!argv[i]) return KIT_ZIP_BAD_OPTIONS;
    }
    const char* archive_path = argv[2];
    creating_path = archive_path;
    zipFile archive = open_fresh_archive(archive_path);
    if (!archive) return failed_at(KIT_ZIP_CANT_CREATE, "", archive_path, errno);
    struct stat archive_status;
    int status = stat(archive_path, &archive_status) == 0 ? KIT_OK : KIT_ZIP_CANT_CREATE;
    std::vector<Input> inputs;
    try {
        if (status == KIT_OK) status = collect_inputs(argc, argv, options, archive_status, inputs);
        if (status == KIT_OK) status = write_members(archive, inputs, options, settings);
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

int nubra_kit_zip_with(int argc, char** argv, const KIT_ZIP_SETTINGS& settings) {
    last_failure = ARCHIVE_FAILURE();
    try {
        return create_archive(argc, argv, settings);
    } catch (const std::bad_alloc&) {
        return KIT_ZIP_NO_MEMORY;
    }
}

int nubra_kit_zip(int argc, char** argv) { return nubra_kit_zip_with(argc, argv, KIT_ZIP_SETTINGS()); }
