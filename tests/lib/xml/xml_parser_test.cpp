// Token stream, typed readers, skipping and entity decoding of XML_PARSER.
#include "xml_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "param_name.h"

namespace {

// A parser over an in-memory document; the text outlives the parser.
struct TextParser {
    // The order of the fields matters: xp is built from &mf, and mf reads out of the buffer of
    // text, so text is made first and destroyed last. The object has to stay where it was built.
    std::string text;
    MIOFILE mf;
    XML_PARSER xp;
    explicit TextParser(std::string t) : text(std::move(t)), xp(&mf) { mf.init_buf_read(text.c_str()); }
    // Remaining unread input.
    std::string rest() const { return mf.read_pos; }
};

// Tokens as "<tag>" or "text" strings, up to the end signalled by get_tag.
std::vector<std::string> tokens_of(const std::string& doc) {
    TextParser p(doc);
    std::vector<std::string> out;
    // get_tag returns true to stop, at the end of the input and also on a token that overflows, so
    // a list that ends early does not tell the two apart.
    while (!p.xp.get_tag()) {
        out.push_back(p.xp.token_is_tag ? "<" + std::string(p.xp.token) + ">" : std::string(p.xp.token));
    }
    return out;
}

struct StreamCase {
    const char* doc;
    std::vector<std::string> tokens;
    // Test names show the document rather than raw bytes.
    friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.doc; }
};

class GetTagStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(GetTagStream, YieldsTokensInOrder) {
    EXPECT_EQ(tokens_of(GetParam().doc), GetParam().tokens);
}

// Blanks at both ends of a text go and inner ones stay. A comment vanishes but parts the text
// around it into two tokens. CDATA comes out as text, trimmed, with its markup and entities
// untouched. A declaration or DOCTYPE is a tag reduced to its first word.
INSTANTIATE_TEST_SUITE_P(
    Tokens, GetTagStream,
    ::testing::Values(
        StreamCase{"<a>  hello  world  </a>", {"<a>", "hello  world", "</a>"}},
        StreamCase{"<?xml version=\"1.0\"?>\n<job_desc>\n</job_desc>", {"<?xml>", "<job_desc>", "</job_desc>"}},
        StreamCase{"<x>one<!-- note -->two</x>", {"<x>", "one", "two", "</x>"}},
        StreamCase{"<x><![CDATA[ <b>&amp; ]]></x>", {"<x>", "<b>&amp;", "</x>"}},
        StreamCase{"<a><b/></a>", {"<a>", "<b/>", "</a>"}},
        StreamCase{"<!DOCTYPE x><x/>", {"<!DOCTYPE>", "<x/>"}},
        // text at the very end, not followed by "<", is not a token
        StreamCase{"<a>trailing", {"<a>"}},
        // input that ends inside a tag ends the stream
        StreamCase{"<a><b", {"<a>"}},
        StreamCase{"", {}}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             // The index comes first, so documents that differ just in punctuation
                             // still get different names. Row 4, a holding an empty b, becomes
                             // 4__a__b____a_.
                             return test_support::param_name(info.index, p.doc);
                         });

TEST(GetTag, AttributesOfSelfClosingTag) {
    TextParser p("<venue name=\"home\"/>");
    char attrs[256] = "unchanged";
    ASSERT_FALSE(p.xp.get_tag(attrs, sizeof(attrs)));
    EXPECT_STREQ(p.xp.token, "venue/");
    EXPECT_STREQ(attrs, "name=\"home\"");
}

// A slash within a quoted value is taken out and put after the name: a/b arrives as ab, and the
// token f/ then reads like a self-closing tag.
TEST(GetTag, SlashInsideAttributeLandsOnName) {
    TextParser p("<f p=\"a/b\">");
    char attrs[256];
    ASSERT_FALSE(p.xp.get_tag(attrs, sizeof(attrs)));
    EXPECT_STREQ(p.xp.token, "f/");
    EXPECT_STREQ(attrs, "p=\"ab\"");
}

TEST(GetTag, AttributeBufferCutAndUntouchedForText) {
    TextParser p("<t a=\"123456789\">text<u>");
    // Five bytes hold four characters and the zero, so the attribute text is cut behind the digit
    // 1, without an error.
    char attrs[5];
    ASSERT_FALSE(p.xp.get_tag(attrs, sizeof(attrs)));
    EXPECT_STREQ(attrs, "a=\"1");
    strcpy(attrs, "keep");
    ASSERT_FALSE(p.xp.get_tag(attrs, sizeof(attrs)));
    EXPECT_FALSE(p.xp.token_is_tag);
    EXPECT_STREQ(attrs, "keep");
}

// token keeps 246 of the 300 characters, while get fills the caller's buffer with all of them.
// Code that needs a long text whole cannot take it from token.
TEST(GetTag, LongTokenCutTo246ButGetKeepsAll) {
    std::string long_text(300, 'q');
    std::string doc = "<a>" + long_text + "</a>";
    TextParser p(doc);
    ASSERT_FALSE(p.xp.get_tag());
    ASSERT_FALSE(p.xp.get_tag());
    EXPECT_EQ(std::string(p.xp.token), long_text.substr(0, 246));

    TextParser g(doc);
    char buf[4096];
    bool is_tag;
    ASSERT_FALSE(g.xp.get(buf, sizeof(buf), is_tag));
    ASSERT_FALSE(g.xp.get(buf, sizeof(buf), is_tag));
    EXPECT_FALSE(is_tag);
    EXPECT_EQ(std::string(buf), long_text);
}

// A token may have 4095 bytes plus its zero, text and tag name alike. This limit is apart from the
// cut to 246: a text of 4095 is accepted and shortened in token, one of 4096 makes get_tag return
// true.
TEST(GetTag, TokenOf4096BytesOverflows) {
    TextParser text("<a>" + std::string(4096, 'x') + "</a>");
    ASSERT_FALSE(text.xp.get_tag());
    EXPECT_TRUE(text.xp.get_tag());
    TextParser fits("<a>" + std::string(4095, 'x') + "</a>");
    ASSERT_FALSE(fits.xp.get_tag());
    EXPECT_FALSE(fits.xp.get_tag());
    TextParser tag("<" + std::string(4096, 'n') + ">");
    EXPECT_TRUE(tag.xp.get_tag());
}

// The comment's 20000 bytes are far over the limit of a token, yet parsing goes on: comment text
// is dropped while it is scanned and does not count as an overflow.
TEST(GetTag, LongCommentSkipped) {
    TextParser p("<!--" + std::string(10000, '-') + std::string(10000, 'c') + "-->" + "<z/>");
    ASSERT_FALSE(p.xp.get_tag());
    EXPECT_STREQ(p.xp.token, "z/");
}

// The comment scan keeps a sliding window and drops its first 16 bytes when
// it grows past 32: a "-->" must end the comment wherever it falls against
// those shifts, also after a run of dashes.
TEST(GetTag, CommentEndFoundAtEveryAlignment) {
    for (char filler : {'c', '-'}) {
        // By the figures above, the window shifts on reaching 33 bytes and again after 16 more, so
        // 70 fillers carry the end mark across several shifts. With k at 0 the opening is followed
        // directly by the end mark.
        for (size_t k = 0; k <= 70; k++) {
            SCOPED_TRACE(std::string(1, filler) + " x " + std::to_string(k));
            TextParser p("<!--" + std::string(k, filler) + "--><z/><y/>");
            ASSERT_FALSE(p.xp.get_tag());
            EXPECT_STREQ(p.xp.token, "z/");
            EXPECT_EQ(p.rest(), "<y/>");
        }
    }
}

TEST(GetTag, UnclosedCommentEndsInput) {
    TextParser p("<!-- never closed <a>");
    EXPECT_TRUE(p.xp.get_tag());
}

TEST(GetTag, CdataTooLongIsOverflowAndSkippedWhole) {
    // Overflow is reported instead of a silent cut; the parser stops.
    TextParser p("<![CDATA[" + std::string(5000, 'd') + "]]><after/>");
    EXPECT_TRUE(p.xp.get_tag());
    // Although the data is refused, the input has been read up to and including the closing mark,
    // so the position is at the next element and not in the middle of the data.
    EXPECT_EQ(p.rest(), "<after/>");
}

TEST(GetTag, ReadsFromStreamAndZeroByteEndsInput) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    // The length comes from sizeof, less the literal's own final zero: 13 bytes, 8 before the
    // embedded zero and 4 behind it. strlen would stop at 8.
    const char data[] = "<a>v</a>\0<b/>";
    fwrite(data, 1, sizeof(data) - 1, f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    std::vector<std::string> got;
    while (!xp.get_tag()) got.push_back(xp.token);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "v", "/a"}));
    fclose(f);
}

TEST(MatchTag, ExactAndCaseSensitive) {
    TextParser p("</job_desc>");
    ASSERT_FALSE(p.xp.get_tag());
    EXPECT_TRUE(p.xp.match_tag("/job_desc"));
    EXPECT_FALSE(p.xp.match_tag("job_desc"));
    EXPECT_FALSE(p.xp.match_tag("/JOB_DESC"));
}

// ---- parse_str / parse_string ----

struct StrCase {
    const char* doc;
    int len;
    bool ok;
    const char* value;  // expected when ok
    const char* rest;   // input left unread, or null to skip the check
    // Test names show the document rather than raw bytes.
    friend void PrintTo(const StrCase& c, std::ostream* os) { *os << c.doc; }
};

class ParseStr : public ::testing::TestWithParam<StrCase> {};

TEST_P(ParseStr, ReadsElement) {
    const StrCase& c = GetParam();
    TextParser p(c.doc);
    ASSERT_FALSE(p.xp.get_tag());
    // The buffer has exactly the size passed to parse_str, so a row needs a len of at least 4 to
    // hold the word copied in below.
    std::vector<char> buf(c.len);
    strcpy(buf.data(), "old");
    // The reader works on the element whose start tag get_tag has just returned. When the name
    // differs it returns false and consumes nothing, so a caller can try one reader after another.
    EXPECT_EQ(p.xp.parse_str("a", buf.data(), c.len), c.ok);
    if (c.ok) {
        EXPECT_STREQ(buf.data(), c.value);
    } else {
        EXPECT_STREQ(buf.data(), "old");  // a failed read leaves the field alone
    }
    if (c.rest) {
        EXPECT_EQ(p.rest(), c.rest);
    }
}

// Entities are decoded in plain text but kept in CDATA. A wrong tag in the place of the end tag is
// consumed by the failing read, which leaves an empty rest. In the last row the comment splits the
// text: x is read where the end tag should stand, and the end tag stays unread.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStr,
    ::testing::Values(StrCase{"<a>v</a><n/>", 64, true, "v", "<n/>"},
                      StrCase{"<a></a>", 64, true, "", ""},
                      StrCase{"<a/>rest<", 64, true, "", "rest<"},
                      StrCase{"<a>x &amp; y &lt;z&gt;</a>", 64, true, "x & y <z>", ""},
                      StrCase{"<a><![CDATA[ <b>&amp; ]]></a>", 64, true, "<b>&amp;", ""},
                      StrCase{"<a>  spaced value  </a>", 64, true, "spaced value", ""},
                      StrCase{"<b>v</b>", 64, false, nullptr, "v</b>"},  // other tag: nothing consumed
                      StrCase{"<a>toolong</a>", 5, false, nullptr, nullptr},
                      StrCase{"<a>fits</a>", 5, true, "fits", ""},
                      StrCase{"<a><![CDATA[toolong]]></a>", 5, false, nullptr, nullptr},
                      StrCase{"<a>v</b>", 64, false, nullptr, ""},
                      StrCase{"<a><c>", 64, false, nullptr, ""},
                      StrCase{"<a>v", 64, false, nullptr, nullptr},
                      StrCase{"<a>v w<!--c-->x</a>", 64, false, nullptr, "</a>"}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.doc, p.len);
                         });

// A text its writer escaped is read whole: it is refused only when it does
// not fit the field once decoded, and then the element is consumed.
TEST(ParseEscapedStr, FitsWhenTheDecodedTextFits) {
    // Each row is read into 5 bytes, so at most 4 decoded bytes fit. The first row has 20
    // characters as written and decodes to exactly 4; five ampersands are refused. In the third,
    // blanks are trimmed before decoding, so the space written as a numeric reference survives.
    struct {
        const char* doc;
        bool ok;
        const char* value;
    } cases[] = {
        {"<a>&amp;&lt;&#233;&amp;</a><n/>", true, "&<\xe9&"},
        {"<a>&amp;&amp;&amp;&amp;&amp;</a><n/>", false, nullptr},
        {"<a>  &#32;x  </a><n/>", true, " x"},
        {"<a></a><n/>", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        TextParser p(c.doc);
        ASSERT_FALSE(p.xp.get_tag());
        char buf[5] = "old";
        EXPECT_EQ(p.xp.parse_escaped_str("a", buf, sizeof(buf)), c.ok);
        EXPECT_STREQ(buf, c.ok ? c.value : "old");
        // Whether the read succeeds or is refused, the end tag is used up, so the next get_tag
        // gives the following element.
        EXPECT_EQ(p.rest(), "<n/>");
    }
    // The same value through parse_str does not fit as written.
    TextParser p("<a>&amp;&lt;&#233;&amp;</a>");
    ASSERT_FALSE(p.xp.get_tag());
    char buf[5] = "old";
    EXPECT_FALSE(p.xp.parse_str("a", buf, sizeof(buf)));
}

TEST(ParseString, LongValueAndSelfClosing) {
    std::string big(100000, 'b');
    TextParser p("<s>" + big + "</s><s/>");
    std::string s;
    ASSERT_FALSE(p.xp.get_tag());
    ASSERT_TRUE(p.xp.parse_string("s", s));
    EXPECT_EQ(s, big);
    ASSERT_FALSE(p.xp.get_tag());
    s = "x";
    ASSERT_TRUE(p.xp.parse_string("s", s));
    EXPECT_EQ(s, "");
    EXPECT_FALSE(p.xp.parse_string("t", s));
}

// ---- numeric readers ----

struct IntCase {
    const char* doc;
    bool ok;
    int value;
    // Test names show the document rather than raw bytes.
    friend void PrintTo(const IntCase& c, std::ostream* os) { *os << c.doc; }
};

class ParseInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(ParseInt, ConvertsOrRejects) {
    TextParser p(GetParam().doc);
    ASSERT_FALSE(p.xp.get_tag());
    int v = -12345;
    EXPECT_EQ(p.xp.parse_int("n", v), GetParam().ok);
    EXPECT_EQ(v, GetParam().ok ? GetParam().value : -12345);  // written only on success
}

// The prefix picks the base: 010 is octal 8 and 0x1F is 31. An empty body counts as 0, yet the
// self-closing form is refused. The largest int passes and one more is refused rather than
// wrapped. Letters after the digits and a wrong or missing end tag fail too.
INSTANTIATE_TEST_SUITE_P(Cases, ParseInt,
                         ::testing::Values(IntCase{"<n>42</n>", true, 42}, IntCase{"<n>010</n>", true, 8},
                                           IntCase{"<n>0x1F</n>", true, 31}, IntCase{"<n>  7  </n>", true, 7},
                                           IntCase{"<n>-3</n>", true, -3}, IntCase{"<n></n>", true, 0},
                                           IntCase{"<n>2147483647</n>", true, 2147483647},
                                           IntCase{"<n>12abc</n>", false, 0},
                                           IntCase{"<n>99999999999</n>", false, 0},
                                           IntCase{"<n>2147483648</n>", false, 0},
                                           IntCase{"<n/>", false, 0}, IntCase{"<n>5</m>", false, 0},
                                           IntCase{"<n>5", false, 0}, IntCase{"<m>5</m>", false, 0}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.doc);
                         });

// Each get_tag makes the next tag current, and a successful reader takes the value with its end
// tag, so the calls have to follow the order of the document.
TEST(ParseNumbers, DoubleUlongUlonglong) {
    TextParser p("<d>2.5e3</d><d>1e999</d><u>0x10</u><ull>18446744073709551615</ull><ull>1x</ull>");
    double d = 0;
    unsigned long u = 0;
    unsigned long long ull = 0;
    ASSERT_FALSE(p.xp.get_tag());
    EXPECT_TRUE(p.xp.parse_double("d", d));
    EXPECT_DOUBLE_EQ(d, 2500.0);
    ASSERT_FALSE(p.xp.get_tag());
    // 1e999 is above what a double holds. The refusal consumes the text but not the end tag, and d
    // keeps the value of the first element.
    EXPECT_FALSE(p.xp.parse_double("d", d));  // out of range
    EXPECT_DOUBLE_EQ(d, 2500.0);
    ASSERT_FALSE(p.xp.get_tag());  // the end tag left behind
    EXPECT_TRUE(p.xp.match_tag("/d"));
    ASSERT_FALSE(p.xp.get_tag());
    EXPECT_TRUE(p.xp.parse_ulong("u", u));
    EXPECT_EQ(u, 16u);
    ASSERT_FALSE(p.xp.get_tag());
    EXPECT_TRUE(p.xp.parse_ulonglong("ull", ull));
    EXPECT_EQ(ull, 18446744073709551615ull);
    ASSERT_FALSE(p.xp.get_tag());
    EXPECT_FALSE(p.xp.parse_ulonglong("ull", ull));
}

struct BoolCase {
    const char* doc;
    bool ok;
    bool value;
    // Test names show the document rather than raw bytes.
    friend void PrintTo(const BoolCase& c, std::ostream* os) { *os << c.doc; }
};

class ParseBool : public ::testing::TestWithParam<BoolCase> {};

TEST_P(ParseBool, ReadsFlag) {
    TextParser p(GetParam().doc);
    ASSERT_FALSE(p.xp.get_tag());
    // Starting from the opposite flag means that a reader which returns true without storing
    // anything fails the check below.
    bool v = !GetParam().value;
    EXPECT_EQ(p.xp.parse_bool("flag", v), GetParam().ok);
    if (GetParam().ok) {
        EXPECT_EQ(v, GetParam().value);
    }
}

// 0x2 gives true, so the body is read as a number and tested against zero. Unlike parse_int, this
// reader accepts the self-closing form, as true, and refuses an empty body.
INSTANTIATE_TEST_SUITE_P(Cases, ParseBool,
                         ::testing::Values(BoolCase{"<flag/>", true, true}, BoolCase{"<flag>1</flag>", true, true},
                                           BoolCase{"<flag>0</flag>", true, false},
                                           BoolCase{"<flag>0x2</flag>", true, true},
                                           BoolCase{"<flag></flag>", false, false},
                                           BoolCase{"<flag>yes</flag>", false, false},
                                           BoolCase{"<flag>1</other>", false, false},
                                           BoolCase{"<other/>", false, false}),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, p.doc);
                         });

TEST(ParseBool, EmptyElementStoresNothing) {
    TextParser p("<flag></flag><next/>");
    ASSERT_FALSE(p.xp.get_tag());
    bool v = true;
    // With an empty body the end tag came at once and was consumed by the refused read, while in
    // RefusedValueLeavesTheEndTagToSkip it is still ahead. skip_unexpected has to tell the two
    // apart.
    EXPECT_FALSE(p.xp.parse_bool("flag", v));
    EXPECT_TRUE(v);
    // The reader took the end tag: skipping the element must not run on
    // through the rest of the input looking for it.
    p.xp.skip_unexpected(p.xp.token, false, "test");
    EXPECT_EQ(p.rest(), "<next/>");
    ASSERT_FALSE(p.xp.get_tag());
    p.xp.skip_unexpected(p.xp.token, false, "test");  // a new token: nothing closed yet
    EXPECT_EQ(p.rest(), "");
}

// A refused element whose end tag is still ahead is skipped whole.
TEST(ParseBool, RefusedValueLeavesTheEndTagToSkip) {
    TextParser p("<flag>yes</flag><next/>");
    ASSERT_FALSE(p.xp.get_tag());
    bool v = false;
    EXPECT_FALSE(p.xp.parse_bool("flag", v));
    p.xp.skip_unexpected(p.xp.token, false, "test");
    EXPECT_EQ(p.rest(), "<next/>");
}

// ---- parse_start ----

TEST(ParseStart, DeclarationPassedOver) {
    // After an optional declaration the first token must be the wanted start tag. Text before it,
    // another name, or an input that ends there gives false.
    struct {
        const char* doc;
        bool result;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<job_desc><task/>", true},
        {"<job_desc>", true},
        {"<other>", false},
        {"text<job_desc>", false},
        {"", false},
        {"<?xml version=\"1.0\"?>", false},
    };
    for (const auto& c : cases) {
        TextParser p(c.doc);
        // The mark shows that token stays as it was, on success too, so a caller cannot look there
        // for the tag that was met.
        strcpy(p.xp.token, "before");
        EXPECT_EQ(p.xp.parse_start("job_desc"), c.result) << c.doc;
        EXPECT_STREQ(p.xp.token, "before") << c.doc;
    }
}

// ---- skip_unexpected ----

TEST(SkipUnexpected, SkipsNestedElementsOfSameName) {
    // Open elements of the same name have to be counted: the inner x raises the count to 2, its
    // end tag lowers it to 1, and the last one ends the skip. Stopping at the first would leave an
    // end tag in the input.
    TextParser p("<x><y>1</y><x>2</x></x><z/>");
    ASSERT_FALSE(p.xp.get_tag());
    p.xp.skip_unexpected("x", false, "test");
    EXPECT_EQ(p.rest(), "<z/>");
}

TEST(SkipUnexpected, CommentsCdataAndOtherEndTagsPassedOver) {
    TextParser p("<x><!-- </x> --><![CDATA[ </x> ]]></q></x><after/>");
    ASSERT_FALSE(p.xp.get_tag());
    // Without a name argument the current token is the one skipped. End tags inside the comment
    // and the CDATA do not count, nor does the stray q.
    p.xp.skip_unexpected(false, "test");
    ASSERT_FALSE(p.xp.get_tag());
    EXPECT_STREQ(p.xp.token, "after/");
}

TEST(SkipUnexpected, NothingToSkipForEndOrSelfClosingTag) {
    for (const char* tag : {"x/", "/x"}) {
        TextParser p("<y>1</y>");
        p.xp.skip_unexpected(tag, false, "test");
        EXPECT_EQ(p.rest(), "<y>1</y>");
    }
}

TEST(SkipUnexpected, DeepNestingDoesNotExhaustStack) {
    std::string doc;
    // A skip that called itself for each level would need 200000 nested calls here, so a small
    // figure would no longer test anything.
    const int depth = 200000;
    for (int i = 0; i < depth; i++) doc += "<d>";
    for (int i = 0; i < depth; i++) doc += "</d>";
    doc += "<end/>";
    TextParser p("<x>" + doc + "</x><tail/>");
    ASSERT_FALSE(p.xp.get_tag());
    p.xp.skip_unexpected(false, "test");
    EXPECT_EQ(p.rest(), "<tail/>");
}

TEST(SkipUnexpected, VerboseLogLine) {
    TextParser p("<x/>");
    ASSERT_FALSE(p.xp.get_tag());
    testing::internal::CaptureStderr();
    p.xp.skip_unexpected(true, "parse_job_file()");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unrecognized XML tag '<x/>' in parse_job_file(); skipping\n");
}

// ---- copy_element ----

TEST(CopyElement, Forms) {
    // The content is copied as written, entities and comment included, while the blanks next to
    // the outer tags go. An element that never closes leaves its start tag in out; an end tag as
    // the current token is refused before out is touched.
    struct {
        const char* doc;
        int result;
        const char* out;
    } cases[] = {
        {"<e>  <i>1</i> &amp; <!--c--> </e>", 0, "<e><i>1</i> &amp; <!--c--></e>"},
        {"<e/>", 0, "<e/>"},
        {"<e>never closed", ERR_UNEXPECTED_XML_TAG, "<e>"},
        {"</e>", ERR_UNEXPECTED_XML_TAG, "unchanged"},
    };
    for (const auto& c : cases) {
        TextParser p(c.doc);
        ASSERT_FALSE(p.xp.get_tag());
        std::string out = "unchanged";
        EXPECT_EQ(p.xp.copy_element(out), c.result) << c.doc;
        EXPECT_EQ(out, c.out) << c.doc;
    }
}

TEST(CopyElement, EndTagBeyond1023BytesFails) {
    // The 1100 characters put the end tag out of reach of the search. The start tag has been
    // stored by then, so out is not empty after this error.
    TextParser p("<e>" + std::string(1100, 'x') + "</e>");
    ASSERT_FALSE(p.xp.get_tag());
    std::string out;
    EXPECT_EQ(p.xp.copy_element(out), ERR_UNEXPECTED_XML_TAG);
    EXPECT_EQ(out, "<e>");
}

// Arbitrary markup-heavy input: every reader must stop within the input and
// leave token terminated inside its buffer.
TEST(ParserRobustness, RandomInputAlwaysTerminates) {
    // The fixed seed makes a failure repeatable. The choice of reader draws on the same generator,
    // so a parser that yields more or fewer tokens also changes the documents that follow.
    std::mt19937 rng(12345);
    const char alphabet[] = "<>/!-[]CDAT ax=\"&;#1\n";
    for (int round = 0; round < 2000; round++) {
        std::string doc;
        int n = (int)(rng() % 400);
        for (int i = 0; i < n; i++) doc += alphabet[rng() % (sizeof(alphabet) - 1)];
        TextParser p(doc);
        char attrs[16];
        int steps = 0;
        while (!p.xp.get_tag(attrs, sizeof(attrs))) {
            ASSERT_NE(memchr(p.xp.token, 0, sizeof(p.xp.token)), nullptr);
            ASSERT_LE(strlen(p.xp.token), (size_t)XML_TOKEN_CUT);
            int v;
            bool b;
            char small[8];
            std::string str;
            // Passing token as the name lets the readers get past the name check on a plain start
            // tag and into the body. Their results do not matter, just that they return.
            switch (rng() % 5) {
            case 0: p.xp.parse_int(p.xp.token, v); break;
            case 1: p.xp.parse_bool(p.xp.token, b); break;
            case 2: p.xp.parse_str(p.xp.token, small, sizeof(small)); break;
            case 3: p.xp.skip_unexpected(false, "fuzz"); break;
            default: p.xp.copy_element(str); break;
            }
            // A document has at most 399 bytes, so a parser that takes at least one byte per token
            // stays far below 1000 steps. Reaching it means that the input no longer advances.
            ASSERT_LT(++steps, 1000) << doc;
        }
    }
}

// ---- xml_unescape ----

TEST(XmlUnescape, Table) {
    // Text is decoded once, so an escaped ampersand before lt; yields the entity and not the
    // character. A numeric reference runs to the next semicolon and drops what lies between. 321
    // is 256 + 65, so its low 8 bits give A. Unknown or unfinished names stay as written.
    struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&#65;&#66", "AB"},
        {"&#65 more; rest", "A rest"},
        {"&foo; & &am", "&foo; & &am"},
        {"&amp;lt;", "&lt;"},
        {"&#321;", "A"},  // low 8 bits
        {"a&#x41;b", "a"},  // no decimal digits: a zero byte ends the text
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        xml_unescape(buf);
        EXPECT_EQ(std::string(buf), c.out) << c.in;
        // The string form must agree with the buffer form. This comparison includes the length, so
        // a zero byte left inside the string would show here, where the buffer form hides it.
        std::string s = c.in;
        xml_unescape(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

}  // namespace
