// The simulator's path helpers: directory listings, absolute paths, the
// programs it starts and the directories it makes.
#include "sim_internal.h"

#include "filesys.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace sim_internal {

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.push_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string absolute(const std::string& p) {
    char buf[PATH_MAX];
    if (realpath(p.c_str(), buf)) return buf;
    return p;
}

// path made absolute against the working directory, without resolving
// links: the wrapper is started from inside the slot, where a relative
// path names something else.
std::string from_cwd(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return path;
    return std::string(cwd) + "/" + path;
}

// The program execvp would start for word: word itself when it holds a
// '/', else the first executable of that name in PATH; "" when none.
std::string find_program(const std::string& word) {
    if (word.find('/') != std::string::npos) return access(word.c_str(), X_OK) == 0 ? word : "";
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    for (size_t from = 0;;) {
        size_t colon = dirs.find(':', from);
        std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + word;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string::npos) return "";
        from = colon + 1;
    }
}

// Makes dir and the directories above it that are missing (mode 0755).
int make_dir_with_parents(const std::string& dir, std::string& error) {
    for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        std::string part = slash == std::string::npos ? dir : dir.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "can't make the work directory " + part + ": " + strerror(errno);
            return -1;
        }
        if (slash == std::string::npos) break;
    }
    if (!is_dir_follow_symlinks(dir.c_str())) {
        error = "can't make the work directory " + dir + ": " + strerror(ENOTDIR);
        return -1;
    }
    return 0;
}

// The nubra_wrapper that sits beside this program.
std::string wrapper_beside_self() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return "nubra_wrapper";
    buf[n] = '\0';
    std::string self = buf;
    size_t slash = self.rfind('/');
    return self.substr(0, slash + 1) + "nubra_wrapper";
}

}  // namespace sim_internal
