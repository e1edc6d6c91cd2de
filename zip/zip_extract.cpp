// The kit's "unzip" entry point over minizip. Extraction runs in three
// steps so that a refused or broken archive leaves nothing behind:
//   plan   - read the central directory, place every member (names,
//            link targets) and refuse unsafe ones before writing anything;
//   stage  - create directories and write each file to a temporary name
//            in its final directory, checking size and CRC;
//   commit - rename the temporaries into place, create the links, then set
//            directory modes and times.
// A failure in plan or stage removes every temporary and every directory
// this call created.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error_numbers.h"
#include "filesys.h"
#include "member_data.h"
#include "member_path.h"
#include "nubra_zip.h"
#include "zip_attrs.h"
#include "zip_kit.h"

namespace {

ARCHIVE_FAILURE last_failure;
UNZIP_MEMBER_GUARD member_guard = nullptr;
void* member_guard_ctx = nullptr;

// Records where an extraction failed (the first failure only: the roll
// back's own calls must not hide it) and passes the status on.
int failed_at(int status, const std::string& member, const std::string& path = "", int error = 0) {
    if (status != KIT_OK && last_failure.member.empty() && last_failure.path.empty()) {
        last_failure.member = member;
        last_failure.path = path;
        last_failure.error = error;
    }
    return status;
}

const size_t PATH_BUFFER = PATH_MAX;  // longest path the system takes, with its terminator
const char TEMP_TEMPLATE[] = "/.nubra_unzip_XXXXXX";
const size_t LINK_TARGET_MAX = PATH_BUFFER - 1;
const size_t STORED_NAME_MAX = 65535;  // the name length field has 16 bits
const unsigned long METHOD_STORED = 0, METHOD_DEFLATED = 8;
const unsigned long FLAG_ENCRYPTED = 1;
const unsigned long long CENTRAL_RECORD = 46;

enum class Kind { SKIP, DIR, FILE, LINK };

struct Member {
    Kind kind = Kind::SKIP;
    std::vector<std::string> parts;
    std::string rel;  // parts joined: the path below the destination
    mode_t mode = 0;
    time_t mtime = 0;
    unsigned long long size = 0;
    std::string link_target;
    MEMBER_DATA data;
    bool keep_existing = false;  // exists and overwriting was not asked for
    std::string temp_path;       // staged file, empty when none
};

struct ExtractOptions {
    bool overwrite = false;
    bool quiet = false;
    bool test_only = false;
    std::string destination = ".";
};

bool parse_options(int argc, char** argv, ExtractOptions& options) {
    if (argc < 3 || !argv || !argv[1] || !argv[2] || !argv[2][0]) return false;
    const char* word = argv[1];
    if (word[0] != '-' || !word[1]) return false;
    for (const char* c = word + 1; *c; c++) {
        if (*c == 'o') options.overwrite = true;
        else if (*c == 'q') options.quiet = true;
        else if (*c == 't') options.test_only = true;
        else return false;
    }
    for (int i = 3; i < argc; i++) {
        if (!argv[i]) return false;
        if (!argv[i][0]) continue;
        if (strncmp(argv[i], "-d", 2) != 0 || !argv[i][2]) return false;
        options.destination = argv[i] + 2;
    }
    while (options.destination.size() > 1 && options.destination.back() == '/') {
        options.destination.pop_back();
    }
    return true;
}

class Extraction {
public:
    Extraction(unzFile archive, int fd, const ARCHIVE_LAYOUT& layout, const ExtractOptions& options)
        : archive_(archive), fd_(fd), layout_(layout), options_(options), name_(STORED_NAME_MAX + 1),
          extra_(65536) {
        creation_mask_ = umask(0);
        umask(creation_mask_);
    }

    int run() {
        int status;
        try {
            status = plan();
            if (status == KIT_OK) status = check_guard();
            if (status == KIT_OK) status = check_placement();
            if (status == KIT_OK && options_.test_only) return KIT_OK;
            if (status == KIT_OK) status = check_space();
            if (status == KIT_OK) status = stage();
            if (status == KIT_OK) status = commit();
        } catch (const std::bad_alloc&) {
            status = KIT_UNZIP_NO_MEMORY;
        }
        if (status != KIT_OK) roll_back();
        return status;
    }

private:
    std::string full_path(const std::string& rel) const {
        return rel.empty() ? options_.destination : options_.destination + "/" + rel;
    }

    static int data_status(int status) {
        if (status == -1) return KIT_UNZIP_BAD_ARCHIVE;
        if (status == -2) return KIT_UNZIP_UNSUPPORTED;
        return status;
    }

    // Reads a member whole into text, at most limit bytes.
    // KIT_OK, KIT_UNZIP_BAD_ARCHIVE, or KIT_UNZIP_NAME_TOO_LONG.
    int read_small_member(const Member& member, size_t limit, std::string& text) {
        return data_status(read_member_data(fd_, member.data, [&text, limit](const char* bytes, size_t size) {
            if (text.size() + size > limit) return KIT_UNZIP_NAME_TOO_LONG;
            text.append(bytes, size);
            return KIT_OK;
        }));
    }

    int plan_member(Member& member) {
        unz_file_info64 info;
        char* name = name_.data();
        name[0] = 0;
        std::vector<unsigned char>& extra = extra_;
        if (unzGetCurrentFileInfo64(archive_, &info, name, (uLong)name_.size(), extra.data(),
                                    (uLong)extra.size(), nullptr, 0) != UNZ_OK) {
            return KIT_UNZIP_BAD_ARCHIVE;
        }
        central_end_ = unzGetOffset64(archive_) + CENTRAL_RECORD + info.size_filename + info.size_file_extra +
                       info.size_file_comment;
        if (info.size_filename > STORED_NAME_MAX) return KIT_UNZIP_BAD_ARCHIVE;
        // Where a backslash cannot be part of a name, the creating system
        // meant it as the separator: dir\file.txt is file.txt in dir.
        bool backslash_separates = !member_made_on_unix(info.version);
        int split = split_member_name(name, info.size_filename, member.parts, backslash_separates);
        if (split == ERR_BUFFER_OVERFLOW) return KIT_UNZIP_NAME_TOO_LONG;
        if (split != 0) return KIT_UNZIP_UNSAFE_MEMBER;
        if (info.flag & FLAG_ENCRYPTED) return KIT_UNZIP_UNSUPPORTED;
        if (info.compression_method != METHOD_STORED && info.compression_method != METHOD_DEFLATED) {
            return KIT_UNZIP_UNSUPPORTED;
        }
        char last = info.size_filename > 0 ? name[info.size_filename - 1] : 0;
        bool is_dir = last == '/' || (backslash_separates && last == '\\');
        member.rel = join_parts(member.parts);
        if (member.parts.empty()) {
            // "./" and the like name the destination itself.
            if (is_dir) return KIT_OK;
            return KIT_UNZIP_UNSAFE_MEMBER;
        }
        if (full_path(member.rel).size() + sizeof(TEMP_TEMPLATE) > PATH_BUFFER) {
            return KIT_UNZIP_NAME_TOO_LONG;
        }
        size_t extra_size = info.size_file_extra < extra.size() ? info.size_file_extra : extra.size();
        if (!parse_timestamp_extra(extra.data(), extra_size, member.mtime)) {
            member.mtime = dos_to_unix_time(info.dosDate);
        }
        member.mode = member_mode(info.version, info.external_fa, is_dir, creation_mask_);
        if (locate_member_data(fd_, layout_, unzGetOffset64(archive_), member.data) != 0) {
            return KIT_UNZIP_BAD_ARCHIVE;
        }
        member.size = member.data.uncompressed;
        if (is_dir) {
            member.kind = Kind::DIR;
        } else if (member_is_symlink(info.version, info.external_fa)) {
            member.kind = Kind::LINK;
            int status = read_small_member(member, LINK_TARGET_MAX, member.link_target);
            if (status != KIT_OK) return status;
            // No link can be made with such a target.
            if (member.link_target.empty() || member.link_target.find('\0') != std::string::npos) {
                return KIT_UNZIP_UNSAFE_MEMBER;
            }
        } else {
            member.kind = Kind::FILE;
        }
        return KIT_OK;
    }

    int plan() {
        unz_global_info64 global;
        if (unzGetGlobalInfo64(archive_, &global) != UNZ_OK) return KIT_UNZIP_BAD_ARCHIVE;
        if (global.number_entry == 0) return KIT_OK;  // the library cannot step onto a first member
        int rc = unzGoToFirstFile(archive_);
        while (rc == UNZ_OK) {
            members_.emplace_back();
            int status = plan_member(members_.back());
            if (status != KIT_OK) {
                // The stored name as far as it was read (a corrupt record may have none).
                return failed_at(status, std::string(name_.data(), strnlen(name_.data(), name_.size())));
            }
            rc = unzGoToNextFile(archive_);
        }
        if (rc != UNZ_END_OF_LIST_OF_FILE) return KIT_UNZIP_BAD_ARCHIVE;
        // A member count cut to 16 bits (no ZIP64 records) would end the walk
        // early and silently drop members: the walk must fill the directory.
        if (members_.size() != global.number_entry) return KIT_UNZIP_BAD_ARCHIVE;
        if (central_end_ != layout_.central_offset + layout_.central_size) return KIT_UNZIP_BAD_ARCHIVE;
        return KIT_OK;
    }

    // The caller's rule on names and link targets, over the whole archive
    // before anything is written.
    int check_guard() {
        if (!member_guard) return KIT_OK;
        for (const Member& member : members_) {
            if (member.parts.empty()) continue;
            const std::string* target = member.kind == Kind::LINK ? &member.link_target : nullptr;
            if (member_guard(member.rel, target, member_guard_ctx) != 0) {
                return failed_at(KIT_UNZIP_UNSAFE_MEMBER, member.rel);
            }
        }
        return KIT_OK;
    }

    // A path below the destination that already exists on disk: KIT_OK when
    // it is a directory or absent, else the status for writing through it.
    int check_disk_prefix(const std::string& rel) {
        if (checked_prefixes_.count(rel)) return KIT_OK;
        struct stat status;
        if (lstat(full_path(rel).c_str(), &status) == 0) {
            if (S_ISLNK(status.st_mode)) return failed_at(KIT_UNZIP_UNSAFE_MEMBER, rel, full_path(rel));
            if (!S_ISDIR(status.st_mode)) return failed_at(KIT_UNZIP_WRITE_FAILED, rel, full_path(rel), ENOTDIR);
        }
        checked_prefixes_.insert(rel);
        return KIT_OK;
    }

    // The declared sizes of the files to write must fit the free space of
    // the destination's file system: an archive claiming more is refused
    // before anything is written. When the space cannot be learnt the
    // writes themselves report a full disk.
    int check_space() {
        unsigned long long needed = 0;
        for (const Member& member : members_) {
            if (member.kind != Kind::FILE || member.keep_existing) continue;
            if (member.size > ~0ULL - needed) return KIT_UNZIP_WRITE_FAILED;
            needed += member.size;
        }
        if (needed == 0) return KIT_OK;
        // The destination may not exist yet: its nearest existing ancestor
        // is on the same file system.
        std::string probe = options_.destination;
        struct statvfs fs;
        while (statvfs(probe.c_str(), &fs) != 0) {
            if (errno != ENOENT) return KIT_OK;
            size_t slash = probe.find_last_of('/');
            if (slash == std::string::npos) {
                probe = ".";
            } else if (slash == 0) {
                probe = "/";
            } else {
                probe.erase(slash);
            }
            if ((probe == "." || probe == "/") && statvfs(probe.c_str(), &fs) != 0) return KIT_OK;
        }
        unsigned long long available = (unsigned long long)fs.f_bavail * (unsigned long long)fs.f_frsize;
        return needed > available ? failed_at(KIT_UNZIP_WRITE_FAILED, "", probe, ENOSPC) : KIT_OK;
    }

    // Refuses members that would go through a file or link (of the archive
    // or on disk) and names used both as a directory and as something else.
    // A link may point anywhere, out of the destination too: creating it
    // writes nothing there, and no member is ever written through a link.
    int check_placement() {
        std::unordered_map<std::string, bool> is_dir_by_name;
        for (const Member& member : members_) {
            if (member.kind == Kind::SKIP) continue;
            bool is_dir = member.kind == Kind::DIR;
            auto found = is_dir_by_name.emplace(member.rel, is_dir);
            if (!found.second && found.first->second != is_dir) return failed_at(KIT_UNZIP_UNSAFE_MEMBER, member.rel);
        }
        for (Member& member : members_) {
            if (member.kind == Kind::SKIP) continue;
            for (size_t count = 1; count < member.parts.size(); count++) {
                std::string prefix = join_parts(member.parts, count);
                auto found = is_dir_by_name.find(prefix);
                if (found != is_dir_by_name.end() && !found->second) {
                    return failed_at(KIT_UNZIP_UNSAFE_MEMBER, member.rel);
                }
                int status = check_disk_prefix(prefix);
                if (status != KIT_OK) return failed_at(status, member.rel);
            }
            struct stat status;
            bool exists = lstat(full_path(member.rel).c_str(), &status) == 0;
            const std::string path = full_path(member.rel);
            if (member.kind == Kind::DIR) {
                if (exists && S_ISLNK(status.st_mode)) return failed_at(KIT_UNZIP_UNSAFE_MEMBER, member.rel, path);
                if (exists && !S_ISDIR(status.st_mode)) {
                    return failed_at(KIT_UNZIP_WRITE_FAILED, member.rel, path, ENOTDIR);
                }
                continue;
            }
            if (exists && S_ISDIR(status.st_mode)) return failed_at(KIT_UNZIP_WRITE_FAILED, member.rel, path, EISDIR);
            member.keep_existing = exists && !options_.overwrite;
        }
        return KIT_OK;
    }

    // follow_links: the destination is the caller's and may be reached
    // through links; directories below it never are (check_placement).
    int make_dir(const std::string& path, bool follow_links) {
        if (known_dirs_.count(path)) return KIT_OK;
        if (mkdir(path.c_str(), 0777) == 0) {
            created_dirs_.push_back(path);
        } else {
            if (errno != EEXIST) return failed_at(KIT_UNZIP_WRITE_FAILED, "", path, errno);
            struct stat status;
            int rc = follow_links ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
            if (rc != 0 || !S_ISDIR(status.st_mode)) {
                return failed_at(KIT_UNZIP_WRITE_FAILED, "", path, rc != 0 ? errno : ENOTDIR);
            }
        }
        known_dirs_.insert(path);
        return KIT_OK;
    }

    // The destination itself, level by level, as unzip's -d does.
    int make_destination() {
        const std::string& destination = options_.destination;
        for (size_t slash = destination.find('/', 1); slash != std::string::npos;
             slash = destination.find('/', slash + 1)) {
            int status = make_dir(destination.substr(0, slash), true);
            if (status != KIT_OK) return status;
        }
        return make_dir(destination, true);
    }

    int make_parents(const Member& member, size_t count) {
        for (size_t i = 1; i <= count; i++) {
            int status = make_dir(full_path(join_parts(member.parts, i)), false);
            if (status != KIT_OK) return status;
        }
        return KIT_OK;
    }

    int copy_member(int fd, const Member& member) {
        int write_error = 0;
        int status = data_status(read_member_data(fd_, member.data, [fd, &write_error](const char* bytes, size_t size) {
            if (nubra_write_all(fd, bytes, size)) return KIT_OK;
            write_error = errno;
            return KIT_UNZIP_WRITE_FAILED;
        }));
        return failed_at(status, member.rel, write_error ? full_path(member.rel) : "", write_error);
    }

    int stage_file(Member& member) {
        std::string directory = full_path(join_parts(member.parts, member.parts.size() - 1));
        std::string temp = directory + TEMP_TEMPLATE;
        std::vector<char> temp_buffer(temp.begin(), temp.end());
        temp_buffer.push_back(0);
        int fd = mkostemp(temp_buffer.data(), O_CLOEXEC);
        if (fd < 0) return failed_at(KIT_UNZIP_WRITE_FAILED, member.rel, directory, errno);
        member.temp_path = temp_buffer.data();
        int status = copy_member(fd, member);
        if (status == KIT_OK && fchmod(fd, member.mode) != 0) status = KIT_UNZIP_WRITE_FAILED;
        failed_at(status, member.rel, full_path(member.rel), errno);
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = member.mtime;
        times[0].tv_nsec = times[1].tv_nsec = 0;
        if (status == KIT_OK && futimens(fd, times) != 0) status = KIT_UNZIP_WRITE_FAILED;
        // On stable storage before it takes its name: the caller removes its
        // record of what is still to unpack once this call returns.
        if (status == KIT_OK && fsync(fd) != 0) status = KIT_UNZIP_WRITE_FAILED;
        if (close(fd) != 0 && status == KIT_OK) status = KIT_UNZIP_WRITE_FAILED;
        return failed_at(status, member.rel, full_path(member.rel), errno);
    }

    int stage() {
        int status = make_destination();
        for (size_t i = 0; status == KIT_OK && i < members_.size(); i++) {
            Member& member = members_[i];
            if (member.kind == Kind::DIR) {
                status = make_parents(member, member.parts.size());
            } else if (member.kind != Kind::SKIP && !member.keep_existing) {
                status = make_parents(member, member.parts.size() - 1);
                if (status == KIT_OK && member.kind == Kind::FILE) status = stage_file(member);
            }
            if (status != KIT_OK && last_failure.member.empty()) last_failure.member = member.rel;
        }
        return status;
    }

    void report(const char* action, const Member& member) const {
        if (options_.quiet) return;
        if (member.kind == Kind::LINK) {
            printf("%11s: %s -> %s\n", action, full_path(member.rel).c_str(), member.link_target.c_str());
        } else {
            printf("%11s: %s\n", action, full_path(member.rel).c_str());
        }
    }

    int commit() {
        for (Member& member : members_) {
            if (member.kind == Kind::SKIP || member.keep_existing) continue;
            std::string path = full_path(member.rel);
            if (member.kind == Kind::FILE) {
                if (rename(member.temp_path.c_str(), path.c_str()) != 0) {
                    return failed_at(KIT_UNZIP_WRITE_FAILED, member.rel, path, errno);
                }
                member.temp_path.clear();
                report("inflating", member);
            } else if (member.kind == Kind::LINK) {
                if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                    return failed_at(KIT_UNZIP_WRITE_FAILED, member.rel, path, errno);
                }
                if (symlink(member.link_target.c_str(), path.c_str()) != 0) {
                    return failed_at(KIT_UNZIP_WRITE_FAILED, member.rel, path, errno);
                }
                report("linking", member);
            } else {
                report("creating", member);
            }
        }
        // Directory attributes last: writing into a directory changes its
        // time, and its stored mode may forbid writing.
        for (auto member = members_.rbegin(); member != members_.rend(); ++member) {
            if (member->kind != Kind::DIR) continue;
            std::string path = full_path(member->rel);
            struct timespec times[2];
            times[0].tv_sec = times[1].tv_sec = member->mtime;
            times[0].tv_nsec = times[1].tv_nsec = 0;
            if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0 || chmod(path.c_str(), member->mode) != 0) {
                return failed_at(KIT_UNZIP_WRITE_FAILED, member->rel, path, errno);
            }
        }
        return sync_directories();
    }

    // The renames and links made durable: every directory written into.
    int sync_directories() {
        for (const std::string& path : known_dirs_) {
            int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return failed_at(KIT_UNZIP_WRITE_FAILED, "", path, errno);
            int rc = fsync(fd);
            int err = errno;
            close(fd);
            if (rc != 0) return failed_at(KIT_UNZIP_WRITE_FAILED, "", path, err);
        }
        return KIT_OK;
    }

    void roll_back() {
        for (Member& member : members_) {
            if (!member.temp_path.empty()) unlink(member.temp_path.c_str());
            member.temp_path.clear();
        }
        for (auto dir = created_dirs_.rbegin(); dir != created_dirs_.rend(); ++dir) {
            rmdir(dir->c_str());  // only empties go; what commit already placed stays
        }
    }

    unzFile archive_;  // the central directory, member by member
    int fd_;           // the member data, read directly
    ARCHIVE_LAYOUT layout_;
    ExtractOptions options_;
    std::vector<char> name_;            // stored name of the member being planned
    std::vector<unsigned char> extra_;  // extra field of the member being planned
    unsigned long long central_end_ = 0;  // end of the last central record walked
    mode_t creation_mask_;
    std::vector<Member> members_;
    std::unordered_set<std::string> checked_prefixes_;
    std::unordered_set<std::string> known_dirs_;
    std::vector<std::string> created_dirs_;
};

int extract_archive(int argc, char** argv) {
    ExtractOptions options;
    if (!parse_options(argc, argv, options)) return KIT_UNZIP_BAD_OPTIONS;
    struct stat status;
    if (stat(argv[2], &status) != 0) return KIT_UNZIP_NOT_FOUND;
    if (!S_ISREG(status.st_mode)) return KIT_UNZIP_BAD_ARCHIVE;
    int fd = nubra_open_regular(argv[2], O_RDONLY);
    if (fd < 0) return KIT_UNZIP_BAD_ARCHIVE;
    ARCHIVE_LAYOUT layout;
    int result = read_archive_layout(fd, layout) == 0 ? KIT_OK : KIT_UNZIP_BAD_ARCHIVE;
    unzFile archive = result == KIT_OK ? unzOpen64(argv[2]) : nullptr;
    if (archive) {
        try {
            Extraction extraction(archive, fd, layout, options);
            result = extraction.run();
        } catch (const std::bad_alloc&) {
            result = KIT_UNZIP_NO_MEMORY;
        }
        unzClose(archive);
    } else if (result == KIT_OK && layout.entries != 0) {
        result = KIT_UNZIP_BAD_ARCHIVE;
    }
    // An archive of no members is valid, but the library will not open it.
    close(fd);
    return result;
}

}  // namespace

const ARCHIVE_FAILURE& nubra_last_unzip_failure() { return last_failure; }

void nubra_unzip_set_guard(UNZIP_MEMBER_GUARD guard, void* ctx) {
    member_guard = guard;
    member_guard_ctx = ctx;
}

int nubra_kit_unzip(int argc, char** argv) {
    last_failure = ARCHIVE_FAILURE();
    try {
        return extract_archive(argc, argv);
    } catch (const std::bad_alloc&) {
        return KIT_UNZIP_NO_MEMORY;
    }
}
