// Members whose headers lie about their size: output past the declared size
// is refused as soon as it appears, and an archive whose declared sizes do
// not fit the destination's free space is refused before anything is
// written. Nothing of a refused archive stays behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <set>
#include <string>

#include "lying_archive.h"
#include "nubra_zip.h"
#include "test_support.h"
#include "zip_kit.h"

namespace {

using ziptest::ARCHIVE;
using ziptest::TempDir;

const size_t MB = 1024 * 1024;

struct BOMB_CASE {
    const char* what;
    std::function<bool(ARCHIVE&)> build;
    int expected;
};

const BOMB_CASE CASES[] = {
    {"32 MB inside, 1 KB declared",
     [](ARCHIVE& a) { return a.add("ok.txt", "fine") && a.add_lying_size("bomb.bin", 32 * MB, 1024); },
     KIT_UNZIP_BAD_ARCHIVE},
    {"1 KB inside, 1 MB declared",
     [](ARCHIVE& a) { return a.add("ok.txt", "fine") && a.add_lying_size("short.bin", 1024, MB); },
     KIT_UNZIP_BAD_ARCHIVE},
    {"1 PB declared: more than any disk here",
     [](ARCHIVE& a) { return a.add("ok.txt", "fine") && a.add_lying_size("huge.bin", 1024, 1ULL << 50); },
     KIT_UNZIP_WRITE_FAILED},
    {"two members whose declared sizes add up past 2^64",
     [](ARCHIVE& a) {
         return a.add_lying_size("a.bin", 16, ~0ULL - 8) && a.add_lying_size("b.bin", 16, 1ULL << 40);
     },
     KIT_UNZIP_WRITE_FAILED},
};

// Extracts under a file-size limit of 8 MB (SIGXFSZ ignored), so that an
// extraction that writes on past the declared size fails with a write error
// instead of the size check's bad-archive status.
int unzip_with_size_limit(const std::string& archive, const std::string& dest) {
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit limited = saved;
    limited.rlim_cur = 8 * MB;
    setrlimit(RLIMIT_FSIZE, &limited);
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    int status = nubra_zip(ARCHIVE_UNZIP, archive, dest);
    sigaction(SIGXFSZ, &old, nullptr);
    setrlimit(RLIMIT_FSIZE, &saved);
    return status;
}

TEST(ArchiveBomb, RefusedAndNothingLeft) {
    for (const BOMB_CASE& c : CASES) {
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        std::string archive = dir / "in.zip";
        {
            ARCHIVE a(archive);
            ASSERT_TRUE(c.build(a)) << c.what;
            ASSERT_TRUE(a.close()) << c.what;
        }
        std::string dest = dir / "dest";
        EXPECT_EQ(unzip_with_size_limit(archive, dest), c.expected) << c.what;
        std::set<std::string> left = ziptest::tree(dir.path());
        left.erase("in.zip");
        left.erase("dest/");
        EXPECT_TRUE(left.empty()) << c.what << ": " << *left.begin();
    }
}

TEST(ArchiveBomb, TruthfulMemberOfTheSameSizeIsKept) {
    TempDir dir;
    std::string archive = dir / "in.zip";
    {
        ARCHIVE a(archive);
        ASSERT_TRUE(a.add_lying_size("zeros.bin", 4 * MB, 4 * MB));  // the truth, told raw
        ASSERT_TRUE(a.close());
    }
    std::string dest = dir / "dest";
    ASSERT_EQ(nubra_zip(ARCHIVE_UNZIP, archive, dest), 0);
    EXPECT_EQ(ziptest::read_file(dest + "/zeros.bin"), std::string(4 * MB, '\0'));
}

}  // namespace
