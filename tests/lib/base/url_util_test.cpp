/*
 * Checks helpers that split, escape, unescape, canonicalize and validate URLs. Much of the work
 * runs through tables: a struct row goes to a parameterized body, which passes it to the function
 * and compares the text or flag that comes back. Where a function has both a char buffer form and
 * a std::string form, the buffer form also gets cases on its size limit, as a buffer cannot grow.
 * Functions that change text in place get a local copy, since the rows hold literals.
 */
#include "url_util.h"
#include "param_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct ParseUrlCase {
    const char* url;
    int protocol;
    const char* user;
    // What follows the first colon before the @, so u:p:q gives p:q; empty when there is no colon,
    // as with bob.
    const char* passwd;
    const char* host;
    // A URL without a port gets 443 for https, and 80 for http and also for socks. The ftp row has
    // no known scheme, so nothing is stripped: ftp before the colon becomes the host, no number
    // follows it, which gives 0, and the text after the first slash, /h/f, is the file.
    int port;
    const char* file;
};

class ParseUrlTest : public ::testing::TestWithParam<ParseUrlCase> {};

TEST_P(ParseUrlTest, SplitsIntoParts) {
    const ParseUrlCase& c = GetParam();
    PARSED_URL purl;
    parse_url(c.url, purl);
    EXPECT_EQ(purl.protocol, c.protocol);
    EXPECT_STREQ(purl.user, c.user);
    EXPECT_STREQ(purl.passwd, c.passwd);
    EXPECT_STREQ(purl.host, c.host);
    EXPECT_EQ(purl.port, c.port);
    EXPECT_STREQ(purl.file, c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseUrlTest,
    ::testing::Values(
        ParseUrlCase{"http://a.org/x/y", URL_PROTOCOL_HTTP, "", "", "a.org", 80, "x/y"},
        ParseUrlCase{"https://a.org", URL_PROTOCOL_HTTPS, "", "", "a.org", 443, ""},
        ParseUrlCase{"socks://proxy", URL_PROTOCOL_SOCKS, "", "", "proxy", 80, ""},
        ParseUrlCase{"socks://u:p@proxy:1080", URL_PROTOCOL_SOCKS, "u", "p", "proxy", 1080, ""},
        ParseUrlCase{"http://bob@h:8080/f", URL_PROTOCOL_HTTP, "bob", "", "h", 8080, "f"},
        ParseUrlCase{"http://u:p:q@h/", URL_PROTOCOL_HTTP, "u", "p:q", "h", 80, ""},
        ParseUrlCase{"ftp://h/f", URL_PROTOCOL_NONE, "", "", "ftp", 0, "/h/f"},
        ParseUrlCase{"h:12", URL_PROTOCOL_NONE, "", "", "h", 12, ""}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             // gtest allows letters, digits and underscores in a test name, which
                             // rules out the : and / of a URL, so param_name has to return a text
                             // without them.
                             return test_support::param_name(info.index, p.url);
                         });

TEST(ParseUrl, CutsOverlongParts) {
    std::string url = "http://" + std::string(600, 'h') + "/" + std::string(600, 'f');
    PARSED_URL purl;
    parse_url(url.c_str(), purl);
    EXPECT_EQ(strlen(purl.host), 255u);
    EXPECT_EQ(purl.file[0], 0);  // the "/" lay beyond the 255 kept characters
}

TEST(C2x, GivesTwoUppercaseHexDigits) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"0", "00"}, {"10", "0A"}, {"255", "FF"}, {"32", "20"}, {"256", "00"}};
    for (const auto& c : cases) {
        char buf[8];
        snprintf(buf, sizeof(buf), "%s", c.in);
        // Reads decimal text and overwrites it with hex, so the buffer needs three bytes even for
        // a one-digit input: 0 becomes 00. Just the low byte counts: 256 is 0x100 and gives 00.
        c2x(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

struct UnescapeCase {
    const char* in;
    // Limits the decoded text, not the input: with 2, %41%42c yields AB after six input
    // characters, and the c is dropped.
    int max_len;
    const char* out;
};

class UnescapeUrlTest : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeUrlTest, DecodesInPlace) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%s", GetParam().in);
    unescape_url(buf, GetParam().max_len);
    EXPECT_STREQ(buf, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Table, UnescapeUrlTest,
                         ::testing::Values(UnescapeCase{"a%20b", 64, "a b"},
                                           UnescapeCase{"%2f%2F", 64, "//"},
                                           UnescapeCase{"%41%42c", 2, "AB"},
                                           UnescapeCase{"ab%", 64, "ab%"},     // short tail kept
                                           UnescapeCase{"ab%4", 64, "ab%4"},
                                           UnescapeCase{"plain", 64, "plain"}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.in);
                         });

TEST(EscapeUrl, EscapesAllButLettersAndDigits) {
    char out[64];
    // The byte 0xff has to be treated as unsigned to give FF; as a signed char it would be -1.
    escape_url("a b/\xff", out, sizeof(out));
    EXPECT_STREQ(out, "a%20b%2F%FF");
    std::string s = "x y";
    escape_url(s);
    EXPECT_EQ(s, "x%20y");
}

TEST(EscapeUrl, StopsBeforeTheOutputEnd) {
    char out[8];
    memset(out, 'x', sizeof(out));
    escape_url("abcdefghij", out, sizeof(out));
    EXPECT_STREQ(out, "abcde");  // position reached size - 3
    // Escaping all four spaces would take twelve characters. Escapes start at 0 and 3, both below
    // 8 - 3 = 5; at 6 the call stops and terminates. An escape begun at 4, the last position
    // allowed, would fill 4 to 6 and leave byte 7 for the terminator.
    escape_url("    ", out, sizeof(out));
    EXPECT_STREQ(out, "%20%20");
}

TEST(UnescapeUrl, StringFormRoundTrips) {
    std::string s = "a%2Fb%3Dc";
    unescape_url(s);
    EXPECT_EQ(s, "a/b=c");
}

struct EscapeReadableCase {
    const char* in;
    const char* readable;
    const char* project;
};

class EscapeReadableTest : public ::testing::TestWithParam<EscapeReadableCase> {};

TEST_P(EscapeReadableTest, ReadableAndProjectForms) {
    char out[256];
    escape_url_readable(GetParam().in, out);
    EXPECT_STREQ(out, GetParam().readable);
    // Differs from the readable form by dropping one trailing underscore, not all of them:
    // no_scheme__ becomes no_scheme_. An empty result stays empty.
    escape_project_url(GetParam().in, out);
    EXPECT_STREQ(out, GetParam().project);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EscapeReadableTest,
    ::testing::Values(EscapeReadableCase{"http://a.b/c/", "a.b_c_", "a.b_c"},
                      EscapeReadableCase{"https://x-y.org/p_q", "x-y.org_p_q", "x-y.org_p_q"},
                      EscapeReadableCase{"no scheme//", "no_scheme__", "no_scheme_"},
                      EscapeReadableCase{"http://", "", ""},
                      EscapeReadableCase{"", "", ""}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.in);
                         });

struct CanonicalCase {
    const char* in;
    const char* out;
};

class CanonicalizeMasterUrlTest : public ::testing::TestWithParam<CanonicalCase> {};

TEST_P(CanonicalizeMasterUrlTest, BothForms) {
    // Roomier than the inputs, because the result can be longer: a.b/c has 5 characters and gains
    // a scheme and a final slash, 13 in all.
    char buf[1024];
    snprintf(buf, sizeof(buf), "%s", GetParam().in);
    canonicalize_master_url(buf, sizeof(buf));
    EXPECT_STREQ(buf, GetParam().out);
    std::string s = GetParam().in;
    canonicalize_master_url(s);
    EXPECT_EQ(s, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CanonicalizeMasterUrlTest,
    ::testing::Values(CanonicalCase{"https://a.b//c", "https://a.b/c/"},
                      CanonicalCase{"a.b/c", "http://a.b/c/"},
                      CanonicalCase{"ftp://a.b/c", "http://a.b/c/"},
                      CanonicalCase{"http://a.b///c/", "http://a.b/c/"},
                      CanonicalCase{"http://", "http:///"},
                      // secure exactly when the scheme has five characters,
                      // whatever they are and in any case
                      CanonicalCase{"xxxxx://a.b", "https://a.b/"},
                      CanonicalCase{"HTTPS://a.b", "https://a.b/"},
                      CanonicalCase{"http://a.b", "http://a.b/"},
                      CanonicalCase{"xxxxxx://a.b", "http://a.b/"},
                      CanonicalCase{"xxxx://a.b", "http://a.b/"},
                      // only the first "://" counts, and only where it begins
                      CanonicalCase{"a.b/https://c", "http://c/"}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.in);
                         });

TEST(CanonicalizeMasterUrl, CutsToTheBufferSize) {
    char buf[16];
    snprintf(buf, sizeof(buf), "%s", "https://abcdefg");
    // A limit of 12 leaves 11 characters and the terminator. The cut result has no final slash, so
    // code that relies on that ending needs a buffer with room for the whole canonical text.
    canonicalize_master_url(buf, 12);
    EXPECT_STREQ(buf, "https://abc");
}

// The rows ask for http or https, a dot in the host with a character on both sides, and a slash at
// the end. The slash right after the host is enough when there is no path; a./c/ fails because the
// slash follows the dot directly.
struct ValidCase {
    const char* url;
    bool valid;
};

class ValidMasterUrlTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidMasterUrlTest, Checks) {
    EXPECT_EQ(valid_master_url(GetParam().url), GetParam().valid) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(Table, ValidMasterUrlTest,
                         ::testing::Values(ValidCase{"http://a.b/c/", true},
                                           ValidCase{"https://a.b/", true},
                                           ValidCase{"http://a.b/c", false},
                                           ValidCase{"http://ab/c/", false},
                                           ValidCase{"http://a./c/", false},
                                           ValidCase{"http://.b/c/", false},
                                           ValidCase{"ftp://a.b/c/", false},
                                           ValidCase{"http://a.b", false}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.url);
                         });

}  // namespace
