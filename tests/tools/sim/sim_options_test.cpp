// The simulator's command line read into a run's configuration and the
// front end's settings: every option lands where the run reads it, and
// every fault is refused with the one line the front end prints.
#include "sim_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// parse_sim_options over "nubra_client_sim" followed by words.
std::string parse(std::vector<std::string> words, SimOptions& out) {
    // The name goes in at the front as argv[0], and before any pointer is gathered, since the
    // insert moves the strings. The list came by value, so the caller's own, such as a
    // RefusedCase's words, stays as it was.
    words.insert(words.begin(), "nubra_client_sim");
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which die when this function returns, so
    // whatever the options keep from argv has to be a copy.
    for (std::string& w : words) argv.push_back(&w[0]);
    // The closing null is not counted in argc: for {"-"} argc is 2 while argv holds three
    // pointers, as main would get them.
    argv.push_back(nullptr);
    return parse_sim_options(static_cast<int>(words.size()), argv.data(), out);
}

// One refused command line. The name becomes the last part of the test's name, so it must be
// unique in the list and hold only letters, digits or underscores; error is compared as a whole,
// not searched for.
struct RefusedCase {
    const char* name;
    std::vector<std::string> words;
    const char* error;
};

class SimOptionsRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SimOptionsRefused, GivesTheReasonInOneLine) {
    SimOptions opts;
    EXPECT_EQ(parse(GetParam().words, opts), GetParam().error);
    // Holds for UnknownBeforeHelp too: the fault in the first word ends the reading before --help
    // can set the flag.
    EXPECT_FALSE(opts.help);
}

// In the WithoutValue cases the option stands last, as any word after it could be taken for its
// value. "5:trickle_down" names a known action but lacks the file that "6:trickle_down:f.xml" has
// in the test below. In OnlyWrapperArguments "job" follows "--", so it counts as the wrapper's
// word and no job directory is left.
INSTANTIATE_TEST_SUITE_P(
    Faults, SimOptionsRefused,
    ::testing::Values(
        RefusedCase{"DirWithoutValue", {"job", "--dir"}, "--dir needs a value"},
        RefusedCase{"PlotWithoutValue", {"job", "--plot"}, "--plot needs a value"},
        RefusedCase{"JsonWithoutValue", {"job", "--json"}, "--json needs a value"},
        RefusedCase{"WrapperWithoutValue", {"job", "--wrapper"}, "--wrapper needs a value"},
        RefusedCase{"EmulatorWithoutValue", {"job", "--emulator"}, "--emulator needs a value"},
        RefusedCase{"PeriodWithoutValue", {"job", "--checkpoint-period"}, "--checkpoint-period needs a value"},
        RefusedCase{"CpuTimeWithoutValue", {"job", "--cpu-time"}, "--cpu-time needs a value"},
        RefusedCase{"NthreadsWithoutValue", {"job", "--nthreads"}, "--nthreads needs a value"},
        RefusedCase{"TimeoutWithoutValue", {"job", "--timeout"}, "--timeout needs a value"},
        RefusedCase{"AtWithoutValue", {"job", "--at"}, "--at needs a value"},
        RefusedCase{"FractionRangeWithOneValue", {"job", "--fraction-range", "0.5"},
                    "--fraction-range needs two values"},
        RefusedCase{"UnknownAction", {"--at", "5:explode", "job"}, "bad --at value: 5:explode (see --help)"},
        RefusedCase{"TrickleDownWithoutFile", {"--at", "5:trickle_down", "job"},
                    "bad --at value: 5:trickle_down (see --help)"},
        RefusedCase{"WhenWithoutValue", {"job", "--when"}, "--when needs a value"},
        RefusedCase{"WhenUnknownAction", {"--when", "ckpt:explode", "job"},
                    "bad --when value: ckpt:explode (see --help)"},
        RefusedCase{"WhenOutsideTheSlot", {"--when", "../ckpt:kill", "job"},
                    "bad --when value: ../ckpt:kill (see --help)"},
        RefusedCase{"UnknownOption", {"--no-such-option", "job"}, "unknown option --no-such-option (see --help)"},
        RefusedCase{"UnknownBeforeHelp", {"--no-such-option", "--help"},
                    "unknown option --no-such-option (see --help)"},
        RefusedCase{"TwoJobDirectories", {"job", "other"}, "more than one job directory: other"},
        RefusedCase{"NoJobDirectory", {"--quiet"}, "no job directory given (see --help)"},
        RefusedCase{"OnlyWrapperArguments", {"--", "job"}, "no job directory given (see --help)"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(SimOptions, HelpStopsTheReadingOfWhatFollows) {
    for (const char* help : {"--help", "-h"}) {
        // Fresh options for each spelling, so that the flag set by --help cannot make the check of
        // -h pass.
        SimOptions opts;
        // Three faults are at hand here: an unknown option, --dir without a value and no job
        // directory. None may be reported once help has been read.
        EXPECT_EQ(parse({"--quiet", help, "--no-such-option", "--dir"}, opts), "") << help;
        EXPECT_TRUE(opts.help) << help;
    }
}

TEST(SimOptions, EveryOptionLandsInTheRunOrTheFrontEnd) {
    SimOptions opts;
    // An ASSERT, because the fields checked below mean little after a refused line.
    ASSERT_EQ(parse({"--dir", "d", "--wrapper", "w", "--emulator", " qemu  -L /x ", "--sysv", "--client-pid",
                     "--checkpoint-period", "7", "--cpu-time", "3.5", "--fraction-range", "0.2", "0.8",
                     "--nthreads", "2", "--at", "5:suspend", "--at", "6:trickle_down:f.xml", "--timeout", "9",
                     "--isolate", "--no-restart", "--json", "r.json", "--plot", "r.svg", "--quiet", "--check",
                     "job", "--", "--nthreads", "4", "job2"},
                    opts),
              "");
    const SimConfig& c = opts.cfg;
    // "job2" is no second job directory, though two such words are refused elsewhere, because it
    // comes after "--".
    EXPECT_EQ(c.job_dir, "job");
    EXPECT_EQ(c.work_dir, "d");
    EXPECT_EQ(c.wrapper_path, "w");
    // The emulator's one word is split at blanks; the leading, doubled and trailing blanks of "
    // qemu  -L /x " yield no empty arguments.
    EXPECT_EQ(c.emulator, (std::vector<std::string>{"qemu", "-L", "/x"}));
    EXPECT_TRUE(c.sysv_shm);
    EXPECT_TRUE(c.give_client_pid);
    EXPECT_DOUBLE_EQ(c.checkpoint_period, 7);
    EXPECT_DOUBLE_EQ(c.wu_cpu_time, 3.5);
    // This option takes two words, the start and then the end of the range.
    EXPECT_DOUBLE_EQ(c.fraction_done_start, 0.2);
    EXPECT_DOUBLE_EQ(c.fraction_done_end, 0.8);
    // Still 2: the "--nthreads 4" after "--" must not overwrite it.
    EXPECT_EQ(c.nthreads, 2);
    // Each --at adds an action instead of replacing the one before. The size is asserted first
    // because actions[1] would be out of bounds in a shorter list.
    ASSERT_EQ(c.actions.size(), 2u);
    // "6:trickle_down:f.xml" is taken apart at its colons: the middle part is the action, the last
    // its argument.
    EXPECT_EQ(c.actions[1].what, "trickle_down");
    EXPECT_EQ(c.actions[1].arg, "f.xml");
    EXPECT_DOUBLE_EQ(c.timeout, 9);
    EXPECT_TRUE(c.isolate);
    EXPECT_FALSE(c.restart_after_temporary_exit);
    // After "--" every word is the wrapper's, options and directories alike.
    EXPECT_EQ(c.wrapper_args, (std::vector<std::string>{"--nthreads", "4", "job2"}));
    EXPECT_EQ(opts.json_path, "r.json");
    EXPECT_EQ(opts.plot_path, "r.svg");
    EXPECT_TRUE(opts.quiet);
    EXPECT_TRUE(opts.check);
    EXPECT_FALSE(opts.help);
}

// A lone "-" begins like an option but is taken as a directory, and being the only word it leaves
// every other setting at its default.
TEST(SimOptions, DefaultsAndALoneDashAsTheJobDirectory) {
    SimOptions opts;
    ASSERT_EQ(parse({"-"}, opts), "");
    EXPECT_EQ(opts.cfg.job_dir, "-");
    EXPECT_FALSE(opts.check || opts.quiet || opts.help);
    // On by default, so the false seen in the test above is the work of --no-restart.
    EXPECT_TRUE(opts.cfg.restart_after_temporary_exit);
    EXPECT_TRUE(opts.cfg.wrapper_args.empty());
    EXPECT_TRUE(opts.json_path.empty() && opts.plot_path.empty());
}

}  // namespace
