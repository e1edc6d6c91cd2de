// Helpers for the archive tests: private temporary directories, small file
// utilities, running the system's ZIP commands, and writing archives member
// by member (also malformed ones) straight through minizip.
#ifndef NUBRA_TESTS_ZIP_TEST_SUPPORT_H
#define NUBRA_TESTS_ZIP_TEST_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common_test_support.h"

namespace ziptest {

// A fresh directory under TMPDIR (or /tmp), removed with its content at the end.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir(nullptr, "nubra_zip") {}
    static void remove_tree(const std::string& path) { test_support::remove_tree(path); }
};

using test_support::read_file;
using test_support::write_file;

// The member names of an archive in the order they are stored; empty when
// it cannot be opened.
inline std::vector<std::string> member_names(const std::string& archive_path) {
    std::vector<std::string> names;
    unzFile archive = unzOpen64(archive_path.c_str());
    if (!archive) return names;
    for (int rc = unzGoToFirstFile(archive); rc == UNZ_OK; rc = unzGoToNextFile(archive)) {
        char name[512];
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(archive, &info, name, sizeof(name), nullptr, 0, nullptr, 0) == UNZ_OK) {
            names.push_back(name);
        }
    }
    unzClose(archive);
    return names;
}

inline bool exists(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

// Every path below root (relative, directories with a trailing "/").
inline std::set<std::string> tree(const std::string& root, const std::string& below = "") {
    std::set<std::string> found;
    DIR* dir = opendir((below.empty() ? root : root + "/" + below).c_str());
    if (!dir) return found;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string rel = below.empty() ? name : below + "/" + name;
        struct stat status;
        if (lstat((root + "/" + rel).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            found.insert(rel + "/");
            for (const std::string& inner : tree(root, rel)) found.insert(inner);
        } else {
            found.insert(rel);
        }
    }
    closedir(dir);
    return found;
}

// Runs argv in cwd, output to output_file (or /dev/null); exit status, -1 on
// failure to run. Killed after 120 s so that a hung tool cannot hang ctest.
inline int run_command(const std::vector<std::string>& args, const std::string& cwd,
                       const std::string& output_file = "/dev/null") {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        alarm(120);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool have_command(const char* name) {
    return run_command({"sh", "-c", std::string("command -v ") + name}, "/") == 0;
}

// Writes an archive member by member through minizip; members may carry any
// name, mode and (for raw members) any CRC.
class ArchiveWriter {
public:
    explicit ArchiveWriter(const std::string& path) : zip_(zipOpen64(path.c_str(), APPEND_STATUS_CREATE)) {}
    ~ArchiveWriter() { close(); }
    bool ok() const { return zip_ != nullptr; }

    bool add(const std::string& name, const std::string& data, unsigned mode = 0100644,
             bool deflate = true) {
        zip_fileinfo info = file_info(mode);
        if (zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    deflate ? Z_DEFLATED : 0, deflate ? 9 : 0, 0, -MAX_WBITS,
                                    DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0x031E, 0, 0) != ZIP_OK) {
            return false;
        }
        bool written = data.empty() || zipWriteInFileInZip(zip_, data.data(), (unsigned)data.size()) == ZIP_OK;
        return zipCloseFileInZip(zip_) == ZIP_OK && written;
    }
    bool add_dir(const std::string& name, unsigned mode = 040755) { return add(name, "", mode, false); }
    bool add_link(const std::string& name, const std::string& target) { return add(name, target, 0120777, false); }

    // A stored member whose recorded CRC is crc instead of the data's own.
    bool add_with_crc(const std::string& name, const std::string& data, unsigned long crc) {
        zip_fileinfo info = file_info(0100644);
        if (zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1,
                                    -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0x031E, 0,
                                    0) != ZIP_OK) {
            return false;
        }
        bool written = zipWriteInFileInZip(zip_, data.data(), (unsigned)data.size()) == ZIP_OK;
        return zipCloseFileInZipRaw(zip_, data.size(), crc) == ZIP_OK && written;
    }

    bool close() {
        if (!zip_) return true;
        bool ok = zipClose(zip_, nullptr) == ZIP_OK;
        zip_ = nullptr;
        return ok;
    }

private:
    static zip_fileinfo file_info(unsigned mode) {
        zip_fileinfo info;
        memset(&info, 0, sizeof(info));
        info.tmz_date.tm_year = 2020;
        info.tmz_date.tm_mon = 5;
        info.tmz_date.tm_mday = 15;
        info.tmz_date.tm_hour = 12;
        info.external_fa = (unsigned long)mode << 16;
        return info;
    }
    zipFile zip_;
};

}  // namespace ziptest

#endif
