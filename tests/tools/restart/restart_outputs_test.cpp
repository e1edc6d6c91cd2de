// Outputs of a run as the restart check compares them: which files and
// archive members count, the first difference in words, and a compare
// command run on each pair.
#include "restart_outputs.h"

#include "common_test_support.h"
#include "nubra_zip.h"
#include "tools/sim_test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using test_support::TempDir;
using test_support::write_file;

// Offsets count from zero: "abcdef" against "abXdef" agrees on two bytes and differs at byte 2.
// The sizes are added only when the lengths differ, so "abc" against "abcabc" gives byte 3 with 6
// and 3 bytes. A name present on one side only is reported even when its content is empty, as
// c.txt is.
TEST(RestartOutputs, FirstDifferenceInWords) {
    struct Case {
        // Keys are file names, or "archive:member" for what an archive holds. A key that ends at
        // the colon, such as "r.zip:", speaks for the archive as a whole.
        OutputSet reference, run;
        std::string words;
    } cases[] = {
        {{{"a.txt", "abc"}}, {{"a.txt", "abc"}}, ""},
        {{{"a.txt", "abcdef"}}, {{"a.txt", "abXdef"}}, "a.txt differs at byte 2"},
        {{{"a.txt", "abc"}}, {{"a.txt", "abcabc"}}, "a.txt differs at byte 3 (6 bytes, 3 in the reference)"},
        {{{"a.txt", "abc"}, {"b.txt", "x"}}, {{"a.txt", "abc"}}, "b.txt is missing"},
        {{{"a.txt", "abc"}}, {{"a.txt", "abc"}, {"c.txt", ""}}, "c.txt is not in the reference"},
        {{{"r.zip:m.txt", "1"}}, {{"r.zip:m.txt", "2"}}, "member m.txt of r.zip differs at byte 0"},
        {{{"r.zip:m.txt", "1"}}, {{"r.zip:", "no output archive"}}, "member m.txt of r.zip is missing"},
    };
    for (const Case& c : cases) EXPECT_EQ(first_difference(c.reference, c.run), c.words);
}

// Every differing output at once, the reference's in name order first.
TEST(RestartOutputs, AllDifferencesAtOnce) {
    OutputSet reference = {{"a.txt", "1"}, {"b.txt", "2"}, {"c.txt", "3"}};
    // d.txt is empty on purpose: being there at all is the difference, not its content.
    OutputSet run = {{"a.txt", "X"}, {"c.txt", "Y"}, {"d.txt", ""}};
    std::vector<std::string> want = {"a.txt differs at byte 0", "b.txt is missing", "c.txt differs at byte 0",
                                     "d.txt is not in the reference"};
    EXPECT_EQ(all_differences(reference, run), want);
    EXPECT_EQ(differing_names(reference, run), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d.txt"}));
}

// Names and lines are matched with the wrapper's own engine (\d, as in
// job.xml's patterns); a pattern it cannot compile is named.
TEST(RestartOutputs, PatternsAreTheWrappersOwn) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_file(dir / "result_12.txt", "R"));
    ASSERT_TRUE(write_file(dir / "stamp_3.txt", "S"));
    JobCheck job;
    job.zip_filename = "out.zip";
    job.zip_patterns = {"^result_\\d+\\.txt$"};
    // This job names an archive that the slot lacks, so the set also holds an "out.zip:" entry.
    // That is why the check below counts one name instead of comparing the whole set.
    OutputSet got = collect_outputs(dir.path(), {"result_12.txt", "stamp_3.txt"}, job, {});
    EXPECT_EQ(got.count("result_12.txt"), 1u);
    // Without an archive name or patterns every listed file counts, and only the ignore pattern
    // takes stamp_3.txt out.
    JobCheck loose;
    got = collect_outputs(dir.path(), {"result_12.txt", "stamp_3.txt"}, loose, {"^stamp_\\d+\\.txt$"});
    EXPECT_EQ(got, (OutputSet{{"result_12.txt", "R"}}));
    EXPECT_EQ(pattern_fault("^stamp_\\d+\\.txt$"), "");
    EXPECT_NE(pattern_fault("stamp_(1").find("the pattern \"stamp_(1\" does not compile"), std::string::npos)
        << pattern_fault("stamp_(1");
}

TEST(RestartOutputs, IgnoredLinesLeaveTheRest) {
    LineIgnore li;
    // Both halves are required: text without a colon, with no file pattern, or with no line
    // pattern is refused.
    EXPECT_FALSE(parse_ignore_lines("no_colon", li));
    EXPECT_FALSE(parse_ignore_lines(":^#", li));
    EXPECT_FALSE(parse_ignore_lines("log:", li));
    // The split is at the first colon, so the line pattern may hold colons itself; here it keeps
    // its last one.
    ASSERT_TRUE(parse_ignore_lines("\\.log$:^# (Current dir|Date):", li));
    EXPECT_EQ(li.file_pattern, "\\.log$");
    EXPECT_EQ(li.line_pattern, "^# (Current dir|Date):");
    OutputSet a = {{"run.log", "# Date: Mon\nresult 1\n# Current dir: /a\nend"},
                   {"out.zip:m.log", "# Date: Tue\nresult 1\n"},
                   {"other.txt", "# Date: Mon\n"}};
    // The set is edited in place. A matching line goes together with its newline, while a last
    // line without one, "end", stays as it was.
    drop_ignored_lines(a, {li});
    EXPECT_EQ(a["run.log"], "result 1\nend");
    EXPECT_EQ(a["out.zip:m.log"], "result 1\n");
    EXPECT_EQ(a["other.txt"], "# Date: Mon\n");
}

class RestartOutputsSlot : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so no test works in a directory
    // that was not made.
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        job.zip_filename = "out.zip";
        job.zip_patterns = {"_result\\.txt$"};
    }
    TempDir dir;
    JobCheck job;
};

// log.txt matches no archive pattern, and "^b_" removes b_result.txt both as a file and as a
// member. The archive counts only through its members, so out.zip has no entry as a file.
TEST_F(RestartOutputsSlot, ArchiveJobComparesMatchingFilesAndEveryMember) {
    ASSERT_TRUE(write_file(dir / "a_result.txt", "A"));
    ASSERT_TRUE(write_file(dir / "log.txt", "noise"));
    ASSERT_TRUE(write_file(dir / "b_result.txt", "B"));
    // The archive is made in the slot, with member names as the wrapper gives them.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    std::vector<std::string> members = {"a_result.txt", "b_result.txt"};
    int zipped = nubra_zip(ARCHIVE_ZIP, "out.zip", &members);
    // The working directory belongs to the whole process, so it is restored before the zip result
    // is asserted; a failure there would otherwise leave later tests inside a removed directory.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(zipped, 0);
    OutputSet got = collect_outputs(dir.path(), {"a_result.txt", "log.txt", "b_result.txt", "out.zip"}, job, {"^b_"});
    OutputSet want = {{"a_result.txt", "A"}, {"out.zip:a_result.txt", "A"}};
    EXPECT_EQ(got, want);
}

// Both states use the key "out.zip:" with different text, so a run without an archive never equals
// one with a broken archive. The difference is told in words about the archive, not as a byte
// offset.
TEST_F(RestartOutputsSlot, MissingOrBrokenArchiveIsAnEntryOfItsOwn) {
    OutputSet none = collect_outputs(dir.path(), {}, job, {});
    EXPECT_EQ(none, (OutputSet{{"out.zip:", "no output archive"}}));
    ASSERT_TRUE(write_file(dir / "out.zip", "not an archive"));
    OutputSet broken = collect_outputs(dir.path(), {"out.zip"}, job, {});
    EXPECT_EQ(first_difference(none, broken), "an output archive that cannot be read");
}

TEST_F(RestartOutputsSlot, JobWithoutArchiveComparesEveryNewFileButNotThroughLinks) {
    // Clears the archive settings that SetUp made, so that every listed name counts.
    job = JobCheck();
    ASSERT_TRUE(write_file(dir / "one.txt", "1"));
    ASSERT_TRUE(write_file(dir / "secret", "outside"));
    ASSERT_EQ(symlink((dir / "secret").c_str(), (dir / "link.txt").c_str()), 0);
    // "secret" is not listed, so its content could only get in through link.txt, which is listed
    // and still left out.
    OutputSet got = collect_outputs(dir.path(), {"one.txt", "link.txt"}, job, {});
    EXPECT_EQ(got, (OutputSet{{"one.txt", "1"}}));
}

// The command gets the two files as its arguments, and exit status 0 means equal. A missing output
// is reported as such, and a command that cannot be run has its own message, even for a pair that
// it would have called equal.
TEST_F(RestartOutputsSlot, CompareCommandDecidesEachPair) {
    // Equal when the first lines agree: what a job with a time stamp on its
    // second line would name.
    std::string cmd = dir / "first_line_cmp";
    sim_test::script(cmd, "[ \"$(head -n 1 \"$1\")\" = \"$(head -n 1 \"$2\")\" ]");
    OutputSet ref = {{"r.txt", "42\nmade at 10:00\n"}};
    OutputSet same = {{"r.txt", "42\nmade at 11:00\n"}};
    OutputSet other = {{"r.txt", "43\nmade at 10:00\n"}};
    EXPECT_EQ(compare_by_command({cmd}, ref, same, dir / "c1"), "");
    EXPECT_EQ(compare_by_command({cmd}, ref, other, dir / "c2"), "r.txt differs by the compare command (exit status 1)");
    EXPECT_EQ(compare_by_command({cmd}, ref, {}, dir / "c3"), "r.txt is missing");
    EXPECT_EQ(compare_by_command({dir / "no_such_command"}, ref, same, dir / "c4"),
              "the compare command " + (dir / "no_such_command") + " cannot be run");
}

TEST_F(RestartOutputsSlot, CompareCommandGetsNamesAsPlainWords) {
    // A member name holding shell syntax reaches the command as one word
    // and runs nothing.
    std::string cmd = dir / "cmp_files";
    sim_test::script(cmd, "cmp -s \"$1\" \"$2\"");
    // Were this name pasted into a shell line, the part after the first semicolon would create the
    // file "ran".
    std::string name = "x;touch " + (dir / "ran") + ";.txt";
    OutputSet ref = {{"out.zip:" + name, "1"}};
    // cmp fails on a file it cannot open, so an empty answer also shows that both paths arrived
    // whole.
    EXPECT_EQ(compare_by_command({cmd}, ref, ref, dir / "c"), "");
    EXPECT_FALSE(test_support::file_exists(dir / "ran"));
}

TEST_F(RestartOutputsSlot, CompareDirectoryThatIsALinkIsRefused) {
    ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "c").c_str()), 0);
    OutputSet ref = {{"r.txt", "1"}};
    // "true" would call any pair equal, so this message can only come from the refusal of the
    // directory.
    EXPECT_EQ(compare_by_command({"true"}, ref, ref, dir / "c"),
              "can't make the directory " + (dir / "c") + " for the compare command");
    EXPECT_FALSE(test_support::file_exists(dir / "elsewhere/reference_r.txt"));
}

}  // namespace
