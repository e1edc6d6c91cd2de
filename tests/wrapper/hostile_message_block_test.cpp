// A hostile client message block (nubra_mmap_file), end to end through the
// wrapper binary: a block too short to hold the channels is not used, and
// channels full of garbage flags and unterminated texts are read within
// their bounds; control words inside garbage still act as documented.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "app_ipc.h"
#include "hostile_support.h"

namespace {

using hostile::JAIL;
using hostile::OUTCOME;

const char* const INIT_DATA =
    "<app_init_data>\n<shm_key>-1</shm_key>\n<checkpoint_period>1</checkpoint_period>\n</app_init_data>\n";

const char* const SHARED_MEM_REFUSED = "Can't set up shared mem: -1. Will run in standalone mode.";

// The channel's place in the block.
size_t channel_at(MSG_CHANNEL CHANNEL_BLOCK::*channel) {
    CHANNEL_BLOCK* none = nullptr;
    return (size_t)((char*)&(none->*channel) - (char*)none);
}

// A channel holding a message (flag byte set) of exactly the given bytes,
// with no terminating zero when text fills the channel.
void put(std::string& block, MSG_CHANNEL CHANNEL_BLOCK::*channel, char flag, const std::string& text) {
    size_t at = channel_at(channel);
    block[at] = flag;
    for (size_t i = 0; i + 1 < MSG_CHANNEL_SIZE; i++) {
        block[at + 1 + i] = i < text.size() ? text[i] : '\0';
    }
}

// Garbage without a zero byte, as long as a whole channel text.
std::string unterminated(const std::string& seed) {
    std::string text;
    while (text.size() < MSG_CHANNEL_SIZE - 1) text += seed;
    return text.substr(0, MSG_CHANNEL_SIZE - 1);
}

struct BLOCK_CASE {
    const char* what;
    std::function<std::string()> block;  // contents of nubra_mmap_file
    std::string task_body;               // the task's shell script
    int exit_code;
    bool finished;                       // nubra_finish_called expected
    bool task_completed;                 // the task wrote done.txt
    std::vector<std::string> log_has;
};

const std::string SHORT_TASK = "sleep 1.5; echo done > done.txt";
const std::string LONG_TASK = "sleep 20; echo done > done.txt";

const BLOCK_CASE CASES[] = {
    {"an empty block file", [] { return std::string(); }, SHORT_TASK, 0, true, true, {SHARED_MEM_REFUSED}},
    {"a block of 100 bytes", [] { return std::string(100, '\1'); }, SHORT_TASK, 0, true, true,
     {SHARED_MEM_REFUSED}},
    {"a block one byte short", [] { return std::string(sizeof(CHANNEL_BLOCK) - 1, '\0'); }, SHORT_TASK, 0,
     true, true, {SHARED_MEM_REFUSED}},
    {"every byte 0xff: all flags set, no text terminated",
     [] { return std::string(sizeof(CHANNEL_BLOCK), '\xff'); }, SHORT_TASK, 0, true, true,
     {"wrapper: running"}},
    {"garbage flags and unterminated texts in every channel",
     [] {
         std::string b(sizeof(CHANNEL_BLOCK), '\0');
         put(b, &CHANNEL_BLOCK::control_request, '\x80', unterminated("<suspend"));
         put(b, &CHANNEL_BLOCK::heartbeat, '\x7f', unterminated("<wss>1e999</wss><max_wss>nan<"));
         put(b, &CHANNEL_BLOCK::trickle_down, 'x', unterminated("<have_trickle_down/"));
         put(b, &CHANNEL_BLOCK::app_status, '\x01', unterminated("\xfe"));
         put(b, &CHANNEL_BLOCK::trickle_up, '\x02', unterminated("z"));
         put(b, &CHANNEL_BLOCK::graphics_info, '\x03', unterminated("<web_graphics_url>"));
         return b;
     },
     SHORT_TASK, 0, true, true, {"wrapper: running"}},
    {"a heartbeat with numbers out of range and a network flag that is not a number",
     [] {
         std::string b(sizeof(CHANNEL_BLOCK), '\0');
         put(b, &CHANNEL_BLOCK::heartbeat, '\x01',
             "<heartbeat/><wss>1e99999</wss><max_wss>-nan</max_wss><suspend_network>yes</suspend_network>" +
                 unterminated("9"));
         return b;
     },
     SHORT_TASK, 0, true, true, {"wrapper: running"}},
    {"a quit request inside unterminated garbage",
     [] {
         std::string b(sizeof(CHANNEL_BLOCK), '\0');
         put(b, &CHANNEL_BLOCK::control_request, '\xff', "\xff\xfe<quit/>" + unterminated("\x01<"));
         return b;
     },
     LONG_TASK, 0, false, false, {}},
    {"an abort request inside unterminated garbage",
     [] {
         std::string b(sizeof(CHANNEL_BLOCK), '\0');
         put(b, &CHANNEL_BLOCK::control_request, '\x01', "junk<abort/>" + unterminated("a"));
         return b;
     },
     LONG_TASK, 0, false, false, {}},
    {"a trickle-down notice naming a path outside the slot",
     [] {
         std::string b(sizeof(CHANNEL_BLOCK), '\0');
         put(b, &CHANNEL_BLOCK::trickle_down, '\x01',
             "<have_trickle_down/><upload_file_status/>../../escape" + unterminated("/"));
         return b;
     },
     SHORT_TASK, 0, true, true, {"wrapper: running"}},
};

class HostileMessageBlock : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileMessageBlock, ReadWithinBoundsAndActedOnAsDocumented) {
    const BLOCK_CASE& c = CASES[GetParam()];
    JAIL j;
    ASSERT_FALSE(j.root.empty());
    j.write("init_data.xml", INIT_DATA);
    std::string block = c.block();
    j.write(MMAPPED_FILE_NAME, block, 0600);
    j.script("t.sh", c.task_body);
    j.write("job.xml", "<job_desc>\n<task>\n<application>t.sh</application>\n</task>\n</job_desc>\n");
    OUTCOME o = hostile::run(j, hostile::RUN_OPTIONS(), 60);
    std::string where = std::string(c.what) + "\n" + hostile::tail(o.log);
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, c.exit_code) << where;
    EXPECT_EQ(j.exists("nubra_finish_called"), c.finished) << where;
    EXPECT_EQ(j.exists("done.txt"), c.task_completed) << where;
    for (const std::string& line : c.log_has) EXPECT_TRUE(hostile::contains(o.log, line)) << line << "\n" << where;
    // A block that is not used is not changed either; a used one keeps its size.
    std::string after = j.read(MMAPPED_FILE_NAME);
    if (block.size() < sizeof(CHANNEL_BLOCK)) {
        EXPECT_EQ(after, block) << where;
    } else {
        EXPECT_EQ(after.size(), block.size()) << where;
    }
}

// A System V segment named in init_data.xml that cannot hold the channels:
// the job runs standalone instead of writing past the segment's end.
TEST(HostileSysvSegment, SegmentSmallerThanTheBlockIsNotUsed) {
    for (size_t size : {(size_t)100, (size_t)4096}) {
        key_t key = (key_t)(0x4d000000 | ((getpid() & 0xfffff) << 4));
        int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        for (int i = 0; i < 64 && id < 0; i++) id = shmget(++key, size, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(id, 0) << size;
        JAIL j;
        ASSERT_FALSE(j.root.empty());
        j.write("init_data.xml", "<app_init_data>\n<shm_key>" + std::to_string(key) +
                                     "</shm_key>\n</app_init_data>\n");
        j.script("t.sh", SHORT_TASK);
        j.write("job.xml", "<job_desc>\n<task>\n<application>t.sh</application>\n</task>\n</job_desc>\n");
        OUTCOME o = hostile::run(j, hostile::RUN_OPTIONS(), 60);
        shmctl(id, IPC_RMID, nullptr);
        std::string where = std::to_string(size) + " bytes\n" + hostile::tail(o.log);
        EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
        EXPECT_EQ(o.exit_code, 0) << where;
        EXPECT_TRUE(j.exists("done.txt")) << where;
        EXPECT_TRUE(hostile::contains(o.log, "smaller than the block") &&
                    hostile::contains(o.log, SHARED_MEM_REFUSED))
            << where;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileMessageBlock,
                         ::testing::Range<size_t>(0, sizeof(CASES) / sizeof(CASES[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return hostile::case_name(CASES[info.param].what);
                         });

}  // namespace
