// The message channels and the calls that create, map and attach the block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/client_fixture.h"
#include "app_ipc.h"
#include "error_numbers.h"

using namespace nubra_test;

namespace {

// Checks the one-slot message channels first in plain memory, then over a block shared through a
// mapped file or a System V segment. A channel is a flag byte followed by NUL-terminated text:
// sending fills it and sets the flag, receiving copies the text out and clears the flag, and a
// plain send is refused in between. The mapping tests go through create, attach, detach and
// destroy, and look at the file or segment directly to confirm size, mode and contents. Output
// pointers often start at a dummy non-null value, so a test can tell whether a call wrote to them.
class ChannelTest : public testing::Test {
protected:
    // Zero flag bytes mean empty channels, so each test starts with nothing waiting.
    void SetUp() override { memset(&block_, 0, sizeof(block_)); }
    CHANNEL_BLOCK block_;
    char out_[MSG_CHANNEL_TEXT_SIZE];
};

TEST_F(ChannelTest, FreshBlockHasEveryChannelEmpty) {
    // Walks the block as an array of eight channels from its first member, which relies on the
    // channels lying back to back.
    MSG_CHANNEL* channels = &block_.control_request;
    for (int i = 0; i < 8; i++) EXPECT_FALSE(channels[i].get_msg(out_)) << "channel " << i;
}

TEST_F(ChannelTest, SendThenReceiveEmptiesTheChannel) {
    EXPECT_TRUE(block_.heartbeat.send_msg("<heartbeat/>"));
    EXPECT_EQ(block_.heartbeat.buf[0], 1);
    // The refused send must leave the waiting text alone: the receive below still gets the first
    // message.
    EXPECT_FALSE(block_.heartbeat.send_msg("<second/>"));
    ASSERT_TRUE(block_.heartbeat.get_msg(out_));
    EXPECT_STREQ(out_, "<heartbeat/>");
    EXPECT_EQ(block_.heartbeat.buf[0], 0);
    EXPECT_FALSE(block_.heartbeat.get_msg(out_));
}

TEST_F(ChannelTest, LongTextIsCutTo1022Characters) {
    // 1100 characters exceed one channel: of its 1024 bytes one is the flag and one the closing
    // NUL, which leaves 1022. The send still reports success and the last 78 characters are
    // dropped.
    std::string text(1100, 'x');
    ASSERT_TRUE(block_.app_status.send_msg(text.c_str()));
    ASSERT_TRUE(block_.app_status.get_msg(out_));
    EXPECT_EQ(std::string(out_), text.substr(0, 1022));
    // The neighbouring channel is untouched.
    EXPECT_EQ(block_.trickle_up.buf[0], 0);
}

TEST_F(ChannelTest, AnyNonZeroFlagMeansFull) {
    // Sets the flag by hand to a value send_msg does not write, so both sides must test for
    // non-zero rather than for 1.
    block_.control_request.buf[0] = 2;
    strcpy(block_.control_request.buf + 1, "<quit/>");
    EXPECT_FALSE(block_.control_request.send_msg("<abort/>"));
    ASSERT_TRUE(block_.control_request.get_msg(out_));
    EXPECT_STREQ(out_, "<quit/>");
}

TEST_F(ChannelTest, OverwriteReplacesWaitingText) {
    ASSERT_TRUE(block_.app_status.send_msg("first"));
    // A plain send_msg would return false here, because "first" has not been received yet.
    block_.app_status.send_msg_overwrite("second");
    ASSERT_TRUE(block_.app_status.get_msg(out_));
    EXPECT_STREQ(out_, "second");
}

TEST_F(ChannelTest, UnterminatedTextInTheBlockIsCutOnReceipt) {
    // The fill also sets the flag byte, so the channel counts as full, and it leaves no NUL in the
    // buffer. The receiver has to stop by its own limit instead of reading on into memory after
    // the channel.
    memset(block_.trickle_down.buf, 'y', sizeof(block_.trickle_down.buf));
    ASSERT_TRUE(block_.trickle_down.get_msg(out_));
    EXPECT_EQ(strlen(out_), 1022u);
    EXPECT_EQ(block_.app_status.buf[0], 0);
}

TEST_F(ChannelTest, ResetEmptiesEveryChannel) {
    APP_CLIENT_SHM handle;
    handle.shm = &block_;
    block_.control_request.send_msg("<quit/>");
    block_.trickle_down.send_msg("<have_trickle_down/>");
    handle.reset_msgs();
    const char* bytes = reinterpret_cast<const char*>(&block_);
    // Looks at whole channels, not just flags: old text must be wiped too.
    for (size_t i = 0; i < sizeof(block_); i++) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST(ChannelLayout, FlagBytesSitAtMultiplesOf1024) {
    CHANNEL_BLOCK block;
    memset(&block, 0, sizeof(block));
    block.heartbeat.send_msg("h");
    block.app_status.send_msg("s");
    // The offsets are a contract between two processes that map the same block. Heartbeat is at
    // index 4 (4 * 1024 = 4096) and app_status at index 5 (5120); moving a member would make the
    // two sides use different channels.
    const char* bytes = reinterpret_cast<const char*>(&block);
    EXPECT_EQ(bytes[4096], 1);
    EXPECT_EQ(bytes[5120], 1);
    EXPECT_EQ(sizeof(CHANNEL_BLOCK), 8192u);
}

// ---- memory-mapped file ----

class MappedFileTest : public testing::Test {
protected:
    ScratchDir dir_;
    void* p_ = reinterpret_cast<void*>(0x1);
};

TEST_F(MappedFileTest, AttachRefusesMissingEmptyAndShortFiles) {
    struct Case {
        const char* name;
        int size;  // -1: no file
    } cases[] = {{"missing", -1}, {"empty", 0}, {"short", 100}};
    for (const Case& c : cases) {
        std::string path = dir_ / c.name;
        if (c.size >= 0) write_text_file(path, std::string(static_cast<size_t>(c.size), 'a'));
        // Set again on each round, since the previous refusal left the pointer null.
        p_ = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(attach_shmem_mmap(path.c_str(), &p_), ERR_SHMGET_FAILED) << c.name;
        EXPECT_EQ(p_, nullptr) << c.name;
    }
}

// A job or an archive member that put a link (or another kind of file) at
// the block's name would have the status text written where it points.
TEST_F(MappedFileTest, AttachAndCreateRefuseALinkOrNonRegularFileAtTheName) {
    std::string target = dir_ / "client_state.xml";
    // The target has the full block size, so the refusal below can only come from the link and not
    // from a short file.
    const std::string original(CHANNEL_BLOCK_SIZE, 'c');
    write_text_file(target, original);
    std::string link = dir_ / MMAPPED_FILE_NAME;
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(attach_shmem_mmap(link.c_str(), &p_), ERR_SHMGET_FAILED);
    EXPECT_EQ(p_, nullptr);
    EXPECT_EQ(create_shmem_mmap(link.c_str(), CHANNEL_BLOCK_SIZE, &p_), ERR_SHMGET_FAILED);
    EXPECT_EQ(p_, nullptr);
    EXPECT_EQ(read_text_file(target), original);
    // A FIFO is neither a link nor a regular file, so it exercises the file type check separately.
    std::string fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(attach_shmem_mmap(fifo.c_str(), &p_), ERR_SHMGET_FAILED);
    EXPECT_EQ(create_shmem_mmap(fifo.c_str(), CHANNEL_BLOCK_SIZE, &p_), ERR_SHMGET_FAILED);
}

TEST_F(MappedFileTest, CreateMakesOwnerOnlyFileOfZeros) {
    std::string path = dir_ / MMAPPED_FILE_NAME;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), CHANNEL_BLOCK_SIZE, &p_), 0);
    ASSERT_NE(p_, nullptr);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, CHANNEL_BLOCK_SIZE);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    std::string content = read_text_file(path);
    // The count constructor is needed: a literal made of zero bytes would compare as an empty
    // string.
    EXPECT_EQ(content, std::string(CHANNEL_BLOCK_SIZE, '\0'));
    EXPECT_EQ(detach_shmem_mmap(p_, CHANNEL_BLOCK_SIZE), 0);
    // Destroying a mapped block succeeds but leaves the file in place.
    EXPECT_EQ(destroy_shmem_mmap(0), 0);
    EXPECT_TRUE(file_exists(path));
}

TEST_F(MappedFileTest, CreateKeepsLongerFileAndRefusesSizeZero) {
    std::string path = dir_ / "long";
    // 10000 bytes is more than the 8192 of the block; creating must not truncate the file.
    write_text_file(path, std::string(10000, 'b'));
    ASSERT_EQ(create_shmem_mmap(path.c_str(), CHANNEL_BLOCK_SIZE, &p_), 0);
    detach_shmem_mmap(p_, CHANNEL_BLOCK_SIZE);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 10000);
    EXPECT_EQ(create_shmem_mmap((dir_ / "zero").c_str(), 0, &p_), ERR_SHMGET_FAILED);
    EXPECT_EQ(p_, nullptr);
}

TEST_F(MappedFileTest, OwnerAndApplicationMappingsShareMessages) {
    std::string path = dir_ / MMAPPED_FILE_NAME;
    void* owner = nullptr;
    void* app = nullptr;
    ASSERT_EQ(create_shmem_mmap(path.c_str(), CHANNEL_BLOCK_SIZE, &owner), 0);
    // A second, separate mapping of the same file in this process stands for the application's
    // side.
    ASSERT_EQ(attach_shmem_mmap(path.c_str(), &app), 0);
    char out[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(static_cast<CHANNEL_BLOCK*>(owner)->control_request.send_msg("<suspend/>"));
    ASSERT_TRUE(static_cast<CHANNEL_BLOCK*>(app)->control_request.get_msg(out));
    EXPECT_STREQ(out, "<suspend/>");
    // The receive through one mapping clears the flag seen through the other.
    EXPECT_FALSE(static_cast<CHANNEL_BLOCK*>(owner)->control_request.has_msg());
    detach_shmem_mmap(owner, CHANNEL_BLOCK_SIZE);
    detach_shmem_mmap(app, CHANNEL_BLOCK_SIZE);
}

// ---- System V segment ----

TEST(SysvSegment, CreateAttachInfoDestroy) {
    int key = unused_shm_key();
    void* owner = nullptr;
    void* app = nullptr;
    ASSERT_EQ(create_shmem(key, CHANNEL_BLOCK_SIZE, 0, &owner), 0);
    ASSERT_EQ(attach_shmem(key, &app), 0);

    // Size 0 without IPC_CREAT only looks up an existing segment.
    int id = shmget(key, 0, 0);
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0660u);
    EXPECT_EQ(ds.shm_segsz, static_cast<size_t>(CHANNEL_BLOCK_SIZE));

    char out[MSG_CHANNEL_TEXT_SIZE];
    ASSERT_TRUE(static_cast<CHANNEL_BLOCK*>(owner)->heartbeat.send_msg("<heartbeat/>"));
    ASSERT_TRUE(static_cast<CHANNEL_BLOCK*>(app)->heartbeat.get_msg(out));
    EXPECT_STREQ(out, "<heartbeat/>");

    ScratchDir dir;
    std::string err;
    {
        StderrCapture capture(dir / "err");
        EXPECT_EQ(print_shmem_info(key), 0);
        err = capture.text();
    }
    char expected[128];
    // The count of 2 is the owner and app attachments, both held by this process.
    snprintf(expected, sizeof(expected), "shmem key: %x\t\tid: %d, size: 8192, nattach: 2\n", key, id);
    EXPECT_EQ(err, expected);

    // Both attachments go first, because a System V segment marked for removal lives on until its
    // last detach.
    EXPECT_EQ(detach_shmem(app), 0);
    EXPECT_EQ(detach_shmem(owner), 0);
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_LT(shmget(key, 0, 0), 0);
}

TEST(SysvSegment, MissingSegment) {
    int key = unused_shm_key();
    void* p = reinterpret_cast<void*>(0x1);
    ScratchDir dir;
    StderrCapture capture(dir / "err");
    EXPECT_EQ(attach_shmem(key, &p), ERR_SHMGET_FAILED);
    // Destroying a segment that does not exist counts as success.
    EXPECT_EQ(destroy_shmem(key), 0);
    EXPECT_EQ(print_shmem_info(key), ERR_SHMGET_FAILED);
    EXPECT_NE(capture.text().find("shmget in attach_shmem"), std::string::npos);
}

// The channels reach 8192 bytes into the block: a shorter segment is
// refused instead of attached.
TEST(SysvSegment, SegmentSmallerThanTheBlockIsRefused) {
    // The last size, 8191, is one byte short. The system records the requested size, not the
    // page-rounded one, so it can still be told from 8192.
    for (size_t size : {(size_t)100, (size_t)4096, sizeof(CHANNEL_BLOCK) - 1}) {
        int key = unused_shm_key();
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(id, 0) << size;
        void* p = reinterpret_cast<void*>(0x1);
        ScratchDir dir;
        std::string err;
        {
            StderrCapture capture(dir / "err");
            EXPECT_EQ(attach_shmem(key, &p), ERR_SHMGET_FAILED) << size;
            err = capture.text();
        }
        // Here the pointer stays as it was, unlike attach_shmem_mmap, which sets it to null on
        // refusal.
        EXPECT_EQ(p, reinterpret_cast<void*>(0x1)) << size;
        EXPECT_NE(err.find("smaller than the block"), std::string::npos) << err;
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        // A refused segment must not stay attached.
        EXPECT_EQ(ds.shm_nattch, 0u) << size;
        // System V segments outlive the process, so the test removes its own.
        shmctl(id, IPC_RMID, nullptr);
    }
}

TEST(SysvSegment, GroupIsSetWhenGiven) {
    int key = unused_shm_key();
    void* p = nullptr;
    gid_t gid = getegid();
    ASSERT_EQ(create_shmem(key, CHANNEL_BLOCK_SIZE, gid, &p), 0);
    struct shmid_ds ds;
    // Looks the segment up again by key, so the group is read from the system's record.
    ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.gid, gid);
    detach_shmem(p);
    destroy_shmem(key);
}

}  // namespace
