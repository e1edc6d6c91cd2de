// Shared by the kill-and-restart soak and the load test: private work
// directories, job files built from task lists, and reading back a job's
// output archive.
#ifndef NUBRA_TESTS_TOOLS_SOAK_SUPPORT_H
#define NUBRA_TESTS_TOOLS_SOAK_SUPPORT_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "nubra_zip.h"

namespace soak {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

inline bool copy_program(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec && chmod(to.c_str(), 0755) == 0;
}

// A directory made with mkdtemp, removed with all it holds.
class TEMP_DIR {
public:
    std::string path;
    explicit TEMP_DIR(const char* tag) {
        std::string templ = std::string("/tmp/nubra_") + tag + "_XXXXXX";
        std::string buf = templ;
        if (mkdtemp(&buf[0])) path = buf;
    }
    ~TEMP_DIR() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TEMP_DIR(const TEMP_DIR&) = delete;
    TEMP_DIR& operator=(const TEMP_DIR&) = delete;
};

// Member name -> bytes of an archive, extracted into scratch (made fresh).
// Empty when the archive cannot be extracted.
inline std::map<std::string, std::string> archive_contents(const std::string& zip_path,
                                                           const std::string& scratch) {
    std::map<std::string, std::string> members;
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    std::filesystem::create_directories(scratch, ec);
    if (nubra_zip(ARCHIVE_UNZIP, zip_path, scratch) != 0) return members;
    for (const auto& e : std::filesystem::recursive_directory_iterator(scratch, ec)) {
        if (!e.is_regular_file()) continue;
        std::string name = e.path().lexically_relative(scratch).string();
        members[name] = read_text(e.path().string());
    }
    return members;
}

// The stat line of /proc/PID/stat from its state letter on; "" when gone.
inline char proc_state(int pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

}  // namespace soak

#endif
