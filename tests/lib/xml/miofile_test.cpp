// MIOFILE reading from text and streams, and writing to its three targets.
#include "miofile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mfile.h"

namespace {

// Covers MIOFILE as a reader over in-memory text or a FILE*, and as a printf sink. For text input
// read_pos marks the unread rest, which shows how far a call moved. The two sources differ on a
// last line without a newline: text yields null and stays put, a stream returns the line. Write
// tests attach targets with the init calls and show that printf uses one of them, in a fixed
// order, and returns -1 when there is none.
TEST(MiofileRead, TextGetcUngetcAndEnd) {
    const char text[] = "a\xff";
    MIOFILE mf;
    mf.init_buf_read(text);
    EXPECT_EQ(mf._getc(), 'a');
    EXPECT_EQ(mf._getc(), 0xff);  // bytes come back as 0..255
    EXPECT_EQ(mf._ungetc(0xff), 0xff);
    EXPECT_EQ(mf._getc(), 0xff);
    EXPECT_EQ(mf._getc(), -1);
    EXPECT_EQ(mf._getc(), -1);  // end does not advance
    // Pushing back the end marker must not move the position, or the next _getc would return 0xff
    // again.
    EXPECT_EQ(mf._ungetc(-1), -1);
    EXPECT_EQ(mf._getc(), -1);
    EXPECT_TRUE(mf.eof());
}

TEST(MiofileRead, NoSourceReadsAsEnd) {
    MIOFILE mf;
    char buf[8];
    EXPECT_EQ(mf._getc(), -1);
    EXPECT_EQ(mf.fgets(buf, sizeof(buf)), nullptr);
}

TEST(MiofileRead, TextFgetsLines) {
    struct {
        const char* text;
        int size;
        const char* line;  // null: no line returned
        const char* rest;
    } cases[] = {
        {"one\ntwo\n", 64, "one\n", "two\n"},
        {"last line without newline", 64, nullptr, "last line without newline"},
        {"abcdef\nnext", 4, "abc", "next"},  // cut, but moves past the newline
        {"\n", 64, "\n", ""},
        {"x\n", 1, "", ""},
    };
    for (const auto& c : cases) {
        MIOFILE mf;
        mf.init_buf_read(c.text);
        char buf[64];
        // With "abcdef\nnext" and size 4, three bytes and the terminator are stored, "def" and the
        // newline are dropped, and read_pos lands on "next".
        char* got = mf.fgets(buf, c.size);
        if (c.line) {
            ASSERT_EQ(got, buf) << c.text;
            EXPECT_STREQ(buf, c.line);
        } else {
            EXPECT_EQ(got, nullptr) << c.text;
        }
        EXPECT_STREQ(mf.read_pos, c.rest);
    }
}

TEST(MiofileRead, StreamSide) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("ab\ncd", f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    EXPECT_FALSE(mf.eof());
    EXPECT_EQ(mf._getc(), 'a');
    EXPECT_EQ(mf._ungetc('a'), 'a');
    char buf[16];
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "ab\n");
    ASSERT_NE(mf.fgets(buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "cd");
    EXPECT_EQ(mf._getc(), -1);
    EXPECT_TRUE(mf.eof());
    fclose(f);
}

// printf into a caller's buffer never writes past its size.
TEST(MiofileWrite, ShortBufferCutsOff) {
    struct {
        int size;
        const char* before;
        const char* add;
        const char* after;
    } cases[] = {
        {10, "123456", "abcdef", "123456abc"},
        {10, "", "abcdefghijkl", "abcdefghi"},
        {10, "123456789", "x", "123456789"},
        {1, "", "x", ""},
        {16, "ab", "cd", "abcd"},
    };
    for (const auto& c : cases) {
        char buf[32];
        memset(buf, '#', sizeof(buf));
        MIOFILE mf;
        mf.init_buf_write(buf, c.size);
        EXPECT_STREQ(buf, "");
        if (*c.before) mf.printf("%s", c.before);
        // Room left is size - 1 less what is there: in the first row 10 - 1 - 6 = 3, so only "abc"
        // is added.
        mf.printf("%s", c.add);
        EXPECT_STREQ(buf, c.after) << c.size << " " << c.add;
        for (int i = c.size; i < (int)sizeof(buf); i++) ASSERT_EQ(buf[i], '#') << "overrun at " << i;
    }
}

TEST(MiofileWrite, TargetsTriedInOrder) {
    MFILE m;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    char buf[16];
    MIOFILE mf;
    // All three targets are attached at once: the MFILE takes the text first, then the FILE*, and
    // the buffer stays empty through both calls.
    mf.init_buf_write(buf, sizeof(buf));
    mf.init_file(f);
    mf.init_mfile(&m);
    EXPECT_EQ(mf.printf("<x>%d</x>", 5), 8);
    EXPECT_STREQ(m.data_buf, "<x>5</x>");
    EXPECT_EQ(ftell(f), 0);
    EXPECT_STREQ(buf, "");

    mf.mfile_target = nullptr;
    mf.printf("s%d", 1);
    fflush(f);
    EXPECT_EQ(ftell(f), 2);
    EXPECT_STREQ(buf, "");
    fclose(f);

    MIOFILE none;
    EXPECT_EQ(none.printf("x"), -1);
}

}  // namespace
