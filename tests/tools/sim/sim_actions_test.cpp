// The table of simulator actions: every action parses by its name, is named
// back by its kind and is listed in the help; other names are refused.
#include "client_sim.h"
#include "sim_options.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The tests reach only the kinds listed here, and nothing in the loop notices an absent one, so a
// new kind must be added by hand to be covered.
const SimActionKind kEveryKind[] = {
    SimActionKind::suspend,        SimActionKind::resume,          SimActionKind::quit,
    SimActionKind::abort,          SimActionKind::reread_app_info, SimActionKind::network_available,
    SimActionKind::stop_heartbeat, SimActionKind::start_heartbeat, SimActionKind::kill,
    SimActionKind::trickle_down,   SimActionKind::quit_restart,    SimActionKind::lose_client,
    SimActionKind::sigstop,        SimActionKind::sigcont,
};

TEST(SimActions, EveryKindParsesByItsNameAndIsInTheHelp) {
    std::string help = sim_usage();
    for (SimActionKind kind : kEveryKind) {
        std::string name = sim_action_name(kind);
        ASSERT_FALSE(name.empty());
        // The lookup must succeed before the row is read below, hence an assertion that ends the
        // test.
        const SimActionRow* row = find_sim_action(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->kind, kind) << name;
        SimAction a;
        // A row that needs an argument gets one, as in "2:trickle_down:file"; without it the parse
        // is refused, as the next test checks.
        std::string text = "2:" + name + (row->needs_arg ? ":file" : "");
        EXPECT_TRUE(parse_sim_action(text, a)) << text;
        EXPECT_EQ(a.what, name);
        EXPECT_NE(help.find(name), std::string::npos) << name << " is not in the help";
    }
}

TEST(SimActions, OtherNamesAndAMissingArgumentAreRefused) {
    // Near misses: wrong case, a trailing space, a cut-off "kill", an empty name, and an argument
    // left out or empty after its colon.
    for (const char* text : {"2:Suspend", "2:suspend ", "2:kil", "2:", "2:trickle_down", "2:trickle_down:"}) {
        SimAction a;
        // A marker value, to show that a refused parse leaves the caller's name as it was.
        a.what = "unchanged";
        EXPECT_FALSE(parse_sim_action(text, a)) << text;
        EXPECT_EQ(a.what, "unchanged") << text;
    }
    EXPECT_EQ(find_sim_action("kil"), nullptr);
}

}  // namespace
