// A rename made to last: the one way the wrapper replaces a file of its
// state (the checkpoint, the initial file list).
#include "filesys.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

int nubra_rename_durably(const char* old_path, const char* new_path) {
    int status = nubra_rename(old_path, new_path);
    if (status) return status;
    std::string path = new_path;
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // A failure here only weakens durability: the file is in place.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    fsync(fd);
    close(fd);
    return 0;
}
