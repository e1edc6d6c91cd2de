// Archives beyond the classic ZIP limits (ZIP64): more than 65,535 members,
// and (in a disabled test, it needs about 9 GiB of disk) a member over 4 GiB.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nubra_zip.h"
#include "test_support.h"

using ziptest::have_command;
using ziptest::read_file;
using ziptest::run_command;
using ziptest::TempDir;

namespace {

// Builds inputs past the limits of the classic ZIP fields in a temporary directory, archives them
// with nubra_zip and extracts them again with the same function. One test exceeds the 16-bit
// member count, the other the 32-bit member size. Where unzip is installed it examines the archive
// too, so that an error shared by our writer and reader can still show.
TEST(Zip64, MoreThan65535MembersRoundTrip) {
    const int COUNT = 65540;
    TempDir dir;
    std::string src = dir / "src";
    ASSERT_EQ(0, mkdir(src.c_str(), 0755));
    std::vector<std::string> files;
    for (int i = 0; i < COUNT; i++) {
        std::string path = src + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Files f0, f1000 and so on up to f65000 get two bytes and the rest stay empty, so the
        // f65000 read back at the end is one with content.
        if (i % 1000 == 0) {
            ASSERT_EQ(2, write(fd, "x\n", 2));
        }
        close(fd);
        files.push_back(path);
    }
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "many.zip", &files));
    if (have_command("unzip")) {
        EXPECT_EQ(0, run_command({"unzip", "-tq", dir / "many.zip"}, dir.path()));
        ASSERT_EQ(0, run_command({"unzip", "-Z1", dir / "many.zip"}, dir.path(), dir / "list.txt"));
        std::string list = read_file(dir / "list.txt");
        EXPECT_EQ((size_t)COUNT, (size_t)std::count(list.begin(), list.end(), '\n'));
    }
    ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, dir / "many.zip", std::string(dir / "out")));
    EXPECT_EQ((size_t)COUNT, ziptest::tree(dir / "out").size());
    EXPECT_EQ("x\n", read_file(dir / "out/f65000"));
}

TEST(Zip64, DISABLED_MemberLargerThan4GiBRoundTrips) {
    const off_t SIZE = (off_t)4 * 1024 * 1024 * 1024 + 4096;
    TempDir dir;
    std::string big = dir / "big.dat";
    int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, SIZE));  // sparse: zeros cost no disk until extracted
    // The last byte sits at offset 4294971391, so a size cut to 32 bits would come out as 4096.
    ASSERT_EQ(1, pwrite(fd, "E", 1, SIZE - 1));
    close(fd);
    // Differs from the 0644 given to open, so the final mode check cannot pass on a default.
    ASSERT_EQ(0, chmod(big.c_str(), 0750));
    ASSERT_EQ(0, nubra_zip(ARCHIVE_ZIP, dir / "big.zip", big));
    if (have_command("unzip")) {
        EXPECT_EQ(0, run_command({"unzip", "-tq", dir / "big.zip"}, dir.path()));
    }
    ASSERT_EQ(0, unlink(big.c_str()));
    ASSERT_EQ(0, nubra_zip(ARCHIVE_UNZIP, dir / "big.zip", std::string(dir / "out")));
    struct stat status;
    ASSERT_EQ(0, stat((dir / "out/big.dat").c_str(), &status));
    EXPECT_EQ(SIZE, status.st_size);
    EXPECT_EQ(0750u, status.st_mode & 07777);
}

}  // namespace
