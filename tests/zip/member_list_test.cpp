// The public lister of archive members: names in the central directory's
// order, a walk the caller may stop, contents, and what a damaged or
// foreign file gives.
#include "member_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zip/test_support.h"

namespace {

using ziptest::ArchiveWriter;

// What one walk gave: the lister's status, the names in the order the callback got them, and the
// entry count it wrote through its pointer.
struct Listed {
    int result;
    std::vector<std::string> names;
    unsigned long long entries;
};

// Lists path, stopping after stop_after names (-1: never).
Listed list(const std::string& path, int stop_after = -1) {
    // The count starts at 99, which no test expects, so a check for 3 or 0 passes only if the
    // lister really wrote it.
    Listed out{0, {}, 99};
    out.result = list_archive_members(
        path,
        [&](const std::string& name) {
            out.names.push_back(name);
            // The name is recorded before this test, so a stop_after of 1 keeps "b.txt", finds 1 <
            // 1 false and ends the walk there.
            return stop_after < 0 || (int)out.names.size() < stop_after;
        },
        &out.entries);
    return out;
}

class MemberList : public ::testing::Test {
protected:
    void SetUp() override {
        ArchiveWriter a(path("three.zip"));
        ASSERT_TRUE(a.add("b.txt", "bee"));
        ASSERT_TRUE(a.add("dir/a.txt", std::string(5000, 'a')));
        // Stored, not deflated, so its text stands verbatim in the file, where
        // DamagedDataFailsTheContentsOnly searches for it.
        ASSERT_TRUE(a.add("stored", "kept as is", 0100644, false));
        // Closing writes the central directory, which the lister needs; the tests must not open
        // the file before this.
        ASSERT_TRUE(a.close());
    }
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    ziptest::TempDir dir_;
};

TEST_F(MemberList, NamesInCentralOrderWithTheDeclaredCount) {
    Listed l = list(path("three.zip"));
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.names, (std::vector<std::string>{"b.txt", "dir/a.txt", "stored"}));
    EXPECT_EQ(l.entries, 3u);
}

TEST_F(MemberList, AWalkStoppedByTheCallerSucceeds) {
    Listed l = list(path("three.zip"), 1);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(l.names, (std::vector<std::string>{"b.txt"}));
    // The count is the archive's declared one, not the number of names visited, so it stays 3
    // after one name.
    EXPECT_EQ(l.entries, 3u);
}

TEST_F(MemberList, ContentsComeInflated) {
    std::vector<std::pair<std::string, std::string>> got;
    EXPECT_EQ(read_archive_members(path("three.zip"),
                                   [&](const std::string& name, const std::string& bytes) {
                                       got.emplace_back(name, bytes);
                                       return true;
                                   }),
              0);
    // An assertion, since the indexing below would run past the end of a shorter vector.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(std::string("b.txt"), std::string("bee")));
    EXPECT_EQ(got[1].second, std::string(5000, 'a'));
    EXPECT_EQ(got[2].second, "kept as is");
}

TEST_F(MemberList, MissingForeignAndEmptyFiles) {
    ASSERT_TRUE(ziptest::write_file(path("text.zip"), "not an archive at all"));
    ASSERT_TRUE(ziptest::write_file(path("empty.zip"), ""));
    for (const char* name : {"missing.zip", "text.zip", "empty.zip"}) {
        Listed l = list(path(name));
        EXPECT_EQ(l.result, -1) << name;
        EXPECT_TRUE(l.names.empty()) << name;
        EXPECT_EQ(l.entries, 0u) << name;
    }
}

TEST_F(MemberList, ADamagedRecordEndsTheWalkAfterTheMembersBeforeIt) {
    std::string bytes = ziptest::read_file(path("three.zip"));
    // The second central record's signature, found after the first.
    size_t first = bytes.find("PK\x01\x02");
    size_t second = bytes.find("PK\x01\x02", first + 4);
    ASSERT_NE(second, std::string::npos);
    // Turns the signature's last byte from 2 to 9. The first record and the end record stay
    // intact, so the archive still opens and "b.txt" is reported before the failure.
    bytes[second + 3] = 9;
    ASSERT_TRUE(ziptest::write_file(path("damaged.zip"), bytes));
    Listed l = list(path("damaged.zip"));
    EXPECT_EQ(l.result, -1);
    EXPECT_EQ(l.names, (std::vector<std::string>{"b.txt"}));
}

TEST_F(MemberList, DamagedDataFailsTheContentsOnly) {
    std::string bytes = ziptest::read_file(path("three.zip"));
    // The stored member's text in its local record.
    size_t at = bytes.find("kept as is");
    ASSERT_NE(at, std::string::npos);
    // One letter changes but not the length, so offsets and sizes still hold and only the recorded
    // CRC disagrees.
    bytes[at] = 'K';
    ASSERT_TRUE(ziptest::write_file(path("crc.zip"), bytes));
    EXPECT_EQ(list(path("crc.zip")).result, 0);
    int seen = 0;
    EXPECT_EQ(read_archive_members(path("crc.zip"),
                                   [&](const std::string&, const std::string&) {
                                       seen++;
                                       return true;
                                   }),
              -1);
    // The two intact members are delivered; the third fails its CRC before its callback, so it is
    // not counted.
    EXPECT_EQ(seen, 2);
}

}  // namespace
