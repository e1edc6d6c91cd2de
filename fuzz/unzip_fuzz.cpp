// Archive extraction of arbitrary bytes into a scratch directory. Nothing
// may be written outside the destination: the destination is emptied after
// every input, and the directory around it must stay as it was.
#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "nubra_zip.h"

namespace {

void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // root/in.zip and root/dest/; root/dest/ is the destination.
    static const std::string root = fuzz_support::scratch_dir();
    static const std::string archive = root + "/in.zip";
    static const std::string dest = root + "/dest";
    if (!fuzz_support::write_whole(archive, data, size)) return 0;
    mkdir(dest.c_str(), 0755);
    nubra_zip(ARCHIVE_UNZIP, archive, dest);
    std::vector<std::string> around = entries(root);
    for (const std::string& name : around) {
        if (name != "in.zip" && name != "dest") {
            fprintf(stderr, "extraction wrote outside its destination: %s\n", name.c_str());
            abort();
        }
    }
    remove_tree(dest);
    return 0;
}
