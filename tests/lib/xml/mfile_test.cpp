// MFILE: collected text reaches the file only through flush/close.
#include "mfile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "common_test_support.h"
#include "error_numbers.h"

namespace {

// Checks that text collected through printf, puts, _putchar and write stays in memory until flush
// or close passes it to the open stream. The fixture gives each file-based test its own scratch
// directory, and those tests compare the bytes on disk with data_buf, data_len and tell() before
// and after that hand-over. A full device and a FIFO take the place of ordinary files to make
// single steps of flush fail. Tests outside the fixture never call open, since collecting text
// needs no stream.
class MfileTest : public ::testing::Test {
protected:
    test_support::TempDir scratch_{"/tmp"};
    // Built from scratch_, so it must stay declared after it: members are initialised in
    // declaration order.
    const std::string dir = scratch_.path();
    void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
    std::string path(const char* name) const { return dir + "/" + name; }
    static std::string contents(const std::string& p) { return test_support::read_file(p); }
};

TEST_F(MfileTest, ThreePrintfsThenCloseWriteOneFileInOrder) {
    MFILE m;
    ASSERT_EQ(m.open(path("out.xml").c_str(), "w"), 0);
    EXPECT_EQ(m.printf("<a>%d</a>\n", 1), 9);
    m.printf("<b>%s</b>\n", "two");
    m.printf("%.1f\n", 3.5);
    EXPECT_EQ(contents(path("out.xml")), "");  // nothing written before close
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(contents(path("out.xml")), "<a>1</a>\n<b>two</b>\n3.5\n");
    EXPECT_EQ(m.data_buf, nullptr);
}

TEST_F(MfileTest, DestroyWithoutCloseLeavesFileEmpty) {
    {
        // The inner block destroys m before stat looks at the file, so a destructor that wrote the
        // text would show up as a nonzero size.
        MFILE m;
        ASSERT_EQ(m.open(path("lost").c_str(), "w"), 0);
        m.printf("never written");
    }
    struct stat sb;
    ASSERT_EQ(stat(path("lost").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0);
}

TEST_F(MfileTest, FlushWritesAndEmptiesTellCountsFlushedOnly) {
    MFILE m;
    EXPECT_EQ(m.tell(), -1);
    ASSERT_EQ(m.open(path("f").c_str(), "w"), 0);
    m.puts("abc");
    m._putchar('d');
    m.write("efgh", 2, 2);
    // 3 bytes from puts, 1 from _putchar and 2 * 2 from write make 8, all still unflushed, which
    // is why tell() stays at 0.
    EXPECT_EQ(m.data_len, 8);
    EXPECT_EQ(m.tell(), 0);
    EXPECT_EQ(m.flush(), 0);
    EXPECT_EQ(m.data_len, 0);
    EXPECT_EQ(m.tell(), 8);
    EXPECT_EQ(contents(path("f")), "abcdefgh");
    m.puts("i");
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(contents(path("f")), "abcdefghi");
}

TEST_F(MfileTest, OpenFailure) {
    MFILE m;
    EXPECT_EQ(m.open(path("no/such/dir/x").c_str(), "w"), ERR_FOPEN_FAILED);
    EXPECT_EQ(m.open(path("missing").c_str(), "r"), ERR_FOPEN_FAILED);
}

TEST_F(MfileTest, FlushWithoutStreamKeepsText) {
    MFILE m;
    m.puts("kept");
    EXPECT_EQ(m.flush(), ERR_UNEXPECTED_NULL_POINTER);
    EXPECT_STREQ(m.data_buf, "kept");
    EXPECT_EQ(m.close(), 0);
}

TEST_F(MfileTest, FailedWriteAtCloseIsReported) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    MFILE m;
    ASSERT_EQ(m.open("/dev/full", "w"), 0);
    m.puts(std::string(10000, 'x').c_str());
    EXPECT_NE(m.close(), 0);
}

// Each step of flush reports its own failure, and the collected text is
// gone afterwards whatever the outcome: a small write to a full device fails
// only when the stream is flushed, a large one already in the write, and a
// pipe takes the data but cannot be forced to stable storage.
TEST_F(MfileTest, FlushReportsTheStepThatFailed) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until it has a reader, so the read end is opened first,
    // and O_NONBLOCK keeps that open itself from waiting for a writer.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    struct {
        const char* target;
        size_t size;
        int result;
    } cases[] = {
        {"/dev/full", 10, ERR_FFLUSH_FAILED},
        {"/dev/full", 100000, ERR_FWRITE_FAILED},
        {fifo.c_str(), 10, ERR_FSYNC_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + std::to_string(c.size));
        MFILE m;
        ASSERT_EQ(m.open(c.target, "w"), 0);
        m.puts(std::string(c.size, 'x').c_str());
        EXPECT_EQ(m.flush(), c.result);
        EXPECT_EQ(m.data_len, 0);
        m.close();
    }
    char drained[64];
    EXPECT_EQ(read(reader, drained, sizeof(drained)), 10);
    close(reader);
}

TEST(Mfile, TooLongFormatAppendsNothing) {
    MFILE m;
    m.puts("start");
    std::string big(MFILE_FORMAT_BUFSIZE, 'z');
    testing::internal::CaptureStderr();
    // 100000 characters need one more byte for the terminator, so this length is refused as a
    // whole, while the 99999 of big.substr(1) below just fit.
    EXPECT_EQ(m.printf("%s", big.c_str()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "ERROR: buffer too small in MFILE::vprintf()\nERROR: format: %s\nERROR: k=100000, BUFSIZE=100000\n");
    EXPECT_STREQ(m.data_buf, "start");
    EXPECT_EQ(m.printf("%s", big.substr(1).c_str()), MFILE_FORMAT_BUFSIZE - 1);
    EXPECT_EQ(m.data_len, 5 + MFILE_FORMAT_BUFSIZE - 1);
}

TEST(Mfile, PrintfStopsAtEmbeddedNul) {
    MFILE m;
    // The return value counts all 5 formatted characters, but only the 2 before the zero byte are
    // appended, so the next puts joins on right after "ab".
    EXPECT_EQ(m.printf("ab%cde", 0), 5);
    EXPECT_EQ(m.data_len, 2);
    m.puts("x");
    EXPECT_STREQ(m.data_buf, "abx");
}

TEST(Mfile, GetBufHandsOverAndAppendAfterwardReallocates) {
    MFILE m;
    m.puts("hello");
    char* buf;
    int len;
    m.get_buf(buf, len);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(len, 5);
    EXPECT_EQ(m.data_buf, nullptr);
    EXPECT_EQ(m.data_len, 0);
    // get_buf passes ownership to the caller, who releases the block with free; m starts again
    // from a null buffer.
    free(buf);
    m.printf("%d", 7);
    EXPECT_STREQ(m.data_buf, "7");
}

}  // namespace
