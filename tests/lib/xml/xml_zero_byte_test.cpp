// A zero byte read from a file ends the input for good: nothing behind it
// is ever read, whichever reader meets it first.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "xml_parser.h"

namespace {

// A stream holding bytes; closed by the caller.
FILE* stream_of(const std::string& bytes) {
    FILE* f = tmpfile();
    if (!f) return nullptr;
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

struct ZERO_CASE {
    const char* what;
    std::string doc;
    std::vector<std::string> tokens;  // what get_tag yields before the end
};

const ZERO_CASE CASES[] = {
    {"between elements", std::string("<a>v</a>\0<b/>", 13), {"a", "v", "/a"}},
    {"inside a text", std::string("<a>va\0lue</a><b/>", 17), {"a"}},
    {"inside a tag name", std::string("<a>v</a\0><b/>", 13), {"a", "v"}},
    {"inside a comment", std::string("<a/><!-- \0 --><b/>", 18), {"a/"}},
    {"inside CDATA", std::string("<a/><![CDATA[x\0]]><b/>", 22), {"a/"}},
};

TEST(ZeroByte, EndsTheStreamForEveryLaterRead) {
    for (const ZERO_CASE& c : CASES) {
        FILE* f = stream_of(c.doc);
        ASSERT_NE(f, nullptr);
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        std::vector<std::string> got;
        while (!xp.get_tag()) got.push_back(xp.token);
        EXPECT_EQ(got, c.tokens) << c.what;
        // The input stays ended: later reads do not resume behind the zero.
        for (int i = 0; i < 3; i++) EXPECT_TRUE(xp.get_tag()) << c.what;
        fclose(f);
    }
}

TEST(ZeroByte, TypedReaderFailsAndTheRestIsNotRead) {
    FILE* f = stream_of(std::string("<r><name>ab\0c</name><n>5</n></r>", 32));
    ASSERT_NE(f, nullptr);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    ASSERT_FALSE(xp.get_tag());
    ASSERT_TRUE(xp.match_tag("r"));
    ASSERT_FALSE(xp.get_tag());
    char name[64] = "unchanged";
    EXPECT_FALSE(xp.parse_str("name", name, sizeof name));
    EXPECT_STREQ(name, "unchanged");
    EXPECT_TRUE(xp.get_tag());  // "</name>" and "<n>" lie behind the zero byte
    fclose(f);
}

}  // namespace
