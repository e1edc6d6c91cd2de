// Which members an input archive may not put in the slot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input_archive_rules.h"

namespace {

struct MEMBER_CASE {
    const char* rel;
    const char* link_target;  // null: not a link
    bool refused;
};

const MEMBER_CASE CASES[] = {
    // The wrapper's and the client's files, at the top of the slot.
    {"job.xml", nullptr, true},
    {"init_data.xml", nullptr, true},
    {"stderr.txt", nullptr, true},
    {"nubra_mmap_file", nullptr, true},
    {"nubra_lockfile", nullptr, true},
    {"wrapper_checkpoint.txt", nullptr, true},
    {"wrapper_checkpoint_temp.txt", nullptr, true},
    {"initial_file_list", nullptr, true},
    {"initial_file_list_temp", nullptr, true},
    {"temp.zip", nullptr, true},
    {"nubra_finish_called", nullptr, true},
    {"nubra_trickle_up_file", nullptr, true},
    {"out.zip", nullptr, true},  // the job's output archive
    // The same names as links, anywhere they point.
    {"job.xml", "data/job.xml", true},
    // Deeper down the names are the job's own.
    {"data/job.xml", nullptr, false},
    {"data/nubra_lockfile", nullptr, false},
    {"input.dat", nullptr, false},
    {"job.xml.orig", nullptr, false},
    // Links: inside the slot they are the job's; out of it they are not.
    {"ln", "input.dat", false},
    {"sub/ln", "../input.dat", false},
    {"sub/ln", "./x/../../input.dat", false},
    {"ln", "..", true},
    {"ln", "../slot2/x", true},
    {"sub/ln", "../../x", true},
    {"ln", "x/../../y", true},
    {"ln", "/etc/passwd", true},
};

TEST(InputMemberRefusal, ReservedNamesAndLinksOutOfTheSlot) {
    const std::vector<std::string> outputs{"out.zip"};
    for (const MEMBER_CASE& c : CASES) {
        std::string target = c.link_target ? c.link_target : "";
        std::string why = input_member_refusal(c.rel, c.link_target ? &target : nullptr, outputs);
        EXPECT_EQ(!why.empty(), c.refused) << c.rel << " -> " << target << ": " << why;
    }
}

TEST(InputMemberRefusal, ReasonNamesWhatTheMemberWouldReplaceOrReach) {
    const std::vector<std::string> outputs{"out.zip"};
    EXPECT_EQ(input_member_refusal("job.xml", nullptr, outputs), "a member would replace the wrapper's job.xml");
    EXPECT_EQ(input_member_refusal("out.zip", nullptr, outputs), "a member would replace the output archive out.zip");
    std::string target = "/home/u/.ssh/id_rsa";
    EXPECT_EQ(input_member_refusal("key", &target, outputs), "a link member to /home/u/.ssh/id_rsa leaves the slot");
}

}  // namespace
