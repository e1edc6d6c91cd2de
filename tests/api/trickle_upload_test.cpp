// Trickle-up and trickle-down files and upload requests, with the notices
// and answers on the message block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "api/client_fixture.h"
#include "error_numbers.h"

using namespace nubra_test;
using namespace nubra_runtime;

namespace {

// Checks the exchange of files between a job and the client, where the data lies in the slot
// directory and the message block carries just short notices. A call for a trickle or an upload
// writes a file at once and leaves a notice pending, which the timer sends at the next whole
// second when the channel is free. In the other direction the client writes a file and then a
// notice, and a tick must read that notice before the job can see the answer. Tests run ticks by
// hand, so both halves can be observed separately.
class TrickleTest : public AttachedRuntimeTest {
protected:
    // Runs before each test, so the tick count starts afresh and the tenth tick is the first whole
    // second.
    void SetUp() override { start_runtime(); }

    char out_[MSG_CHANNEL_TEXT_SIZE];
};

TEST_P(TrickleTest, TrickleUpFileAndNotice) {
    ASSERT_EQ(nubra_send_trickle_up("cpu_time", ""), 0);
    EXPECT_EQ(read_text_file(slot_.path("trickle_up.xml")), "<variety>cpu_time</variety>\n");
    // The file is already there, but its notice belongs to the once-a-second step: nothing is sent
    // up to tick 9, and tick 10 sends it.
    run_ticks(9);
    EXPECT_FALSE(client_->trickle_up.has_msg());
    timer_tick();
    ASSERT_TRUE(client_->trickle_up.get_msg(out_));
    EXPECT_STREQ(out_, "<have_new_trickle_up/>\n");
    run_to_next_second();
    EXPECT_FALSE(client_->trickle_up.has_msg());  // announced once

    // A second trickle replaces the file, so the earlier content is gone. The text follows the
    // variety line unchanged.
    ASSERT_EQ(nubra_send_trickle_up("cpu_time", "<cpu_time>12</cpu_time>\n"), 0);
    EXPECT_EQ(read_text_file(slot_.path("trickle_up.xml")),
              "<variety>cpu_time</variety>\n<cpu_time>12</cpu_time>\n");
}

// A full channel must not lose the notice or overwrite the unread message. The notice stays
// pending and goes out at the next whole second after the client has read.
TEST_P(TrickleTest, NoticeWaitsWhileTheChannelIsFull) {
    ASSERT_TRUE(client_->trickle_up.send_msg("unread"));
    ASSERT_EQ(nubra_send_trickle_up("x", "y"), 0);
    run_to_next_second();
    ASSERT_TRUE(client_->trickle_up.get_msg(out_));
    EXPECT_STREQ(out_, "unread");
    run_to_next_second();
    ASSERT_TRUE(client_->trickle_up.get_msg(out_));
    EXPECT_STREQ(out_, "<have_new_trickle_up/>\n");
}

TEST_P(TrickleTest, TrickleUpAndUploadRequestInOneMessage) {
    ASSERT_EQ(nubra_send_trickle_up("cpu_time", ""), 0);
    // The request is an empty file; its name, nubra_ufr_ plus the file's name, says what to
    // upload.
    ASSERT_EQ(nubra_upload_file("result.dat"), 0);
    EXPECT_TRUE(file_exists(slot_.path("nubra_ufr_result.dat")));
    EXPECT_EQ(read_text_file(slot_.path("nubra_ufr_result.dat")), "");
    // Notices pending in the same second are joined into one message, the trickle line first.
    run_to_next_second();
    ASSERT_TRUE(client_->trickle_up.get_msg(out_));
    EXPECT_STREQ(out_, "<have_new_trickle_up/>\n<have_new_upload_file/>\n");
}

// The number may be hexadecimal (0x10 gives 16) or negative, and a word reads as 0. A file without
// the tag counts as no answer, the same as a file that does not exist.
TEST_P(TrickleTest, UploadStatusFiles) {
    write_text_file(slot_.path("nubra_ufs_hex.dat"), "<status>0x10</status>\n");
    write_text_file(slot_.path("nubra_ufs_word.dat"), "<status>abc</status>\n");
    write_text_file(slot_.path("nubra_ufs_notag.dat"), "no status here\n");
    write_text_file(slot_.path("nubra_ufs_neg.dat"), "<status>-120</status>\n");
    write_text_file(slot_.path("nubra_ufs_empty.dat"), "");
    ASSERT_EQ(nubra_upload_file("hex.dat"), 0);  // starts reading the client's answers
    StderrCapture capture(slot_.path("err"));
    // One notice makes the tick read the answers by their nubra_ufs_ names: word.dat and neg.dat
    // get a status although just hex.dat was requested.
    ASSERT_TRUE(client_->trickle_down.send_msg("<upload_file_status/>"));
    timer_tick();
    std::string err = capture.text();
    struct Case {
        const char* name;
        int status;
    } cases[] = {{"hex.dat", 16}, {"word.dat", 0}, {"neg.dat", -120},
                 {"notag.dat", ERR_NOT_FOUND}, {"empty.dat", ERR_NOT_FOUND}, {"never.dat", ERR_NOT_FOUND}};
    for (const Case& c : cases) EXPECT_EQ(nubra_upload_status(c.name), c.status) << c.name;
    // The log quotes the text it could not parse; for an empty file, which has no text, it gives
    // the file's name.
    EXPECT_NE(err.find(" handle_upload_file_status: can't parse no status here\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" handle_upload_file_status: can't parse nubra_ufs_empty.dat\n"), std::string::npos) << err;
}

TEST_P(TrickleTest, ReceiveTrickleDownWaitsForTheClientsNotice) {
    char name[64];
    // This call looks and finds nothing. From then on a new file stays unseen until the client's
    // notice, as the next call shows.
    EXPECT_EQ(nubra_receive_trickle_down(name, sizeof(name)), 0);
    write_text_file(slot_.path("msg_trickle_down_1"), "hello");
    // Nothing is listed again until the client says there is something.
    EXPECT_EQ(nubra_receive_trickle_down(name, sizeof(name)), 0);
    ASSERT_TRUE(client_->trickle_down.send_msg("<have_trickle_down/>"));
    timer_tick();
    ASSERT_EQ(nubra_receive_trickle_down(name, sizeof(name)), 1);
    EXPECT_STREQ(name, "msg_trickle_down_1");
    // The file stays, so it is returned again; a short buffer cuts the name.
    char small[5];
    // Five bytes hold four characters and the ending zero. The call still returns 1, so a caller
    // can't tell from the result that the name was cut.
    ASSERT_EQ(nubra_receive_trickle_down(small, sizeof(small)), 1);
    EXPECT_STREQ(small, "msg_");
}

// A request that fails must leave no notice, or the client would look for a file that was not
// written. The second name fails because its directory does not exist.
TEST_P(TrickleTest, UploadRequestErrors) {
    EXPECT_EQ(nubra_upload_file(std::string(256, 'n')), ERR_INVALID_PARAMETER);
    EXPECT_EQ(nubra_upload_file("no_such_dir/x"), ERR_FOPEN_FAILED);
    run_to_next_second();
    EXPECT_FALSE(client_->trickle_up.has_msg());
}

TEST_P(TrickleTest, TrickleUpFileThatCannotBeCreated) {
    // A directory under the file's name makes opening it for writing fail for every user, root
    // included, which file permissions would not.
    ASSERT_EQ(mkdir(slot_.path("trickle_up.xml").c_str(), 0700), 0);
    EXPECT_EQ(nubra_send_trickle_up("cpu_time", "x"), ERR_FOPEN_FAILED);
    run_to_next_second();
    EXPECT_FALSE(client_->trickle_up.has_msg());
}

// FIFOs left under the names of trickle and upload files: nothing blocks;
// a file the runtime writes replaces the FIFO with a file of its own, one
// it reads counts as a file that cannot be opened.
TEST_P(TrickleTest, FifosUnderTrickleAndUploadNamesDoNotBlock) {
    ASSERT_EQ(mkfifo(slot_.path("trickle_up.xml").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(slot_.path("nubra_ufr_out.dat").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(slot_.path("nubra_ufs_pipe.dat").c_str(), 0644), 0);
    alarm(20);  // a blocked open ends the test here
    EXPECT_EQ(nubra_send_trickle_up("cpu_time", "x"), 0);
    EXPECT_EQ(nubra_upload_file("out.dat"), 0);
    for (const char* name : {"trickle_up.xml", "nubra_ufr_out.dat"}) {
        // lstat reports the entry itself, so a regular file here shows that the FIFO was replaced
        // and not written through.
        struct stat sb;
        EXPECT_TRUE(lstat(slot_.path(name).c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) << name;
    }
    write_text_file(slot_.path("nubra_ufs_good.dat"), "<status>0</status>\n");
    ASSERT_EQ(nubra_upload_file("good.dat"), 0);  // starts reading the client's answers
    StderrCapture capture(slot_.path("err"));
    ASSERT_TRUE(client_->trickle_down.send_msg("<upload_file_status/>"));
    timer_tick();
    // Cancels the alarm, which would otherwise end the process during a later test.
    alarm(0);
    // An answer that can't be opened must not keep the others from being read: good.dat has its
    // status, and pipe.dat counts as unanswered.
    EXPECT_EQ(nubra_upload_status("good.dat"), 0);
    EXPECT_EQ(nubra_upload_status("pipe.dat"), ERR_NOT_FOUND);
    std::string err = capture.text();
    EXPECT_NE(err.find(" handle_file_upload_status: can't open nubra_ufs_pipe.dat\n"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Blocks, TrickleTest, testing::Values(BlockKind::MAPPED_FILE, BlockKind::SYSV_SEGMENT),
                         block_kind_name);

}  // namespace
