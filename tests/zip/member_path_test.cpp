// Placement of member names below the destination.
#include "member_path.h"

#include <gtest/gtest.h>

#include <cstring>

#include "error_numbers.h"

namespace {

// Runs tables of member names through split_member_name and checks the returned code and, in two
// of the tests, the parts it leaves, joined again with join_parts. The tables cover names that
// climb out of the destination, names at and beyond the length limits, and backslashes read both
// ways. Each case starts with an empty vector.
struct NameCase {
    const char* name;
    int expected;
    const char* joined;  // parts joined with "/" when accepted
};

// Empty and "." pieces vanish, so "./a//b/./c" gives a, b, c, and "./" is accepted with no parts
// at all. A ".." piece is refused wherever it stands, even in "a/..", which would not leave the
// destination.
TEST(SplitMemberName, AcceptsRelativeNamesAndRefusesEscapes) {
    const NameCase cases[] = {
        {"a.txt", 0, "a.txt"},
        {"dir/sub/", 0, "dir/sub"},
        {"./a//b/./c", 0, "a/b/c"},
        {"./", 0, ""},
        {"..data/x..y", 0, "..data/x..y"},  // dots inside a name are no climb
        {"../a", ERR_BAD_FILE_NAME, ""},
        {"a/../../b", ERR_BAD_FILE_NAME, ""},
        {"a/..", ERR_BAD_FILE_NAME, ""},
        {"/etc/passwd", ERR_BAD_FILE_NAME, ""},
        {"//x", ERR_BAD_FILE_NAME, ""},
    };
    for (const NameCase& c : cases) {
        std::vector<std::string> parts;
        EXPECT_EQ(c.expected, split_member_name(c.name, strlen(c.name), parts)) << c.name;
        // Refused names must leave no parts behind: "a/../../b" may not return with "a" in the
        // vector.
        EXPECT_EQ(c.joined, join_parts(parts)) << c.name;
    }
}

TEST(SplitMemberName, RefusesOnlyWhatTheSystemCannotHold) {
    const std::string folder(55, 'd');
    const std::string component(MEMBER_COMPONENT_MAX, 'n');
    struct LengthCase {
        std::string name;
        int expected;
    };
    // A component of exactly MEMBER_COMPONENT_MAX bytes passes and one byte more fails, also in
    // the middle of a path. The five nested folders make 5 * 56 + 8 = 288 bytes, which is no
    // reason to refuse.
    const LengthCase cases[] = {
        {component, 0},
        {folder + "/" + folder + "/" + folder + "/" + folder + "/" + folder + "/file.txt", 0},
        {component + "/" + component + "/" + component, 0},
        {std::string(MEMBER_COMPONENT_MAX + 1, 'n'), ERR_BUFFER_OVERFLOW},
        {"ok/" + std::string(MEMBER_COMPONENT_MAX + 1, 'n') + "/x", ERR_BUFFER_OVERFLOW},
        {std::string((MEMBER_PATH_MAX + 1) / 2, 'a') + "/" + std::string((MEMBER_PATH_MAX + 1) / 2, 'b'),
         ERR_BUFFER_OVERFLOW},
    };
    for (const LengthCase& c : cases) {
        std::vector<std::string> parts;
        EXPECT_EQ(c.expected, split_member_name(c.name.c_str(), c.name.size(), parts)) << c.name.size();
    }
    std::vector<std::string> parts;
    const char hidden[] = "safe\0/../../evil";
    // The length is 16, counting the embedded null and leaving out the final one. strlen would
    // stop after "safe" and never show the function the rest.
    EXPECT_EQ(ERR_BAD_FILE_NAME, split_member_name(hidden, sizeof(hidden) - 1, parts));
}

// The last argument decides what a backslash means. With false "..\x" is one ordinary name; with
// true it is a climb followed by x, and a leading backslash makes the name absolute.
TEST(SplitMemberName, BackslashSeparatesOnlyWhenAskedFor) {
    const NameCase unix_names[] = {
        {"dir\\file.txt", 0, "dir\\file.txt"},  // a legal Unix name
        {"..\\x", 0, "..\\x"},
    };
    const NameCase other_names[] = {
        {"dir\\file.txt", 0, "dir/file.txt"},
        {"a\\b/c\\", 0, "a/b/c"},
        {"..\\x", ERR_BAD_FILE_NAME, ""},
        {"\\abs", ERR_BAD_FILE_NAME, ""},
    };
    for (const NameCase& c : unix_names) {
        std::vector<std::string> parts;
        EXPECT_EQ(c.expected, split_member_name(c.name, strlen(c.name), parts, false)) << c.name;
        EXPECT_EQ(c.joined, join_parts(parts)) << c.name;
    }
    for (const NameCase& c : other_names) {
        std::vector<std::string> parts;
        EXPECT_EQ(c.expected, split_member_name(c.name, strlen(c.name), parts, true)) << c.name;
        EXPECT_EQ(c.joined, join_parts(parts)) << c.name;
    }
}

}  // namespace

