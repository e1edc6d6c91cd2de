// Interruption schedules: drawn the same from the same seed, within the
// kinds asked for, aimed at the reference's moments, and read back from
// their text exactly.
#include "restart_schedule.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Follows an interruption schedule from a seed to the simulator's actions, using one fixed picture
// of a reference run. draw_schedule picks kinds and moments from the seed, format_schedule and
// parse_schedule must undo each other so that a printed schedule can be run again, and
// schedule_actions turns each interruption into one or two timed actions. The seeds are fixed
// ranges, so the checks on what gets drawn give the same result each time.
ReferenceMoments two_task_reference() {
    ReferenceMoments m;
    // The tasks leave a gap from 3.2 to 3.4, and the run goes on from 8.4 to 8.9 after the last
    // one, which gives the draws room between tasks and during the output archive.
    m.tasks = {{1, 0.3, 3.2}, {2, 3.4, 8.4}};
    m.checkpoints = {1.5, 2.5, 3.4, 4.5, 8.5};
    m.last_task_end = 8.4;
    m.end = 8.9;
    return m;
}

TEST(RestartSchedule, SameSeedGivesSameScheduleAndSeedsDiffer) {
    ReferenceMoments m = two_task_reference();
    std::set<std::string> texts;
    for (unsigned seed = 1; seed <= 20; seed++) {
        std::string a = format_schedule(draw_schedule(seed, m, {}));
        EXPECT_EQ(a, format_schedule(draw_schedule(seed, m, {}))) << "seed " << seed;
        texts.insert(a);
    }
    // Two seeds may happen to draw the same schedule, so a few repeats among the 20 are allowed.
    EXPECT_GT(texts.size(), 15u);
}

TEST(RestartSchedule, DrawsOnlyTheKindsAskedForWithinTheRun) {
    ReferenceMoments m = two_task_reference();
    std::set<std::string> kinds, places;
    for (unsigned seed = 1; seed <= 200; seed++) {
        std::vector<Interruption> s = draw_schedule(seed, m, {"kill", "sigstop"});
        ASSERT_GE(s.size(), 1u);
        ASSERT_LE(s.size(), 3u);
        for (size_t i = 0; i < s.size(); i++) {
            kinds.insert(s[i].kind);
            // Cuts the task number off, so in task 2 becomes in. A place without the word task is
            // kept whole, because find then returns npos and substr takes everything.
            places.insert(s[i].place.substr(0, s[i].place.find(" task")));
            EXPECT_GT(s[i].at, 0);
            EXPECT_LE(s[i].at, m.end + 0.1);
            if (i) {
                EXPECT_LE(s[i - 1].at, s[i].at);
            }
            // Of the two kinds asked for, only sigstop lasts for a time; a kill has length 0.
            EXPECT_EQ(s[i].length > 0, s[i].kind == "sigstop");
        }
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"kill", "sigstop"}));
    // Every kind of moment is aimed at.
    EXPECT_EQ(places, (std::set<std::string>{"in", "between", "during the output archive", "during a checkpoint of"}));
}

TEST(RestartSchedule, EveryKindIsDrawnFromTheFullSet) {
    std::set<std::string> kinds;
    for (unsigned seed = 1; seed <= 200; seed++) {
        for (const Interruption& i : draw_schedule(seed, two_task_reference(), {})) kinds.insert(i.kind);
    }
    EXPECT_EQ(kinds.size(), static_cast<size_t>(kRestartKindCount));
}

TEST(RestartSchedule, TextReadsBackAsWritten) {
    // The comparison is on text, so the times are given with one decimal, as format_schedule
    // writes them.
    const char* texts[] = {"3.2:kill", "0.5:quit,4.0:client_loss", "1.0:suspend_short/1.5,2.0:suspend_long/8.0,9.9:sigstop/2.5"};
    for (const char* t : texts) {
        std::vector<Interruption> s;
        ASSERT_TRUE(parse_schedule(t, s)) << t;
        EXPECT_EQ(format_schedule(s), t);
    }
}

TEST(RestartSchedule, BadTextIsRefusedAndLeavesTheScheduleAlone) {
    // One bad item refuses the whole text: 3:kill, fails for the empty item after its comma
    // although the first item is valid.
    const char* bad[] = {"", "kill", "3:explode", "-1:kill", "3:kill,", "3:kill/x", "x:kill", "3:kill,,4:quit", "3:sigstop/-1"};
    for (const char* t : bad) {
        std::vector<Interruption> s = {{"kill", 1, 0, ""}};
        EXPECT_FALSE(parse_schedule(t, s)) << t;
        EXPECT_EQ(s.size(), 1u);
    }
}

TEST(RestartSchedule, ActionsPairEachStopWithItsEnd) {
    std::vector<Interruption> s;
    ASSERT_TRUE(parse_schedule("1.0:kill,2.0:suspend_long/5.0,3.0:sigstop/1.5,4.0:quit,5.0:client_loss", s));
    std::vector<SimAction> a = schedule_actions(s);
    std::vector<std::pair<double, std::string>> got;
    for (const SimAction& x : a) got.push_back({x.at, x.what});
    // A stop with a length gives two actions, the second at start plus length: 2.0 + 5.0 puts
    // resume at 7.0 and 3.0 + 1.5 puts sigcont at 4.5. The list follows the schedule and not the
    // clock, so resume at 7.0 stands before sigstop at 3.0.
    std::vector<std::pair<double, std::string>> want = {{1.0, "kill"},         {2.0, "suspend"},
                                                        {7.0, "resume"},       {3.0, "sigstop"},
                                                        {4.5, "sigcont"},      {4.0, "quit_restart"},
                                                        {5.0, "lose_client"}};
    EXPECT_EQ(got, want);
    for (const SimAction& x : a) {
        SimAction parsed;
        EXPECT_TRUE(parse_sim_action("1:" + x.what, parsed)) << x.what;  // each is also an --at action
    }
}

TEST(RestartSchedule, DescriptionNamesKindTimeAndPlace) {
    // The third value is the length; at 0 it does not appear in the description.
    Interruption i{"kill", 12.3, 0, "in task 2"};
    EXPECT_EQ(describe_interruption(i), "a kill at 12.3 s in task 2");
}

}  // namespace
