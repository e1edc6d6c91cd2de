/*
 * Turns archive results into short texts for people to read. Failures start from a status and the
 * failure record: a system error with a known path gives the most exact wording, otherwise the
 * fixed text for the status is used. Summaries give the full count but only the first few names.
 * Nothing is kept between calls, though relative paths are resolved against the working directory
 * of the moment.
 */
#include "archive_notes.h"

#include <unistd.h>

#include <cstring>

#include "member_list.h"
#include "nubra_zip.h"
#include "zip_kit.h"

namespace {

// Status of nubra_zip for an archive to extract that is not there.
const int MISSING_ARCHIVE = 2;

std::string counted(unsigned long long count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// op selects the table, and anything but ARCHIVE_ZIP is read as an extraction. The results are
// string literals, so callers never free them.
const char* archive_status_text(int op, int status) {
    if (op == ARCHIVE_ZIP) {
        switch (status) {
            case KIT_ZIP_NO_MEMORY: return "out of memory";
            case KIT_ZIP_WRITE_FAILED: return "writing the archive failed (disk full or a file size limit?)";
            case KIT_ZIP_CANT_CREATE: return "the archive could not be created";
            case KIT_ZIP_BAD_OPTIONS: return "a file name too long for the archive, or two files with one name";
            case KIT_ZIP_CANT_READ_INPUT: return "a file to archive is missing, unreadable or not a file";
            default: return "unknown archive status";
        }
    }
    switch (status) {
        // Two different codes mean a missing archive, one from nubra_zip and one from the kit.
        case MISSING_ARCHIVE:
        case KIT_UNZIP_NOT_FOUND: return "the archive does not exist";
        case KIT_UNZIP_BAD_ARCHIVE: return "not a ZIP archive, or truncated, corrupt or failing its CRC";
        case KIT_UNZIP_NO_MEMORY: return "out of memory";
        case KIT_UNZIP_BAD_OPTIONS: return "the archive's path is too long";
        case KIT_UNZIP_WRITE_FAILED:
            return "a file could not be written (disk full, a size limit, or more than the disk holds)";
        case KIT_UNZIP_UNSUPPORTED: return "an encrypted member or an unknown compression method";
        case KIT_UNZIP_UNSAFE_MEMBER:
            return "a member would land outside the slot directory or be written through a link";
        case KIT_UNZIP_NAME_TOO_LONG:
            return "a member's name has a part over 255 bytes or is longer than the system allows";
        default: return "unknown archive status";
    }
}

namespace {

// A path of the working directory as the user finds it: absolute.
std::string from_working_directory(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[4096];
    // If the directory cannot be determined, the path is still worth showing as given.
    if (!getcwd(cwd, sizeof cwd)) return path;
    std::string rest = path;
    while (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
    // In /slot, "./out/a.zip" becomes "/slot/out/a.zip", while "." and "./" become "/slot" itself.
    return rest == "." || rest.empty() ? std::string(cwd) : std::string(cwd) + "/" + rest;
}

}  // namespace

std::string unzip_failure_text(int status, const ARCHIVE_FAILURE& failure) {
    std::string text;
    std::string path = from_working_directory(failure.path);
    // The system's reason is used only together with a path; an error without one falls back to
    // the status text.
    if (failure.error != 0 && !path.empty()) {
        text = "can't write " + path + ": " + strerror(failure.error);
    } else {
        text = archive_status_text(ARCHIVE_UNZIP, status);
        if (!path.empty()) text += " (" + path + ")";
    }
    // Added to either form of the text, since the member is known independently of the error.
    if (!failure.member.empty()) text += "; member \"" + failure.member + "\"";
    return text;
}

std::string zip_failure_text(int status, const ARCHIVE_FAILURE& failure) {
    std::string path = from_working_directory(failure.path);
    if (failure.error == 0 || path.empty()) return archive_status_text(ARCHIVE_ZIP, status);
    // Only this status means the path was being read; for the others it is taken as the target of
    // a write.
    const char* action = status == KIT_ZIP_CANT_READ_INPUT ? "can't read " : "can't write ";
    return action + path + ": " + strerror(failure.error);
}

std::string archive_member_summary(const std::string& path, int max_names) {
    unsigned long long entries = 0;
    std::string names;
    int named = 0;
    int listed = list_archive_members(
        path,
        [&](const std::string& name) {
            // Returning false refuses further names once max_names are kept; the total comes
            // separately through entries.
            if (named == max_names) return false;
            names += (named ? ", " : " ") + name.substr(0, 255);
            named++;
            return true;
        },
        &entries);
    if (listed != 0) return "members not listed (the archive cannot be read again)";
    if (entries == 0) return "no members";
    std::string text = counted(entries, "member", "members") + ":" + names;
    // With 5 members and max_names 2 the text is "5 members: a, b, ...".
    if ((unsigned long long)named < entries) text += ", ...";
    return text;
}

std::string file_list_summary(const std::vector<std::string>& files, int max_names) {
    if (files.empty()) return "no files";
    std::string text = counted(files.size(), "file", "files") + ":";
    int named = 0;
    for (const std::string& name : files) {
        // Tested only when another name is waiting, so a list of exactly max_names files gets no
        // dots: with a limit of 2, two files give "2 files: a, b" and three give "3 files: a, b,
        // ...".
        if (named == max_names) {
            text += ", ...";
            break;
        }
        text += (named ? ", " : " ") + name;
        named++;
    }
    return text;
}
