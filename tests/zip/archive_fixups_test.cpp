// Repairs of library-written archives: ZIP64 end records and "made by".
#include "archive_fixups.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include "test_support.h"

using ziptest::ArchiveWriter;
using ziptest::read_file;
using ziptest::TempDir;
using ziptest::write_file;

namespace {

// Checks the two in-place repairs by reading the archive back through minizip. made_by_of_members
// walks the central directory and returns the version field of the members, or nothing if the
// archive does not open, so its size also serves as a readability check. stamp_made_by first
// spoils that field, since a freshly written archive would give the restoring call nothing to
// change. Both repairs return 0 on success and -1 for a file without an end record, which they
// leave untouched.
std::vector<unsigned long> made_by_of_members(const std::string& path) {
    std::vector<unsigned long> versions;
    unzFile archive = unzOpen64(path.c_str());
    if (!archive) return versions;
    for (int rc = unzGoToFirstFile(archive); rc == UNZ_OK; rc = unzGoToNextFile(archive)) {
        unz_file_info64 info;
        if (unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0) == UNZ_OK) {
            versions.push_back(info.version);
        }
    }
    unzClose(archive);
    return versions;
}

// Rewrites "made by" of every central record to value, as the library does
// for its ZIP64 members.
void stamp_made_by(const std::string& path, unsigned value) {
    std::string bytes = read_file(path);
    for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
        // The 16-bit field follows the 4-byte signature, low byte first, so 45 is stored as 2D 00.
        // The search looks at raw bytes and suits only archives whose contents do not happen to
        // hold the signature.
        bytes[at + 4] = (char)(value & 0xFF);
        bytes[at + 5] = (char)(value >> 8);
    }
    ASSERT_TRUE(write_file(path, bytes));
}

TEST(ArchiveFixups, MadeByIsRestoredToUnix) {
    TempDir dir;
    std::string archive = dir / "a.zip";
    {
        ArchiveWriter writer(archive);
        ASSERT_TRUE(writer.add("one", "1", 0100755));
        ASSERT_TRUE(writer.add("two", "2", 0100600));
        ASSERT_TRUE(writer.close());
    }
    stamp_made_by(archive, 45);
    ASSERT_EQ(std::vector<unsigned long>({45, 45}), made_by_of_members(archive));
    ASSERT_EQ(0, restore_unix_made_by(archive.c_str()));
    // The high byte 3 stands for Unix and the low byte 0x1E, 30, for version 3.0 of the format.
    EXPECT_EQ(std::vector<unsigned long>({0x031E, 0x031E}), made_by_of_members(archive));
}

TEST(ArchiveFixups, Zip64EndRecordsAreAddedOnce) {
    TempDir dir;
    std::string archive = dir / "a.zip";
    {
        ArchiveWriter writer(archive);
        ASSERT_TRUE(writer.add("one", "1"));
        ASSERT_TRUE(writer.close());
    }
    size_t before = read_file(archive).size();
    ASSERT_EQ(0, add_zip64_end_records(archive.c_str(), 1));
    std::string once = read_file(archive);
    // A ZIP64 end record takes 56 bytes and its locator 20. The second call must find them in
    // place and change nothing.
    EXPECT_EQ(before + 56 + 20, once.size());
    ASSERT_EQ(0, add_zip64_end_records(archive.c_str(), 1));
    EXPECT_EQ(once, read_file(archive));
    EXPECT_EQ(1u, made_by_of_members(archive).size());  // still readable
}

TEST(ArchiveFixups, FilesWithoutAnEndRecordAreRefused) {
    TempDir dir;
    std::string path = dir / "junk.zip";
    ASSERT_TRUE(write_file(path, std::string(100, 'j')));
    EXPECT_EQ(-1, add_zip64_end_records(path.c_str(), 70000));
    EXPECT_EQ(-1, restore_unix_made_by(path.c_str()));
    EXPECT_EQ(-1, restore_unix_made_by((dir / "missing.zip").c_str()));
    EXPECT_EQ(std::string(100, 'j'), read_file(path));
}

}  // namespace
