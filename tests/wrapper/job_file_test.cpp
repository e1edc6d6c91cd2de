// Reading job.xml into the task lists, and the macro substitution.
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "init_data.h"
#include "job_file.h"
#include "miofile.h"
#include "regexp.h"
#include "slot_support.h"
#include "xml_parser.h"

using slot_support::CWD_SLOT;

namespace {

// Runs each test in its own slot as working directory, with the job
// runner's globals as a fresh process has them.
class JobFileTest : public ::testing::Test {
protected:
    // A fixture member, so each test gets a new slot. parse_job_file() takes no path and looks for
    // job.xml by that bare name, which is why the slot must be the working directory.
    CWD_SLOT slot;

    void SetUp() override {
        ASSERT_TRUE(slot.entered());
        reset_globals();
    }
    void TearDown() override { reset_globals(); }

    // Puts back the state that one parse or one table row leaves behind. It runs on both sides of
    // a test, and loops call it so that a row's counts hold only that row's entries.
    static void reset_globals() {
        tasks.clear();
        daemons.clear();
        unzip_filenames.clear();
        zip_filename.clear();
        // zip_patterns holds plain pointers, so the patterns must be freed before clear() drops
        // the last reference to them.
        for (tag_regexp* re : zip_patterns) re_free(re);
        zip_patterns.clear();
        zip_pattern_texts.clear();
        aid.clear();
        aid.project_dir[0] = 0;
        // -1 stands for no device, because 0 is a valid device number. With both device numbers at
        // -1, $GPU_DEVICE_NUM stays in the text unreplaced.
        aid.gpu_device_num = -1;
        nthreads = 1;
        gpu_device_num = -1;
    }

    // The body is the complete text of the file, so tests can also pass truncated or empty
    // documents. The result is the parser's own return code.
    int parse(const std::string& body) {
        slot.write("job.xml", body);
        return parse_job_file();
    }
};

// Nothing is written to the new slot first, so the open fails. The cause is reported twice: a line
// on standard error, and job_file_failure() with the system's error text.
TEST_F(JobFileTest, MissingFileIsFopenFailure) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_job_file(), ERR_FOPEN_FAILED);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("can't open job file job.xml"),
              std::string::npos);
    EXPECT_EQ(job_file_failure(), "job file job.xml: No such file or directory");
}

// A job without any task is a successful parse, and an XML declaration before the root element is
// accepted.
TEST_F(JobFileTest, EmptyJobDescYieldsNothing) {
    EXPECT_EQ(parse("<?xml version=\"1.0\"?>\n<job_desc>\n</job_desc>\n"), 0);
    EXPECT_TRUE(tasks.empty());
    EXPECT_TRUE(daemons.empty());
    EXPECT_TRUE(unzip_filenames.empty());
    EXPECT_TRUE(zip_filename.empty());
    EXPECT_TRUE(zip_patterns.empty());
}

TEST_F(JobFileTest, SyntaxFaultsAreUnexpectedTagWithTheReasonNamed) {
    const struct {
        const char* text;
        const char* reason;  // part of job_file_failure()
        // Tasks closed before the fault stay in the list although the parse fails. In the row with
        // two tasks the first, empty one is complete and the second is cut off, so one is kept.
        size_t tasks_kept = 0;
    } cases[] = {
        {"", "job file job.xml: does not begin with the element <job_desc>"},
        {"<other></other>", "does not begin with the element <job_desc>"},
        {"<job_desc><task><application>a</application>", "before the end of <task> 1"},
        {"<job_desc><task></task><task><application>a</application>", "before the end of <task> 2", 1},
        {"<job_desc><unzip_input><zipfilename>z</zipfilename>", "before </unzip_input>"},
        {"<job_desc><zip_output>", "before </zip_output>"},
        {"<job_desc>", "job file job.xml: the input ends"},
    };
    for (const auto& c : cases) {
        reset_globals();
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(c.text), ERR_UNEXPECTED_XML_TAG) << c.text;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(tasks.size(), c.tasks_kept) << c.text;
        EXPECT_TRUE(daemons.empty()) << c.text;
        // The reasons are matched as parts, so a row may leave out the leading file name or the
        // rest of the sentence.
        EXPECT_NE(job_file_failure().find(c.reason), std::string::npos)
            << c.text << ": " << job_file_failure();
    }
}

TEST_F(JobFileTest, TasksAndDaemonsGoToTheirLists) {
    ASSERT_EQ(parse("<job_desc>\n"
                    "<task><application>a</application></task>\n"
                    "<task><application>b</application><daemon/></task>\n"
                    "</job_desc>\n"),
              0);
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_EQ(daemons.size(), 1u);
    EXPECT_EQ(tasks[0].application, "a");
    EXPECT_EQ(daemons[0].application, "b");
    // The file gives nothing but the application, so the values from here on are the defaults of a
    // task that has not been started.
    EXPECT_DOUBLE_EQ(tasks[0].weight, 1.0);
    EXPECT_DOUBLE_EQ(tasks[0].time_limit, 0);
    EXPECT_EQ(tasks[0].pid, 0);
    EXPECT_TRUE(tasks[0].first_checkpoint_look);
    EXPECT_FALSE(tasks[0].append_cmdline_args);
    EXPECT_FALSE(tasks[0].multi_process);
}

TEST_F(JobFileTest, DaemonBooleanForms) {
    // The number is read with its base prefix: 0x10 is 16 and so true, where a decimal reading
    // would stop after the 0 and give false. A value that is not a number leaves the task an
    // ordinary one, and the parse still succeeds.
    struct {
        const char* element;
        bool is_daemon;
    } cases[] = {
        {"<daemon>0</daemon>", false},
        {"<daemon>1</daemon>", true},
        {"<daemon/>", true},
        {"<daemon>0x10</daemon>", true},
        {"<daemon>true</daemon>", false},  // not an integer: not read
    };
    for (const auto& c : cases) {
        reset_globals();
        testing::internal::CaptureStderr();
        ASSERT_EQ(parse(std::string("<job_desc><task><application>a</application>") +
                        c.element + "</task></job_desc>"),
                  0);
        testing::internal::GetCapturedStderr();
        // Both lists are checked, since a task must land in exactly one of them.
        EXPECT_EQ(daemons.size(), c.is_daemon ? 1u : 0u) << c.element;
        EXPECT_EQ(tasks.size(), c.is_daemon ? 0u : 1u) << c.element;
    }
}

// Every element gets a value different from its default, so one that was skipped would show. The
// unknown element inside the task must not make the parse fail.
TEST_F(JobFileTest, EveryTaskElementIsRead) {
    ASSERT_EQ(parse("<job_desc><task>\n"
                    "<application>app</application>\n"
                    "<exec_dir>sub</exec_dir>\n"
                    "<setenv>A=1</setenv>\n"
                    "<setenv>B=$NTHREADS</setenv>\n"
                    "<stdin_filename>in</stdin_filename>\n"
                    "<stdout_filename>out</stdout_filename>\n"
                    "<stderr_filename>err</stderr_filename>\n"
                    "<command_line>first</command_line>\n"
                    "<command_line>second &amp; more</command_line>\n"
                    "<checkpoint_filename>ck</checkpoint_filename>\n"
                    "<fraction_done_filename>fd</fraction_done_filename>\n"
                    "<weight>2.5</weight>\n"
                    "<multi_process>1</multi_process>\n"
                    "<append_cmdline_args/>\n"
                    "<time_limit>10</time_limit>\n"
                    "<unknown_inside>x</unknown_inside>\n"
                    "</task></job_desc>"),
              0);
    ASSERT_EQ(tasks.size(), 1u);
    const TASK& t = tasks[0];
    EXPECT_EQ(t.application, "app");
    EXPECT_EQ(t.exec_dir, "sub");
    // Repeated setenv elements add up in file order, unlike command_line, where a later one
    // replaces the earlier.
    ASSERT_EQ(t.setenv_list.size(), 2u);
    EXPECT_EQ(t.setenv_list[0], "A=1");
    // Macros are already replaced while the file is read: reset_globals() set nthreads to 1, so
    // B=$NTHREADS is stored as B=1.
    EXPECT_EQ(t.setenv_list[1], "B=1");
    EXPECT_EQ(t.stdin_filename, "in");
    EXPECT_EQ(t.stdout_filename, "out");
    EXPECT_EQ(t.stderr_filename, "err");
    // The second element wins over the first, and the entity &amp; has been decoded to a plain
    // ampersand.
    EXPECT_EQ(t.command_line, "second & more");
    EXPECT_EQ(t.checkpoint_filename, "ck");
    EXPECT_EQ(t.fraction_done_filename, "fd");
    EXPECT_DOUBLE_EQ(t.weight, 2.5);
    EXPECT_TRUE(t.multi_process);
    EXPECT_TRUE(t.append_cmdline_args);
    EXPECT_DOUBLE_EQ(t.time_limit, 10);
}

// An unknown element at the top level is not skipped as a whole. Its start tag, its text and its
// end tag are each met as a separate token and logged, yet the parse succeeds.
TEST_F(JobFileTest, UnknownTopLevelElementGivesThreeLines) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse("<job_desc><mystery>x</mystery></job_desc>"), 0);
    std::string log = testing::internal::GetCapturedStderr();
    size_t a = log.find(" unexpected tag in job.xml: mystery\n");
    size_t b = log.find(" unexpected text in job.xml: x\n");
    size_t c = log.find(" unexpected tag in job.xml: /mystery\n");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    ASSERT_NE(c, std::string::npos) << log;
    // The positions prove the order of the lines, which finding them alone would not.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
}

TEST_F(JobFileTest, ArchivesAreCollected) {
    ASSERT_EQ(parse("<job_desc>\n"
                    "<unzip_input><zipfilename>in1.zip</zipfilename>"
                    "<zipfilename>in2.zip</zipfilename></unzip_input>\n"
                    "<zip_output><zipfilename>first.zip</zipfilename>"
                    "<filename>out_.*</filename></zip_output>\n"
                    "<zip_output><zipfilename>second.zip</zipfilename>"
                    "<filename>^result$</filename></zip_output>\n"
                    "</job_desc>"),
              0);
    ASSERT_EQ(unzip_filenames.size(), 2u);
    EXPECT_EQ(unzip_filenames[0], "in1.zip");
    EXPECT_EQ(unzip_filenames[1], "in2.zip");
    // The two zip_output elements merge into one archive: the later name replaces first.zip, while
    // the patterns of both are kept. Files matching either pattern therefore belong to second.zip.
    EXPECT_EQ(zip_filename, "second.zip");
    EXPECT_EQ(zip_patterns.size(), 2u);
    // The pattern texts are kept beside the compiled patterns, in the same order.
    EXPECT_EQ(zip_pattern_texts, std::vector<std::string>({"out_.*", "^result$"}));
}

TEST_F(JobFileTest, PatternThatDoesNotCompileEndsTheProcess) {
    slot.write("job.xml",
               "<job_desc><zip_output><filename>a(b</filename></zip_output></job_desc>");
    // The parse ends the process with status 1 instead of returning an error, so it has to run in
    // the child process that EXPECT_EXIT makes. The unclosed group is what fails to compile, and
    // the error number may be negative.
    EXPECT_EXIT(parse_job_file(), ::testing::ExitedWithCode(1), "re_comp_w\\(\\) failed: -?[0-9]+");
}

TEST_F(JobFileTest, StrayTokensInArchiveElementsAreLogged) {
    testing::internal::CaptureStderr();
    ASSERT_EQ(parse("<job_desc><unzip_input><odd/>text</unzip_input>"
                    "<zip_output><strange/></zip_output></job_desc>"),
              0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("unexpected tag in job.xml: odd/"), std::string::npos) << log;
    // Inside an archive element stray text is logged as a tag too, whereas at the top level it
    // gets a message of its own. An empty element keeps its slash in the name.
    EXPECT_NE(log.find("unexpected tag in job.xml: text"), std::string::npos) << log;
    EXPECT_NE(log.find("unexpected tag in job.xml: strange/"), std::string::npos) << log;
}

// ---- macro substitution ----

TEST_F(JobFileTest, MacroSubstitutionTable) {
    // An empty project directory becomes a dot, so $PROJECT_DIR/x stays a usable relative path.
    // The device from the init data goes before the one from the option: with 1 and 3 the result
    // is 1. Device 0 counts as given, and only when both are -1 does the macro stay as it is.
    struct {
        const char* project_dir;
        int aid_device;
        int option_device;
        int threads;
        const char* in;
        const char* out;
    } cases[] = {
        {"", -1, -1, 1, "-n $NTHREADS", "-n 1"},
        {"", -1, -1, 4, "$NTHREADS$NTHREADS", "44"},
        {"", -1, -1, 1, "plain text", "plain text"},
        {"", -1, -1, 1, "$PROJECT_DIR/x", "./x"},
        {"/p", -1, -1, 1, "$PROJECT_DIR/x", "/p/x"},
        {"", -1, -1, 1, "gpu $GPU_DEVICE_NUM", "gpu $GPU_DEVICE_NUM"},
        {"", -1, 3, 1, "gpu $GPU_DEVICE_NUM", "gpu 3"},
        {"", 1, 3, 1, "gpu $GPU_DEVICE_NUM", "gpu 1"},
        {"", 0, -1, 1, "gpu $GPU_DEVICE_NUM", "gpu 0"},
    };
    for (const auto& c : cases) {
        snprintf(aid.project_dir, sizeof aid.project_dir, "%s", c.project_dir);
        aid.gpu_device_num = c.aid_device;
        gpu_device_num = c.option_device;
        nthreads = c.threads;
        char text[JOB_TEXT_LEN];
        // Substitution rewrites the text in place, so the literal is copied into a writable buffer
        // first.
        snprintf(text, sizeof text, "%s", c.in);
        EXPECT_EQ(macro_substitute(text), 0) << c.in;
        EXPECT_STREQ(text, c.out) << c.in;
    }
}

// The volunteer's checkpoint period, in whole seconds, for a program's own
// interval option; 0 when the init data gives none.
TEST_F(JobFileTest, CheckpointPeriodMacro) {
    // The period is rounded, not cut off: 59.6 gives 60. A negative period is treated like a
    // missing one and gives 0.
    struct {
        double period;
        const char* out;
    } cases[] = {{300, "-cpt 300"}, {59.6, "-cpt 60"}, {0, "-cpt 0"}, {-5, "-cpt 0"}};
    for (const auto& c : cases) {
        aid.checkpoint_period = c.period;
        char text[JOB_TEXT_LEN] = "-cpt $CHECKPOINT_PERIOD";
        EXPECT_EQ(macro_substitute(text), 0);
        EXPECT_STREQ(text, c.out) << c.period;
    }
    aid.checkpoint_period = 0;
}

// <fraction_done_pattern> is FILE:REGEX, split at the first colon; a form
// the wrapper cannot use is named before the job starts.
TEST_F(JobFileTest, FractionDonePatternIsReadAndChecked) {
    // Only the first colon splits, so "run.log:time: ([0-9.]+)%" keeps its second colon in the
    // pattern. Without a colon the file stays empty and the whole text becomes the pattern. An
    // empty pattern after the colon gets the same fault as a missing colon.
    struct {
        const char* text;
        const char* file;
        const char* pattern;
        const char* fault;  // part of progress_pattern_fault, "" for none
    } cases[] = {
        {"md.log:^Step (\\d+) of (\\d+)", "md.log", "^Step (\\d+) of (\\d+)", ""},
        {"run.log:time: ([0-9.]+)%", "run.log", "time: ([0-9.]+)%", ""},
        {"no colon (\\d+)", "", "no colon (\\d+)", "is not FILE:REGEX"},
        {"log.txt:", "log.txt", "", "is not FILE:REGEX"},
        {"log.txt:done (\\d+", "log.txt", "done (\\d+", "does not compile"},
        {"log.txt:done", "log.txt", "done", "has no group"},
    };
    for (const auto& c : cases) {
        TASK t;
        MIOFILE mf;
        // TASK::parse() begins behind the opening task tag, so the text has only the closing one.
        std::string xml = std::string("<application>a</application><fraction_done_pattern>") + c.text +
                          "</fraction_done_pattern></task>";
        mf.init_buf_read(xml.c_str());
        XML_PARSER xp(&mf);
        // Reading succeeds even for an unusable pattern. The fault comes from
        // progress_pattern_fault(), which is asked separately.
        ASSERT_EQ(t.parse(xp), 0) << c.text;
        EXPECT_EQ(t.fraction_done_pattern_file, c.file) << c.text;
        EXPECT_EQ(t.fraction_done_pattern, c.pattern) << c.text;
        std::string fault = progress_pattern_fault(t);
        if (c.fault[0]) {
            EXPECT_NE(fault.find(c.fault), std::string::npos) << c.text << ": " << fault;
        } else {
            EXPECT_EQ(fault, "") << c.text;
        }
    }
}

TEST_F(JobFileTest, ReplacementHoldingThePatternEnds) {
    // A project directory that itself holds "$NTHREADS" must not loop.
    snprintf(aid.project_dir, sizeof aid.project_dir, "/d/$PROJECT_DIR");
    // Each occurrence is replaced once, and the search goes on behind the inserted text. Searching
    // from the start again would find the macro inside its own replacement and never finish.
    char text[JOB_TEXT_LEN] = "$PROJECT_DIR and $PROJECT_DIR";
    EXPECT_EQ(macro_substitute(text), 0);
    EXPECT_STREQ(text, "/d/$PROJECT_DIR and /d/$PROJECT_DIR");

    // The same rule in the helper itself: each X becomes XX, and the new ones are not replaced
    // again.
    char small[16] = "aXbXc";
    EXPECT_EQ(str_replace_all(small, sizeof small, "X", "XX"), 0);
    EXPECT_STREQ(small, "aXXbXXc");
}

TEST_F(JobFileTest, SubstitutionThatWouldOverflowIsRefused) {
    // Eight bytes hold seven characters and the terminating zero. The text grows from 4 characters
    // to 6 and then to 7. The last replacement would make 8, which needs a ninth byte, so it is
    // refused.
    char small[8] = "a$Nb";
    EXPECT_EQ(str_replace_all(small, sizeof small, "$N", "1234"), 0);  // 7 chars fit
    EXPECT_STREQ(small, "a1234b");
    EXPECT_EQ(str_replace_all(small, sizeof small, "1", "12"), 0);  // exactly 7
    EXPECT_STREQ(small, "a12234b");
    EXPECT_EQ(str_replace_all(small, sizeof small, "a", "aa"), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "a12234b");  // unchanged

    // A long project directory repeated in a long text.
    memset(aid.project_dir, 'p', 200);
    // memset writes no terminating zero, so the end of the string is set by hand.
    aid.project_dir[200] = 0;
    std::string many;
    // Each repetition is 13 characters long, 1300 in all, and grows to 201 with the long
    // directory, which would make 20100.
    for (int i = 0; i < 100; i++) many += "$PROJECT_DIR ";
    char text[JOB_TEXT_LEN];
    snprintf(text, sizeof text, "%s", many.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(macro_substitute(text), ERR_BUFFER_OVERFLOW);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("after macro substitution"),
              std::string::npos);
    // The caller gets its original text back whole, not one with some of the macros already
    // replaced.
    EXPECT_EQ(std::string(text), many);
}

TEST_F(JobFileTest, TextThatDoesNotFitRefusesTheJob) {
    // A task never runs with an element left out: the earlier value, or
    // none, would give the program other arguments, directory or
    // environment than asked.
    memset(aid.project_dir, 'p', 200);
    aid.project_dir[200] = 0;
    std::string many;
    for (int i = 0; i < 100; i++) many += "$PROJECT_DIR ";
    // As many characters as the buffer has bytes, which leaves no room for the terminating zero:
    // the shortest text that does not fit.
    const std::string too_long(JOB_TEXT_LEN, 'x');
    // The rows reach the refusal in different ways: text too long as written, text that fits until
    // its macros are replaced, and an element nested where only text may stand. In the first row a
    // valid command_line came before, and it must not be used in place of the refused one.
    struct CASE {
        const char* what;
        std::string task_body;
        const char* element;
    } cases[] = {
        {"command_line growing past the buffer by macros",
         "<command_line>short</command_line><command_line>" + many + "</command_line>",
         "<command_line>"},
        {"command_line longer than the buffer", "<command_line>" + too_long + "</command_line>",
         "<command_line>"},
        {"exec_dir longer than the buffer", "<exec_dir>" + too_long + "</exec_dir>", "<exec_dir>"},
        {"setenv growing past the buffer", "<setenv>A=" + many + "</setenv>", "<setenv>"},
        {"command_line holding an element", "<command_line>a<b/>c</command_line>",
         "<command_line>"},
    };
    for (const CASE& c : cases) {
        tasks.clear();
        testing::internal::CaptureStderr();
        // A valid second task follows the refused one. The empty list afterwards shows that the
        // job is given up as a whole and not run with the tasks that are left.
        int retval = parse("<job_desc><task><application>a</application>" + c.task_body +
                           "</task><task><application>b</application></task></job_desc>");
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(retval, ERR_UNEXPECTED_XML_TAG) << c.what;
        EXPECT_TRUE(tasks.empty()) << c.what;
        // The reason names the task by its number, counted from 1, and its application, then the
        // element at fault.
        EXPECT_NE(job_file_failure().find(std::string("task 1 a: ") + c.element), std::string::npos)
            << c.what << ": " << job_file_failure();
    }
    // An empty element is a value, not a refusal.
    tasks.clear();
    ASSERT_EQ(parse("<job_desc><task><application>a</application><command_line/>"
                    "<exec_dir/></task></job_desc>"),
              0);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].command_line, "");
    // The loop above left a reason behind, so this also shows that a successful parse clears it.
    EXPECT_EQ(job_file_failure(), "");
}

// An empty pattern is found at every position, so without a special case the replacement would go
// on until the buffer is full.
TEST_F(JobFileTest, EmptyPatternChangesNothing) {
    char text[16] = "abc";
    EXPECT_EQ(str_replace_all(text, sizeof text, "", "x"), 0);
    EXPECT_STREQ(text, "abc");
}

}  // namespace
