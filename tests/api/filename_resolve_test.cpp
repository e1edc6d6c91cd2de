// Logical-to-physical name resolution over soft-link files in a slot.
#include "filename_resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "common_test_support.h"
#include "error_numbers.h"

namespace {

class ResolveTest : public ::testing::Test {
protected:
    // This must stay declared before dir: members are initialised in declaration order, and dir
    // takes its path from it.
    test_support::TempDir scratch_{"/tmp"};
    const std::string dir = scratch_.path();
    void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
    std::string write_file(const char* name, const std::string& content) {
        std::string p = dir + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the resolver opens the path.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
};

// One row of the table. A len of 1024 equals the test's buffer and also runs the std::string form;
// a smaller len checks truncation only.
struct SoftLinkCase {
    const char* label;
    std::string content;  // file content; the path is the logical name
    int len;
    std::string expected;  // "=" means: the logical name itself
};

class SoftLinks : public ResolveTest, public ::testing::WithParamInterface<SoftLinkCase> {};

TEST_P(SoftLinks, ResolveBothForms) {
    const SoftLinkCase& c = GetParam();
    std::string logical = write_file("input", c.content);
    std::string want = c.expected == "=" ? logical : c.expected;
    char phys[1024];
    ASSERT_EQ(nubra_resolve_filename(logical.c_str(), phys, c.len), 0);
    // A short buffer still returns 0 and receives len - 1 characters plus the terminator. With len
    // 8, the twenty letters of the last case come back as "abcdefg".
    EXPECT_EQ(std::string(phys), c.len == (int)sizeof(phys) ? want : want.substr(0, c.len - 1));
    if (c.len == (int)sizeof(phys)) {
        // Starting from old content shows that the result replaces the string instead of being
        // appended to it.
        std::string s = "stale";
        ASSERT_EQ(nubra_resolve_filename_s(logical.c_str(), s), 0);
        EXPECT_EQ(s, want);
    }
}

// The element must be complete on the first line and near its start. One split by a line break,
// placed on line two or preceded by 520 characters leaves the logical name as the answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoftLinks,
    ::testing::Values(
        SoftLinkCase{"plain", "<soft_link>../../projects/p/in.dat</soft_link>\n", 1024, "../../projects/p/in.dat"},
        SoftLinkCase{"blanks", "<soft_link> ../../projects/p/in.dat </soft_link>\n", 1024,
                     "../../projects/p/in.dat"},
        SoftLinkCase{"amp", "<soft_link>../../projects/a&amp;b/in.dat</soft_link>", 1024,
                     "../../projects/a&b/in.dat"},
        SoftLinkCase{"later lines ignored", "<soft_link>x/y</soft_link> tail\n<soft_link>z</soft_link>\n", 1024,
                     "x/y"},
        SoftLinkCase{"split over two lines", "<soft_link>../../projects/p/\nin.dat</soft_link>\n", 1024, "="},
        SoftLinkCase{"data file", "just some data\n<soft_link>no</soft_link>\n", 1024, "="},
        SoftLinkCase{"element beyond 511 chars", std::string(520, 'x') + "<soft_link>p</soft_link>\n", 1024, "="},
        SoftLinkCase{"empty file", "", 1024, "="},
        SoftLinkCase{"len 8", "<soft_link>abcdefghijklmnopqrst</soft_link>\n", 8, "abcdefg"}),
    [](const ::testing::TestParamInfo<SoftLinkCase>& info) {
        // Test names may hold only letters, digits and underscores, so "len 8" becomes "len_8".
        // Labels must stay distinct after this change.
        std::string n = info.param.label;
        for (char& ch : n) {
            // The cast matters because isalnum is undefined for negative char values.
            if (!isalnum((unsigned char)ch)) ch = '_';
        }
        return n;
    });

// The target holds a valid element, so following the link would yield "elsewhere"; the link's own
// path is expected instead.
TEST_F(ResolveTest, SymbolicLinkIsNotRead) {
    std::string target = write_file("target", "<soft_link>elsewhere</soft_link>\n");
    std::string link = dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    char phys[256];
    ASSERT_EQ(nubra_resolve_filename(link.c_str(), phys, sizeof(phys)), 0);
    EXPECT_EQ(std::string(phys), link);
    std::string s;
    ASSERT_EQ(nubra_resolve_filename_s(link.c_str(), s), 0);
    EXPECT_EQ(s, link);
}

// A file that does not exist is no error, so a path can be resolved before anything is written to
// it.
TEST_F(ResolveTest, MissingFileResolvesToItself) {
    std::string missing = dir + "/output_not_yet_written";
    char phys[256];
    ASSERT_EQ(nubra_resolve_filename(missing.c_str(), phys, sizeof(phys)), 0);
    EXPECT_EQ(std::string(phys), missing);
}

// A null name fails without touching the output, whereas an empty name succeeds and overwrites it
// with an empty string.
TEST(Resolve, NullEmptyAndBadBuffer) {
    char phys[16] = "untouched";
    EXPECT_EQ(nubra_resolve_filename(nullptr, phys, sizeof(phys)), ERR_UNEXPECTED_NULL_POINTER);
    EXPECT_STREQ(phys, "untouched");
    std::string s = "untouched";
    EXPECT_EQ(nubra_resolve_filename_s(nullptr, s), ERR_UNEXPECTED_NULL_POINTER);
    EXPECT_EQ(s, "untouched");
    EXPECT_EQ(nubra_resolve_filename("", phys, sizeof(phys)), 0);
    EXPECT_STREQ(phys, "");
    EXPECT_EQ(nubra_resolve_filename_s("", s), 0);
    EXPECT_EQ(s, "");
    EXPECT_EQ(nubra_resolve_filename("x", phys, 0), ERR_INVALID_PARAMETER);
    EXPECT_EQ(nubra_resolve_filename("x", nullptr, 10), ERR_INVALID_PARAMETER);
}

// The scheme and trailing slash are dropped, and a colon or inner slash becomes an underscore. In
// the overflow row, 12 bytes hold 11 characters and the terminator: nine for "projects/" and two
// of the host, and this cut text is left in dir beside the error.
TEST(UrlToProjectDir, Table) {
    struct {
        const char* url;
        int len;
        int result;
        const char* dir;
    } cases[] = {
        {"http://nubra.example.org/proj/", 256, 0, "projects/nubra.example.org_proj"},
        {"https://a.b:8080/x", 256, 0, "projects/a.b_8080_x"},
        {"http://abcdefghij/", 12, ERR_BUFFER_OVERFLOW, "projects/ab"},
    };
    for (const auto& c : cases) {
        char dir[256];
        EXPECT_EQ(url_to_project_dir(c.url, dir, c.len), c.result) << c.url;
        EXPECT_STREQ(dir, c.dir) << c.url;
    }
    // A URL longer than any fixed name buffer is handled without overrun.
    std::string long_url = "http://" + std::string(600, 'h') + "/";
    char dir[1024];
    EXPECT_EQ(url_to_project_dir(long_url.c_str(), dir, sizeof(dir)), 0);
    EXPECT_EQ(std::string(dir), "projects/" + std::string(600, 'h'));
}

}  // namespace
