// String- and line-oriented XML helpers.
#include "xml_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"

namespace {

// A temporary stream holding text, positioned at its start.
FILE* stream_of(const std::string& text) {
    FILE* f = tmpfile();
    if (f) {
        fwrite(text.data(), 1, text.size(), f);
        rewind(f);
    }
    return f;
}

// Reads from the current position to the end, so a test can prove how far a helper consumed the
// stream; nothing is left for a later read. c is an int because a char could not tell EOF from a
// 0xff byte.
std::string rest_of(FILE* f) {
    std::string s;
    int c;
    while ((c = fgetc(f)) != EOF) s += (char)c;
    return s;
}

TEST(ParseStrText, Table) {
    struct {
        const char* text;
        int len;
        bool ok;
        const char* out;
    } cases[] = {
        {"<soft_link>  ../../projects/x/in.dat  </soft_link>", 256, true, "../../projects/x/in.dat"},
        {"<soft_link>a &amp; b</soft_link>", 256, true, "a & b"},
        {"<soft_link>abcdef</soft_link>", 4, true, "abc"},
        {"<soft_link> abcdef</soft_link>", 4, true, "ab"},  // cut before stripping
        // decoded after stripping: an escaped blank at either end stays
        {"<soft_link>&#32;x</soft_link>", 256, true, " x"},
        {"<soft_link>x&#32;</soft_link>", 256, true, "x "},
        {"<soft_link>  &#9;x  </soft_link>", 256, true, "\tx"},
        {"<soft_link>no end", 256, false, "old"},
        {"<other>x</other>", 256, false, "old"},
        {"<soft_link", 256, false, "old"},
        {"x<soft_link><b>", 256, true, ""},
        {"<soft_link>v</soft_link>", 1, true, ""},
    };
    // The tag need not open the text, and the value runs to the next '<', whatever tag that
    // starts: "<soft_link><b>" is an empty value and a success. A len of 1 leaves room for the
    // terminator only, and a value that doesn't fit is cut, not refused.
    for (const auto& c : cases) {
        char out[256] = "old";
        EXPECT_EQ(parse_str(c.text, "<soft_link>", out, c.len), c.ok) << c.text;
        EXPECT_STREQ(out, c.out) << c.text;
    }
    char out[4] = "old";
    // With len 0 there isn't even room for a terminator, so the call fails and out is untouched.
    EXPECT_FALSE(parse_str("<a>x</a>", "<a>", out, 0));
    EXPECT_STREQ(out, "old");
}

TEST(ParseStrText, StringFormCutTo1023) {
    std::string s = "old";
    EXPECT_TRUE(parse_str(("<p>" + std::string(2000, 'p') + "</p>").c_str(), "<p>", s));
    EXPECT_EQ(s, std::string(1023, 'p'));
    EXPECT_FALSE(parse_str("<q>x</q>", "<p>", s));
    EXPECT_EQ(s, std::string(1023, 'p'));
}

TEST(ParseBoolText, Table) {
    struct {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"<suspend_network/>", true, true},
        {"<suspend_network />", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network>1</suspend_network>", true, true},
        {"<suspend_network>0x10 trailing", true, true},
        {"<suspend_network>99999999999999999999999</suspend_network>", false, false},
        {"<quit/>", false, false},
        {"suspend_network without a tag", false, false},
    };
    // The name comes without brackets, unlike the tag given to parse_str, but the text must hold
    // it behind a '<'. The number needs no end tag after it, and one too large for the conversion
    // is refused.
    for (const auto& c : cases) {
        // Both starting values are tried: with only one, a stored false or true could pass for an
        // untouched flag.
        for (bool initial : {false, true}) {
            bool b = initial;
            EXPECT_EQ(parse_bool(c.text, "suspend_network", b), c.ok) << c.text;
            EXPECT_EQ(b, c.ok ? c.value : initial) << c.text;
        }
    }
}

TEST(ParseAttr, Table) {
    struct {
        const char* text;
        const char* attr;
        int len;
        const char* out;
    } cases[] = {
        {"<venue name=\"home\">", "name", 64, "home"},
        {"<x username=\"bob\">", "name", 64, "bob"},  // substring search
        {"<x name=\"abcdef\">", "name", 4, "abc"},
        {"<x name=unquoted>", "name", 64, ""},
        {"<x name=\"open>", "name", 64, ""},
        {"<x other=\"v\">", "name", 64, ""},
    };
    for (const auto& c : cases) {
        char out[64] = "stale";
        // The stale content has to go even when nothing is found: a missing, unquoted or unclosed
        // value shows as an empty out.
        parse_attr(c.text, c.attr, out, c.len);
        EXPECT_STREQ(out, c.out) << c.text;
    }
}

TEST(XmlEscape, Table) {
    // Output stops as soon as more than len - 8 bytes are out. For len 12 the limit is 4, and the
    // first 5-byte entity passes it; for len 13 it is 5, so a second one still follows. With len 7
    // the limit is negative and nothing is written. Tab, newline and return become references,
    // while the other control bytes in the table are dropped.
    struct {
        const char* in;
        int len;
        const char* out;
    } cases[] = {
        {"a<b & c>d", 256, "a&lt;b &amp; c>d"},
        {"\t", 256, "&#9;"},
        {"\n\r", 256, "&#10;&#13;"},
        {"\xe9", 256, "&#233;"},
        {"\x01x\x1f", 256, "x"},
        {"\"quotes' >", 256, "\"quotes' >"},
        {"abcdefghijkl", 10, "abc"},  // stops once more than len-8 bytes are out
        {"&&&&", 12, "&amp;"},
        {"&&&&", 13, "&amp;&amp;"},
        {"abc", 7, ""},
    };
    for (const auto& c : cases) {
        char out[256];
        memset(out, '#', sizeof(out));
        xml_escape(c.in, out, c.len);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_LT(strlen(out), (size_t)c.len);
    }
}

TEST(XmlEscape, NeverExceedsLenForAnyInput) {
    // Each 0xff becomes "&#255;", at 6 bytes longer than the named entities. Starting one at len -
    // 8 ends at len - 2, which leaves room for the terminator.
    std::string worst(100, '\xff');
    for (int len = 1; len < 40; len++) {
        char out[64];
        memset(out, '#', sizeof(out));
        xml_escape(worst.c_str(), out, len);
        EXPECT_LT(strlen(out), (size_t)len);
        for (int i = len; i < (int)sizeof(out); i++) ASSERT_EQ(out[i], '#') << len;
    }
}

TEST(NonAsciiEscape, OnlyHighBytes) {
    char out[64];
    non_ascii_escape("a<&\t\xe9", out, sizeof(out));
    EXPECT_STREQ(out, "a<&\t&#233;");
}

TEST(DupElement, Table) {
    struct {
        const char* input;
        int result;
        const char* out;
        const char* rest;
    } cases[] = {
        {"  <a>1</a>\n  <b/>\n  </project_preferences>\n<next/>\n", 0,
         "<project_preferences>\n  <a>1</a>\n  <b/>\n</project_preferences>\n", "<next/>\n"},
        {"\n</project_preferences> trailing dropped\nafter", 0, "<project_preferences>\n\n</project_preferences>\n",
         "after"},
        {"<a>1</a>\nno end\n", ERR_UNEXPECTED_XML_TAG, nullptr, ""},
    };
    // The input starts after the start tag, which dup_element writes itself. The end tag closes
    // the element wherever it stands in a line: blanks before it and text after it on that line
    // are dropped, and reading goes on at the next line.
    for (const auto& c : cases) {
        FILE* f = stream_of(c.input);
        ASSERT_NE(f, nullptr);
        char* out = nullptr;
        EXPECT_EQ(dup_element(f, "project_preferences", &out), c.result) << c.input;
        if (c.out) {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out, c.out);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        EXPECT_EQ(rest_of(f), c.rest);
        free(out);
        fclose(f);
    }
}

// Lines longer than any fixed piece: the end tag is found wherever it falls
// (across a piece's end too) and the lines before it are kept whole.
TEST(DupElement, LongLinesAndAnEndTagAfterLongText) {
    const std::string END = "</project_preferences>";
    // In the first row the 22-byte end tag spans bytes 240 to 261, so it would be split between
    // two 256-byte pieces. The x's are dropped because they share a line with it; the long lines
    // before the tag in the other rows are kept.
    struct {
        std::string input;
        std::string out;
    } cases[] = {
        {std::string(240, 'x') + END + "\n<next/>\n", "<project_preferences>\n" + END + "\n"},
        {std::string(250, 'y') + "\n" + END + "\n<next/>\n",
         "<project_preferences>\n" + std::string(250, 'y') + "\n" + END + "\n"},
        {std::string(300, 'z') + "\n" + std::string(5000, 'w') + "\n  " + END + "\n<next/>\n",
         "<project_preferences>\n" + std::string(300, 'z') + "\n" + std::string(5000, 'w') + "\n" + END + "\n"},
    };
    for (const auto& c : cases) {
        FILE* f = stream_of(c.input.c_str());
        ASSERT_NE(f, nullptr);
        char* out = nullptr;
        EXPECT_EQ(dup_element(f, "project_preferences", &out), 0) << c.input.size();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out), c.out);
        EXPECT_EQ(rest_of(f), "<next/>\n");
        free(out);
        fclose(f);
    }
}

TEST(DupElementContents, LinesBeforeEndTag) {
    FILE* f = stream_of("l1\nl2\n</x> end\nl4\n");
    ASSERT_NE(f, nullptr);
    char* out = nullptr;
    EXPECT_EQ(dup_element_contents(f, "</x>", &out), 0);
    EXPECT_STREQ(out, "l1\nl2\n");
    free(out);
    out = nullptr;
    // The first call took the whole end-tag line, so only "l4" is left and no end tag is found.
    EXPECT_EQ(dup_element_contents(f, "</x>", &out), ERR_UNEXPECTED_XML_TAG);
    EXPECT_EQ(out, nullptr);
    fclose(f);
}

TEST(Strcatdup, AppendsAndStartsFromNull) {
    char* p = nullptr;
    EXPECT_EQ(strcatdup(p, "ab"), 0);
    EXPECT_EQ(strcatdup(p, "cd"), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);
}

TEST(CopyElementContents, FileBuffer) {
    struct {
        const char* input;
        int len;
        int result;
        const char* out;
    } cases[] = {
        {"a\nb\n</e>\nc\n", 64, 0, "a\nb\n"},
        {"a\nbbbbbbbbbb\nc\n</e>\n", 8, ERR_UNEXPECTED_XML_TAG, "a\nc\n"},  // long line skipped
        {"a\nb\n", 64, ERR_UNEXPECTED_XML_TAG, "a\nb\n"},
    };
    // With len 8 the ten b's and their newline do not fit, so that line is left out and copying
    // goes on with "c". The gap turns the result into an error although the end tag is there.
    for (const auto& c : cases) {
        FILE* f = stream_of(c.input);
        ASSERT_NE(f, nullptr);
        char out[64];
        EXPECT_EQ(copy_element_contents(f, "</e>", out, c.len), c.result) << c.input;
        EXPECT_STREQ(out, c.out) << c.input;
        fclose(f);
    }
}

TEST(CopyElementContents, FileStringStopsRightAtEndTag) {
    // This form works by bytes, not lines: text on the end tag's own line is kept, and the newline
    // after the tag stays in the stream. The '<' of <y> begins like the end tag but must remain
    // part of the value.
    FILE* f = stream_of("x<y>z</e>\nafter");
    ASSERT_NE(f, nullptr);
    std::string out;
    EXPECT_EQ(copy_element_contents(f, "</e>", out), 0);
    EXPECT_EQ(out, "x<y>z");
    EXPECT_EQ(rest_of(f), "\nafter");
    fclose(f);

    f = stream_of("v</e>");  // end tag as the last bytes of the file
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(copy_element_contents(f, "</e>", out), 0);
    EXPECT_EQ(out, "v");
    fclose(f);

    f = stream_of("no end tag");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(copy_element_contents(f, "</e>", out), ERR_UNEXPECTED_XML_TAG);
    fclose(f);
}

TEST(CopyElementContents, MiofileBufferStopsWhenLineDoesNotFit) {
    struct {
        const char* input;
        int len;
        int result;
    } cases[] = {
        {"ab\ncd\n</e>\n", 64, 0},
        {"ab\ncd\n</e>\n", 7, 0},                     // exactly fills the buffer
        {"abcd\n</e>\n", 5, ERR_UNEXPECTED_XML_TAG},   // line of len-1 bytes
        {"ab\ncd\n</e>\n", 6, ERR_UNEXPECTED_XML_TAG}, // second line exceeds room left
        {"ab\n", 64, ERR_UNEXPECTED_XML_TAG},
    };
    // The two lines take 6 bytes plus the terminator, so len 7 is enough and 6 is not. "abcd" with
    // its newline is 5 bytes, one more than len 5 can hold. Unlike the FILE* buffer form, a line
    // that doesn't fit ends the copy.
    for (const auto& c : cases) {
        MIOFILE in;
        in.init_buf_read(c.input);
        char out[64];
        EXPECT_EQ(copy_element_contents(in, "</e>", out, c.len), c.result) << c.input << " " << c.len;
        EXPECT_LT(strlen(out), (size_t)c.len);
    }
}

TEST(CopyElementContents, MiofileStringReportsMissingEnd) {
    MIOFILE in;
    in.init_buf_read("a\nb\n</e>\n");
    std::string out;
    EXPECT_EQ(copy_element_contents(in, "</e>", out), 0);
    EXPECT_EQ(out, "a\nb\n");
    MIOFILE none;
    none.init_buf_read("a\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_element_contents(none, "</e>", out), ERR_UNEXPECTED_XML_TAG);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "copy_element_contents(): no end tag\n");
}

TEST(SkipUnrecognized, Table) {
    struct {
        const char* line;
        const char* input;
        int result;
        const char* rest;
    } cases[] = {
        {"no tag here", "x\n", ERR_UNEXPECTED_XML_TAG, "x\n"},
        {"<a>1</a>", "x\n", 0, "x\n"},
        {"<a/>", "x\n", 0, "x\n"},
        {"<a", "x\n", ERR_UNEXPECTED_XML_TAG, "x\n"},
        {"<a>", "1\n</a>\nnext\n", 0, "next\n"},
        {"<a x=\"1\">", "</a>\n</a x=\"1\">\nnext\n", 0, "next\n"},  // attributes are part of the end tag
        {"<a>", "1\n", ERR_UNEXPECTED_XML_TAG, ""},
    };
    // A line that closes its own element needs no input, so in is left alone. Otherwise lines are
    // read until one holds the end tag built from everything between the brackets, so </a> doesn't
    // close <a x="1">.
    for (const auto& c : cases) {
        char line[64];
        strcpy(line, c.line);
        MIOFILE in;
        in.init_buf_read(c.input);
        EXPECT_EQ(skip_unrecognized(line, in), c.result) << c.line;
        EXPECT_STREQ(in.read_pos, c.rest) << c.line;
    }
}

TEST(CopyStream, CopiesAllBlocks) {
    std::string data(5000, 'x');
    data += "tail";
    FILE* in = stream_of(data);
    FILE* out = tmpfile();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(copy_stream(in, out), 0);
    rewind(out);
    EXPECT_EQ(rest_of(out), data);
    fclose(in);
    fclose(out);
}

// The in-place functions must never write past the buffer they are given.
struct SpliceBuf {
    char buf[48];
    int size;
    // text and its terminator must fit in sz, or the copy itself overwrites the guard.
    SpliceBuf(const char* text, int sz) : size(sz) {
        memset(buf, '#', sizeof(buf));
        strcpy(buf, text);
    }
    bool guard_intact() const {
        for (int i = size; i < (int)sizeof(buf); i++) {
            if (buf[i] != '#') return false;
        }
        return true;
    }
};

TEST(ReplaceElementContents, Table) {
    // "<a>yy</a>tail" takes 13 bytes and the terminator, so 14 is enough and 13 overflows. A
    // refused call must leave the text as it was, so the size has to be checked before bytes move.
    struct {
        const char* text;
        int size;
        const char* replacement;
        int result;
        const char* after;
    } cases[] = {
        {"<p><a>old</a><b/></p>", 40, "new value", 0, "<p><a>new value</a><b/></p>"},
        {"<a></a>", 40, "x", 0, "<a>x</a>"},
        {"<a>long old value</a>", 40, "", 0, "<a></a>"},
        {"<a>x</a>tail", 14, "yy", 0, "<a>yy</a>tail"},  // exactly fits
        {"<a>x</a>tail", 13, "yy", ERR_BUFFER_OVERFLOW, "<a>x</a>tail"},
        {"<b>x</b>", 40, "y", ERR_NOT_FOUND, "<b>x</b>"},
        {"<a>x", 40, "y", ERR_NOT_FOUND, "<a>x"},
    };
    for (const auto& c : cases) {
        SpliceBuf b(c.text, c.size);
        EXPECT_EQ(replace_element_contents(b.buf, "<a>", "</a>", c.replacement, c.size), c.result) << c.text;
        EXPECT_STREQ(b.buf, c.after) << c.text;
        EXPECT_TRUE(b.guard_intact()) << c.text;
    }
}

TEST(ReplaceElementContents, KeepsLongTail) {
    std::string tail(6000, 't');
    std::string text = "<a>x</a>" + tail;
    // Ten spare zero bytes give room to grow: "yyyy" for "x" needs 3 of them, and the long tail
    // has to move up by 3 without being cut.
    std::string buf = text + std::string(10, '\0');
    ASSERT_EQ(replace_element_contents(&buf[0], "<a>", "</a>", "yyyy", (int)buf.size()), 0);
    EXPECT_EQ(std::string(buf.c_str()), "<a>yyyy</a>" + tail);
}

TEST(StrReplace, Table) {
    // Only the first match is replaced. "aBBBc" and its terminator take 6 bytes, so size 5 is
    // refused with false, the same answer as for no match.
    struct {
        const char* text;
        int size;
        const char* old;
        const char* replacement;
        bool ok;
        const char* after;
    } cases[] = {
        {"one two two", 40, "two", "2", true, "one 2 two"},
        {"abc", 40, "b", "BBB", true, "aBBBc"},
        {"abc", 6, "b", "BBB", true, "aBBBc"},
        {"abc", 5, "b", "BBB", false, "abc"},
        {"abc", 40, "z", "y", false, "abc"},
    };
    for (const auto& c : cases) {
        SpliceBuf b(c.text, c.size);
        EXPECT_EQ(str_replace(b.buf, c.old, c.replacement, c.size), c.ok) << c.text;
        EXPECT_STREQ(b.buf, c.after) << c.text;
        EXPECT_TRUE(b.guard_intact()) << c.text;
    }
}

TEST(RemoveElement, Table) {
    // Only the first element goes, tags included. The text can only shrink, so no buffer size is
    // passed, and without a complete element it stays as it was.
    struct {
        const char* text;
        bool ok;
        const char* after;
    } cases[] = {
        {"<p><v>1</v><w/></p>", true, "<p><w/></p>"},
        {"<v>a</v><v>b</v>", true, "<v>b</v>"},
        {"<p><v>1</p>", false, "<p><v>1</p>"},
        {"</v><p>", false, "</v><p>"},
    };
    for (const auto& c : cases) {
        char buf[64];
        strcpy(buf, c.text);
        EXPECT_EQ(remove_element(buf, "<v>", "</v>"), c.ok) << c.text;
        EXPECT_STREQ(buf, c.after) << c.text;
    }
}

TEST(ExtractVenue, Table) {
    const char* prefs =
        "<a>1</a>\n<venue name=\"home\">\n<a>2</a>\n</venue>\n<b>3</b>\n<venue name=\"work\"><a>4</a></venue>\n<c/>";
    // A venue that is found gives only its contents. An unknown one gives the text outside the
    // venue elements, so the newlines around them stay. An unclosed venue runs to the end: skipped
    // if another was asked for, returned if it is the one.
    struct {
        const char* in;
        const char* venue;
        int len;
        const char* out;
    } cases[] = {
        {prefs, "home", 256, "\n<a>2</a>\n"},
        {prefs, "work", 256, "<a>4</a>"},
        {prefs, "school", 256, "<a>1</a>\n\n<b>3</b>\n\n<c/>"},
        {prefs, "school", 12, "<a>1</a>\n\n<"},  // cut to len-1, never past
        {prefs, "home", 5, "\n<a>"},
        {"x<venue name=\"y\">unclosed", "z", 256, "x"},
        {"<venue name=\"h\">no end", "h", 256, "no end"},
    };
    for (const auto& c : cases) {
        char out[300];
        memset(out, '#', sizeof(out));
        extract_venue(c.in, c.venue, out, c.len);
        EXPECT_STREQ(out, c.out) << c.venue << " " << c.len;
        for (int i = c.len; i < (int)sizeof(out); i++) ASSERT_EQ(out[i], '#') << "overrun at " << i;
    }
}

TEST(Sgets, LinesOfText) {
    char text[] = "first\nsecond line\nlast";
    char* in = text;
    char out[8];
    ASSERT_NE(sgets(out, sizeof(out), in), nullptr);
    EXPECT_STREQ(out, "first");
    ASSERT_NE(sgets(out, sizeof(out), in), nullptr);
    EXPECT_STREQ(out, "second ");  // cut to len-1
    // The cut "second line" was still consumed to its newline, so "last" is next. It has no
    // newline, so sgets returns null and leaves in on it.
    EXPECT_EQ(sgets(out, sizeof(out), in), nullptr);
    EXPECT_STREQ(in, "last");
}

}  // namespace
