// A private temporary directory per test, removed with everything in it.
#ifndef NUBRA_TESTS_SCRATCH_DIR_H
#define NUBRA_TESTS_SCRATCH_DIR_H

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class ScratchDir {
public:
    // base: where the directory is made (another file system for some tests).
    explicit ScratchDir(const char* base = "/tmp") {
        std::string pattern = std::string(base) + "/nubra_test_XXXXXX";
        char buf[512];
        snprintf(buf, sizeof(buf), "%s", pattern.c_str());
        if (mkdtemp(buf)) path_ = buf;
    }
    ~ScratchDir() {
        if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char* p, const struct stat*, int, struct FTW*) {
        remove(p);
        return 0;
    }
    std::string path_;
};

#endif
