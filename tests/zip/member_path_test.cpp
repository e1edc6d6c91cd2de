// Placement of member names and link targets below the destination.
#include "member_path.h"

#include <gtest/gtest.h>

#include <cstring>

#include "error_numbers.h"

namespace {

struct NameCase {
    const char* name;
    int expected;
    const char* joined;  // parts joined with "/" when accepted
};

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
        EXPECT_EQ(c.joined, join_parts(parts)) << c.name;
    }
}

TEST(SplitMemberName, RefusesLongNamesAndEmbeddedZeroBytes) {
    std::vector<std::string> parts;
    std::string longest(MEMBER_NAME_MAX, 'n');
    EXPECT_EQ(0, split_member_name(longest.c_str(), longest.size(), parts));
    std::string too_long(MEMBER_NAME_MAX + 1, 'n');
    EXPECT_EQ(ERR_BAD_FILE_NAME, split_member_name(too_long.c_str(), too_long.size(), parts));
    const char hidden[] = "safe\0/../../evil";
    EXPECT_EQ(ERR_BAD_FILE_NAME, split_member_name(hidden, sizeof(hidden) - 1, parts));
}

struct LinkCase {
    const char* link;
    const char* target;
    int expected;
    std::vector<std::string> passed_through;
};

TEST(CheckLinkTarget, StaysInsideOrIsRefused) {
    const LinkCase cases[] = {
        {"l", "file", 0, {}},
        {"d/l", "../file", 0, {}},
        {"d/e/l", "../../x/y", 0, {"x"}},
        {"d/l", "sub/./inner", 0, {"d/sub"}},
        {"l", "../outside", ERR_BAD_FILE_NAME, {}},
        {"d/l", "../../outside", ERR_BAD_FILE_NAME, {}},
        {"d/l", "x/../../../y", ERR_BAD_FILE_NAME, {}},
        {"l", "/etc/passwd", ERR_BAD_FILE_NAME, {}},
        {"l", "", ERR_BAD_FILE_NAME, {}},
    };
    for (const LinkCase& c : cases) {
        std::vector<std::string> parts, passed;
        ASSERT_EQ(0, split_member_name(c.link, strlen(c.link), parts));
        EXPECT_EQ(c.expected, check_link_target(parts, c.target, passed)) << c.link << " -> " << c.target;
        if (c.expected == 0) {
            EXPECT_EQ(c.passed_through, passed) << c.link << " -> " << c.target;
        }
    }
}

TEST(CheckLinkTarget, ReportsTheComponentsThatADotDotFollows) {
    // b/.. only stays inside when b is a real directory: the caller must see b.
    std::vector<std::string> parts = {"a"}, passed;
    EXPECT_EQ(0, check_link_target(parts, "b/..", passed));
    EXPECT_EQ(std::vector<std::string>({"b"}), passed);
}

}  // namespace
