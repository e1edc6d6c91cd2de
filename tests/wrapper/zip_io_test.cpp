// Input unzipping and output zipping in a slot directory. Each case runs in
// a forked child that changes into its own slot (the functions work in the
// current directory and may end the process); the child's standard error is
// kept outside the slot so that it never shows up in a listing.
#include "zip_io.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "job_file.h"
#include "regexp.h"
#include "regexp_plan.h"
#include "wrapper_log.h"
#include "zip/test_support.h"

using ziptest::ArchiveWriter;
using ziptest::exists;
using ziptest::read_file;
using ziptest::TempDir;
using ziptest::tree;
using ziptest::write_file;

namespace {

// The status stays -1 unless the child ends through an exit call. A failed fork, a failed wait or
// death by a signal therefore meets neither the 0 nor the 1 that the tests expect.
struct ChildResult {
    int exit_status = -1;
    std::string error_output;
};

// The member names in sorted order.
std::vector<std::string> member_names(const std::string& archive_path) {
    // Members can be packed in whatever order the directory gives its entries, so the names are
    // sorted before a test compares them with a fixed list.
    std::vector<std::string> names = ziptest::member_names(archive_path);
    std::sort(names.begin(), names.end());
    return names;
}

// The slot is a subdirectory of dir. Link targets, result files and the child's log lie beside it,
// where the tests can reach them without their turning up in tree(slot).
class SlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
        // against a slot that was not made.
        ASSERT_FALSE(dir.path().empty());
        slot = dir / "slot";
        ASSERT_EQ(0, mkdir(slot.c_str(), 0755));
    }

    // Runs body in a child inside the slot; exit status 0 when body returns.
    ChildResult in_slot(const std::function<void()>& body) {
        // The child opens this path after its chdir and the parent reads it from its own
        // directory. Both reach the same file only if dir yields an absolute path.
        std::string log = dir / "stderr.log";
        // What the body assigns to globals such as unzip_filenames or zip_patterns changes the
        // child's copy and dies with it. A body must therefore set up all it needs, and can answer
        // only through its exit status or through files.
        pid_t child = fork();
        if (child == 0) {
            // The alarm is never caught here, so a body that blocks for 60 seconds is killed by
            // the signal and leaves exit_status at -1.
            alarm(60);
            // Status 100 marks a failed set-up, apart from 101 for a pattern that does not compile
            // and 1 for the failures under test. Mode "w" empties the log, so a second call in the
            // same test sees its own messages alone.
            if (chdir(slot.c_str()) != 0 || !freopen(log.c_str(), "w", stderr)) _exit(100);
            body();
            fflush(stderr);
            // _exit runs no exit handlers and flushes no stdio buffers, so output the parent had
            // buffered before the fork is not written twice. That is also why stderr is flushed by
            // hand above.
            _exit(0);
        }
        ChildResult result;
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
            result.exit_status = WEXITSTATUS(status);
        }
        // Read after the wait, when the child can write no more.
        result.error_output = read_file(log);
        return result;
    }

    // Meant for the child, since a bad pattern ends the calling process. It is static so that
    // lambdas which capture nothing can call it. The two lists are filled in step: entry i of
    // zip_pattern_texts is the source of entry i of zip_patterns.
    static void set_patterns(const std::vector<std::string>& patterns) {
        zip_patterns.clear();
        zip_pattern_texts.clear();
        for (const std::string& pattern : patterns) {
            tag_regexp* compiled = nullptr;
            if (re_comp_w(&compiled, pattern.c_str()) != 0) _exit(101);
            zip_patterns.push_back(compiled);
            zip_pattern_texts.push_back(pattern);
        }
    }

    // Returns the whole file as one string, not split. The parent never changes into the slot, so
    // the path needs the prefix.
    std::string lines_of(const std::string& path) { return read_file(slot + "/" + path); }

    TempDir dir;
    std::string slot;
};

TEST_F(SlotTest, AbsentInputArchiveDoesNothing) {
    ASSERT_TRUE(write_file(slot + "/job.xml", "<job_desc/>"));
    ChildResult result = in_slot([] {
        unzip_filenames = {"in.zip"};
        do_unzip_inputs();
    });
    EXPECT_EQ(0, result.exit_status);
    EXPECT_EQ("", result.error_output);
    EXPECT_EQ(std::set<std::string>({"job.xml"}), tree(slot));
}

TEST_F(SlotTest, SoftLinkedInputUnpacksTheArchiveAndDeletesTheLink) {
    ASSERT_EQ(0, mkdir((dir / "project").c_str(), 0755));
    {
        ArchiveWriter writer(dir / "project/real.zip");
        ASSERT_TRUE(writer.add("a.dat", "unpacked"));
        ASSERT_TRUE(writer.add("sub/b.dat", "nested"));
        ASSERT_TRUE(writer.close());
    }
    // The link's path is taken from the slot, the child's current directory, so
    // ../project/real.zip means project/real.zip under dir.
    ASSERT_TRUE(write_file(slot + "/in.zip", "<soft_link>../project/real.zip</soft_link>\n"));
    ChildResult result = in_slot([] {
        unzip_filenames = {"in.zip"};
        do_unzip_inputs();
    });
    EXPECT_EQ(0, result.exit_status);
    // The log names the archive, where it is, and what it held.
    EXPECT_EQ("unpacked input archive in.zip (../project/real.zip): 2 members: a.dat, sub/b.dat\n",
              result.error_output);
    // in.zip is missing from this set because the link file is deleted after unpacking, while the
    // archive it points to must survive.
    EXPECT_EQ(std::set<std::string>({"a.dat", "sub/", "sub/b.dat"}), tree(slot));
    EXPECT_EQ("unpacked", lines_of("a.dat"));
    EXPECT_TRUE(exists(dir / "project/real.zip"));
}

TEST_F(SlotTest, BrokenOrHostileInputArchiveEndsWithStatusOne) {
    struct Case {
        const char* what;
        std::function<bool(ArchiveWriter&)> build;
        const char* message;
    } cases[] = {
        {"CRC mismatch", [](ArchiveWriter& w) { return w.add_with_crc("a.dat", "data", 7); },
         "nubra_unzip() error: 3\n"
         "input archive in.zip: not a ZIP archive, or truncated, corrupt or failing its CRC; member \"a.dat\"\n"},
        {"member climbing out", [](ArchiveWriter& w) { return w.add("../escaped.dat", "x"); },
         "nubra_unzip() error: 83\n"
         "input archive in.zip: a member would land outside the slot directory or be "
         "written through a link; member \"../escaped.dat\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Both cases write the same name: the first failure leaves its in.zip behind, and the
            // second case replaces it.
            ArchiveWriter writer(slot + "/in.zip");
            ASSERT_TRUE(c.build(writer));
            ASSERT_TRUE(writer.close());
        }
        ChildResult result = in_slot([] {
            unzip_filenames = {"in.zip"};
            do_unzip_inputs();
        });
        // The helper would give 0 had the body returned, so a 1 shows that do_unzip_inputs ended
        // the process itself.
        EXPECT_EQ(1, result.exit_status);
        EXPECT_EQ(c.message, result.error_output);
        EXPECT_EQ(std::set<std::string>({"in.zip"}), tree(slot));  // kept for the next start
        // From the slot, ../escaped.dat would land directly in dir, where tree(slot) cannot see
        // it, hence a check of its own.
        EXPECT_FALSE(exists(dir / "escaped.dat"));
    }
}

TEST_F(SlotTest, InitialFileListHoldsTheFirstContent) {
    ASSERT_TRUE(write_file(slot + "/job.xml", "<job_desc/>"));
    ASSERT_TRUE(write_file(slot + "/init_data.xml", "<app_init_data/>"));
    {
        ArchiveWriter writer(slot + "/in.zip");
        ASSERT_TRUE(writer.add("a.dat", "input"));
        ASSERT_TRUE(writer.close());
    }
    ChildResult result = in_slot([] {
        unzip_filenames = {"in.zip"};
        do_unzip_inputs();
        FILE* checkpoint = fopen("wrapper_checkpoint.txt", "w");  // as the driver writes it
        if (checkpoint) fclose(checkpoint);
        // Listing comes after unpacking, so a.dat counts as initial content and in.zip, deleted by
        // then, does not appear.
        get_initial_file_list();
    });
    ASSERT_EQ(0, result.exit_status) << result.error_output;
    std::vector<std::string> names;
    std::string list = lines_of(INITIAL_FILE_LIST);
    // Cuts the list at its newlines. For "a.dat\njob.xml\n" the ends are 5 and 13, and the search
    // from 14 finds nothing. A last line without a newline would be dropped.
    for (size_t start = 0, end; (end = list.find('\n', start)) != std::string::npos; start = end + 1) {
        names.push_back(list.substr(start, end - start));
    }
    std::sort(names.begin(), names.end());
    // A vector, not a set, so a name listed twice would fail. The checkpoint already exists here,
    // yet must appear once, although the list also names it when it is absent.
    EXPECT_EQ(std::vector<std::string>({"a.dat", "init_data.xml", "job.xml", "wrapper_checkpoint.txt"}), names);
    EXPECT_FALSE(exists(slot + "/" INITIAL_FILE_LIST_TEMP));
}

TEST_F(SlotTest, InitialFileListTakesHiddenEntriesAndDirectories) {
    // Dot files count, but "." and ".." must not show up. Directories are listed without the
    // trailing slash that tree() puts after them.
    ASSERT_TRUE(write_file(slot + "/.hidden", ""));
    ASSERT_EQ(0, mkdir((slot + "/subdir").c_str(), 0755));
    ChildResult result = in_slot([] { get_initial_file_list(); });
    ASSERT_EQ(0, result.exit_status);
    std::string list = lines_of(INITIAL_FILE_LIST);
    // The checkpoint's name comes last: the list is made before it exists.
    EXPECT_TRUE(list == ".hidden\nsubdir\nwrapper_checkpoint.txt\n" ||
                list == "subdir\n.hidden\nwrapper_checkpoint.txt\n")
        << list;
}

// The log that the wrapper opens at its start is not the job's: the first
// listing leaves it out, unless it was in the slot before.
TEST_F(SlotTest, InitialFileListLeavesOutTheLogTheWrapperMade) {
    for (bool there_before : {false, true}) {
        SCOPED_TRACE(there_before);
        // Clears what the previous pass left. The stderr.txt made in the first pass would
        // otherwise look like one that was there before.
        unlink((slot + "/stderr.txt").c_str());
        unlink((slot + "/" INITIAL_FILE_LIST).c_str());
        if (there_before) {
            ASSERT_TRUE(write_file(slot + "/stderr.txt", "an earlier run\n"));
        }
        ChildResult result = in_slot([] {
            // Has to run before the listing, as in the wrapper's start: it is the call that makes
            // stderr.txt when the slot has none.
            hold_early_messages();
            get_initial_file_list();
        });
        ASSERT_EQ(0, result.exit_status);
        EXPECT_TRUE(exists(slot + "/stderr.txt"));
        EXPECT_EQ(std::string(there_before ? "stderr.txt\n" : "") + "wrapper_checkpoint.txt\n",
                  lines_of(INITIAL_FILE_LIST));
    }
}

TEST_F(SlotTest, InitialFileListThatCannotBeCreatedEndsWithStatusOne) {
    // A directory under the temporary name cannot be opened for writing, not even by root, whom
    // plain permission bits would not stop.
    ASSERT_EQ(0, mkdir((slot + "/" INITIAL_FILE_LIST_TEMP).c_str(), 0755));
    ChildResult result = in_slot([] { get_initial_file_list(); });
    EXPECT_EQ(1, result.exit_status);
    EXPECT_EQ(0u, result.error_output.find("can't create initial_file_list_temp")) << result.error_output;
    EXPECT_FALSE(exists(slot + "/" INITIAL_FILE_LIST));
}

// FIFOs under the list's names (the child's alarm ends a blocked open):
// the temporary name is made afresh in the FIFO's place, the list itself
// reads as absent.
TEST_F(SlotTest, InitialFileListNamesThatAreFifosDoNotBlock) {
    ASSERT_EQ(0, mkfifo((slot + "/" INITIAL_FILE_LIST_TEMP).c_str(), 0644));
    ChildResult result = in_slot([] { get_initial_file_list(); });
    EXPECT_EQ(0, result.exit_status) << result.error_output;
    struct stat sb;
    // lstat does not follow links, so this demands a regular file under the final name, and not
    // the FIFO renamed.
    EXPECT_TRUE(lstat((slot + "/" INITIAL_FILE_LIST).c_str(), &sb) == 0 && S_ISREG(sb.st_mode));
    // mkfifo fails on a name that exists, so the list just made has to go first.
    ASSERT_EQ(0, unlink((slot + "/" INITIAL_FILE_LIST).c_str()));
    ASSERT_EQ(0, mkfifo((slot + "/" INITIAL_FILE_LIST).c_str(), 0644));
    result = in_slot([this] {
        std::vector<std::string> read;
        read_initial_file_list(read);
        // The vector lives in the child's memory, so its size goes back through a file outside the
        // slot.
        write_file(dir / "read.txt", std::to_string(read.size()));
    });
    EXPECT_EQ(0, result.exit_status);
    EXPECT_EQ("0", read_file(dir / "read.txt"));
}

TEST_F(SlotTest, ReadingTheListStripsBlanksAndKeepsLongNamesWhole) {
    std::string long_name(255, 'L');
    ASSERT_TRUE(write_file(slot + "/" INITIAL_FILE_LIST, "  job.xml \n\n" + long_name + "\n\ttab\n"));
    ChildResult result = in_slot([this] {
        // The entry already present shows that reading appends to the vector and does not clear
        // it.
        std::vector<std::string> read = {"earlier"};
        read_initial_file_list(read);
        std::string joined;
        for (const std::string& name : read) joined += name + "|";
        write_file(dir / "read.txt", joined);
    });
    ASSERT_EQ(0, result.exit_status);
    // The blank line survives as an empty entry, seen as the double bar after job.xml. Line
    // positions are kept and only blanks around a name are cut.
    EXPECT_EQ("earlier|job.xml||" + long_name + "|tab|", read_file(dir / "read.txt"));
    unlink((slot + "/" INITIAL_FILE_LIST).c_str());
    result = in_slot([this] {
        std::vector<std::string> read;
        read_initial_file_list(read);
        write_file(dir / "read.txt", std::to_string(read.size()));
    });
    EXPECT_EQ("0", read_file(dir / "read.txt"));
}

TEST(InVector, MatchesWholeEntriesCaseSensitively) {
    std::vector<std::string> list = {"job.xml", "a.dat", ""};
    EXPECT_TRUE(in_vector("a.dat", list));
    EXPECT_TRUE(in_vector("", list));
    EXPECT_FALSE(in_vector("A.dat", list));
    EXPECT_FALSE(in_vector("a.da", list));
    EXPECT_FALSE(in_vector("job.xml ", list));
    EXPECT_FALSE(in_vector("x", {}));
}

TEST_F(SlotTest, OutputsAreTheNewFilesMatchingAPattern) {
    for (const char* name : {"job.xml", "out_initial", "result_initial"}) ASSERT_TRUE(write_file(slot + "/" + name, name));
    // This child writes the list and the next one reads it, so the file on disk is all that links
    // the two steps, as after a restart of the wrapper.
    ChildResult result = in_slot([] { get_initial_file_list(); });
    ASSERT_EQ(0, result.exit_status);
    for (const char* name : {"result_1", "stdout.txt", "a.dat", "my_result"}) ASSERT_TRUE(write_file(slot + "/" + name, name));
    result = in_slot([] {
        zip_filename = "out.zip";
        // "out" matches anywhere, so it takes stdout.txt; "^res" takes result_1 but not my_result,
        // and a.dat matches neither. out_initial and result_initial would match too, but they are
        // on the initial list.
        set_patterns({"out", "^res"});
        do_zip_outputs();
    });
    ASSERT_EQ(0, result.exit_status) << result.error_output;
    EXPECT_TRUE(result.error_output ==
                    "output archive out.zip holds 2 files: result_1, stdout.txt; compressed on 1 thread\n" ||
                result.error_output ==
                    "output archive out.zip holds 2 files: stdout.txt, result_1; compressed on 1 thread\n")
        << result.error_output;
    EXPECT_EQ(std::vector<std::string>({"result_1", "stdout.txt"}), member_names(slot + "/out.zip"));
    EXPECT_FALSE(exists(slot + "/" TEMP_ZIP_NAME));
}

// A pattern that cannot answer for a name must not leave that file out of
// the archive in silence: the job ends as when the archive cannot be built.
TEST_F(SlotTest, PatternWithoutAnAnswerEndsWithStatusOne) {
    for (const char* name : {"result_1", "a.dat"}) ASSERT_TRUE(write_file(slot + "/" + name, name));
    ChildResult result = in_slot([] {
        zip_filename = "out.zip";
        set_patterns({"^res", "dat"});
        // Index 1 is "dat". a.dat fails "^res" and so reaches the damaged pattern, while result_1
        // is settled by the first one and must not be put to the second.
        zip_patterns[1]->code[0] = 0;  // a damaged program: re_exec_w refuses it
        do_zip_outputs();
    });
    EXPECT_EQ(1, result.exit_status);
    EXPECT_NE(result.error_output.find("re_exec_w() failed: -1 (invalid argument) for pattern \"dat\" and file "
                                       "\"a.dat\"\n"),
              std::string::npos)
        << result.error_output;
    // Neither the output archive nor its temporary file may remain after the failure.
    EXPECT_EQ(std::set<std::string>({"result_1", "a.dat"}), tree(slot));
}

TEST_F(SlotTest, ExistingOutputNameMeansNoArchive) {
    ASSERT_TRUE(write_file(slot + "/out.zip", "<soft_link>../elsewhere/out.zip</soft_link>\n"));
    ASSERT_TRUE(write_file(slot + "/result_1", "r"));
    ChildResult result = in_slot([] {
        zip_filename = "out.zip";
        // result_1 matches and no initial list exists to exclude it, so the existing out.zip is
        // the sole reason that nothing is packed.
        set_patterns({"res"});
        do_zip_outputs();
    });
    EXPECT_EQ(0, result.exit_status);
    EXPECT_EQ("", result.error_output);
    EXPECT_EQ(std::set<std::string>({"out.zip", "result_1"}), tree(slot));
    EXPECT_EQ("<soft_link>../elsewhere/out.zip</soft_link>\n", lines_of("out.zip"));
}

TEST_F(SlotTest, NoMatchingFileGivesAnArchiveOfNoMembers) {
    ASSERT_TRUE(write_file(slot + "/a.dat", "a"));
    ChildResult result = in_slot([] {
        zip_filename = "out.zip";
        set_patterns({"^res"});
        do_zip_outputs();
    });
    ASSERT_EQ(0, result.exit_status) << result.error_output;
    // The member list alone would not show that an archive was made, so the file itself is checked
    // as well.
    EXPECT_TRUE(exists(slot + "/out.zip"));
    EXPECT_TRUE(member_names(slot + "/out.zip").empty());
}

TEST_F(SlotTest, NoOutputArchiveNamedDoesNothing) {
    ASSERT_TRUE(write_file(slot + "/result_1", "r"));
    ChildResult result = in_slot([] {
        zip_filename = "";
        // result_1 matches this pattern, so the unchanged slot cannot be put down to a lack of
        // files to pack.
        set_patterns({"res"});
        do_zip_outputs();
    });
    EXPECT_EQ(0, result.exit_status);
    EXPECT_EQ(std::set<std::string>({"result_1"}), tree(slot));
}

TEST_F(SlotTest, ArchiveThatCannotBeRenamedEndsWithStatusOne) {
    ASSERT_TRUE(write_file(slot + "/result_1", "r"));
    ChildResult result = in_slot([] {
        zip_filename = "no_such_dir/out.zip";  // rename (and the move fallback) must fail
        set_patterns({"res"});
        do_zip_outputs();
    });
    EXPECT_EQ(1, result.exit_status);
    // The move command's own complaints may come first.
    const std::string message =
        "failed to rename temp.zip: -109\n"
        "can't rename temp.zip to the output archive no_such_dir/out.zip\n";
    // Must stop the test when the output is too short: the unsigned subtraction below would wrap
    // around and substr would throw.
    ASSERT_GE(result.error_output.size(), message.size());
    EXPECT_EQ(message, result.error_output.substr(result.error_output.size() - message.size()));
}

}  // namespace
