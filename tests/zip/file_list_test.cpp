// Listing the files of a directory under a name filter, and their order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "nubra_zip.h"
#include "test_support.h"

using ziptest::TempDir;
using ziptest::write_file;

namespace {

// Runs nubra_filelist on a directory of its own and compares whole vectors, so selection and order
// are checked together. make creates the files with a chosen modification time, and names lists
// them with the directory cut off. The flags byte selects the order: 0x21 name ascending, 0x22
// name descending, 0x11 oldest first, 0x10 newest first. The call stores this byte in the global
// g_ucSort, which StringVectorSort consults, so a direct call of the comparison must set it
// beforehand.
class FileList : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        data = dir / "data";
        ASSERT_EQ(0, mkdir(data.c_str(), 0755));
    }
    // Files get the same time unless a test passes one, so an order by time never depends on how
    // fast they were created.
    void make(const std::string& name, time_t mtime = 1500000000) {
        ASSERT_TRUE(write_file(data + "/" + name, name));
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, (data + "/" + name).c_str(), times, 0));
    }
    std::vector<std::string> names(const std::string& pattern, unsigned char flags = 0x21) {
        std::vector<std::string> list;
        EXPECT_TRUE(nubra_filelist(data, pattern, &list, flags, true));
        // Drops the directory and the one separator after it, so "<data>/a.dat" becomes "a.dat".
        for (std::string& path : list) path = path.substr(data.size() + 1);
        return list;
    }
    TempDir dir;
    std::string data;
};

TEST_F(FileList, StarListsRegularVisibleFilesOnly) {
    make("b.txt");
    make("a.dat");
    make(".hidden");
    ASSERT_EQ(0, mkdir((data + "/subdir").c_str(), 0755));
    // The link leads to a regular file and is still left out: the entry itself is judged, not its
    // target.
    ASSERT_EQ(0, symlink("a.dat", (data + "/link.dat").c_str()));
    EXPECT_EQ(std::vector<std::string>({"a.dat", "b.txt"}), names("*.*"));
    EXPECT_EQ(std::vector<std::string>({"a.dat", "b.txt"}), names("*"));
}

TEST_F(FileList, FilterPartsMustAppearInOrder) {
    // For "res|.dat" the name 1.dat_result fails although it holds both parts: "res" is found at
    // index 6, and no ".dat" comes after it.
    for (const char* name : {"result_1.dat", "1.dat_result", "ab", "other"}) make(name);
    const std::string too_long_part(32, 'x');
    struct Case {
        std::string pattern;
        std::vector<std::string> expected;
    } cases[] = {
        {"res|.dat", {"result_1.dat"}},
        {"ab|b", {"ab"}},  // the second part may start inside the first
        {"dat", {"1.dat_result", "result_1.dat"}},
        {"", {"1.dat_result", "ab", "other", "result_1.dat"}},
        {"r|e|s", {"1.dat_result", "result_1.dat"}},
        {"a|b|c|d", {}},                              // more parts than the matcher holds
        {too_long_part, {}},                          // a part longer than 31 bytes
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, names(c.pattern)) << c.pattern;
}

TEST_F(FileList, PrefixKeepsOrAddsOneSeparator) {
    make("name");
    // A directory given with its own slash must not yield "data//name".
    for (const std::string& directory : {data, data + "/"}) {
        std::vector<std::string> list;
        ASSERT_TRUE(nubra_filelist(directory, "*", &list, 0x21, true));
        EXPECT_EQ(std::vector<std::string>({data + "/name"}), list) << directory;
    }
}

TEST_F(FileList, SortFlagsOrderByNameOrTime) {
    make("a", 3000);
    make("B", 1000);
    make("c", 2000);
    // Names compare by byte value, so the capital B (0x42) comes before a (0x61).
    EXPECT_EQ(std::vector<std::string>({"B", "a", "c"}), names("*", 0x21));
    EXPECT_EQ(std::vector<std::string>({"c", "a", "B"}), names("*", 0x22));
    EXPECT_EQ(std::vector<std::string>({"B", "c", "a"}), names("*", 0x11));
    EXPECT_EQ(std::vector<std::string>({"a", "c", "B"}), names("*", 0x10));
    // Mixed name and time flags: name order wins, so the sort stays well defined.
    EXPECT_EQ(std::vector<std::string>({"B", "a", "c"}), names("*", 0x31));
    // 0x23 combines the bits of 0x21 and 0x22; ascending order wins.
    EXPECT_EQ(std::vector<std::string>({"B", "a", "c"}), names("*", 0x23));
}

TEST_F(FileList, AppendsAndSortsEarlierEntriesToo) {
    make("m");
    std::vector<std::string> list = {"zzz", "aaa"};
    ASSERT_TRUE(nubra_filelist(data, "*", &list, 0x21, false));
    EXPECT_EQ(std::vector<std::string>({data + "/m", "aaa", "zzz"}), list);  // "/" sorts first
}

TEST_F(FileList, NullListAndUnreadableDirectory) {
    // A null list is refused with false, but only after the flags have been stored, as the next
    // check shows.
    EXPECT_FALSE(nubra_filelist(data, "*", nullptr, 0x22, true));
    EXPECT_EQ(0x22, g_ucSort);
    std::vector<std::string> list = {"b", "a"};
    // A directory that cannot be read adds nothing and still counts as success, and the entries
    // already in the list are sorted all the same.
    EXPECT_TRUE(nubra_filelist(dir / "missing", "*", &list, 0x21, false));
    EXPECT_EQ(std::vector<std::string>({"a", "b"}), list);
}

TEST(StringVectorSortTest, FollowsTheStoredFlags) {
    g_ucSort = 0x21;
    EXPECT_TRUE(StringVectorSort("B", "a"));
    EXPECT_FALSE(StringVectorSort("a", "B"));
    g_ucSort = 0x22;
    EXPECT_TRUE(StringVectorSort("a", "B"));
    // The direction bit alone selects no key. False both ways means "equal", which keeps the
    // comparison valid for std::sort.
    g_ucSort = 0x01;  // no ordering asked for
    EXPECT_FALSE(StringVectorSort("a", "b"));
    EXPECT_FALSE(StringVectorSort("b", "a"));
}

}  // namespace
