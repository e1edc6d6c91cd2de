// The job check: broken jobs each give their error at their line; a sound
// job gives none; the helpers for near names and shell globs.
#include "job_check.h"
#include "tools/sim_test_support.h"
#include "zip/lying_archive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using sim_test::script;

// One problem that a job must raise. The line counts from 1 in job.xml, and the text is a part of
// what format_problem writes, not the whole of it.
struct Expected {
    int line;
    CheckProblem::Level level;
    const char* says;  // "@" stands for the job directory
};

// The name becomes the name of the test, so it must be unique in the table and hold just letters,
// digits or underscores. The expected list need not be complete: further problems do not fail the
// case.
struct BrokenJob {
    const char* name;
    std::string job_xml;
    std::vector<Expected> expected;
};

const CheckProblem::Level E = CheckProblem::ERROR;
const CheckProblem::Level W = CheckProblem::WARNING;
const CheckProblem::Level N = CheckProblem::NOTE;

// Every case's job directory holds these files.
void lay_out_files(const std::string& dir) {
    script(dir + "/prog.sh", "sleep 1");
    script(dir + "/multi.sh", "sleep 1");
    std::filesystem::create_directories(dir + "/bin");
    script(dir + "/bin/tool.sh", "true");
    // The temporary stream is destroyed at the end of the statement, so the file is written and
    // closed before chmod and before the check reads it. The carriage return becomes part of the
    // interpreter's name.
    std::ofstream(dir + "/crlf.sh") << "#!/bin/sh\r\ntrue\r\n";
    chmod((dir + "/crlf.sh").c_str(), 0755);
    std::ofstream(dir + "/nointerp.sh") << "#!/no/such/interpreter\ntrue\n";
    chmod((dir + "/nointerp.sh").c_str(), 0755);
    std::ofstream(dir + "/noexec.sh") << "#!/bin/sh\ntrue\n";
    // This script has a good first line and lacks just the permission. The other faulty scripts
    // and plain.txt are made executable, so the permission cannot be what is reported for them.
    chmod((dir + "/noexec.sh").c_str(), 0644);
    std::ofstream(dir + "/plain.txt") << "not a program\n";
    chmod((dir + "/plain.txt").c_str(), 0755);
    std::ofstream(dir + "/notzip.zip") << "not an archive\n";
    // A real program, for the rows in which a shell script would add its own warning about
    // multi_process.
    std::filesystem::copy_file("/bin/true", dir + "/true_prog");
    ziptest::ARCHIVE escaping(dir + "/escaping.zip");
    escaping.add("fine.txt", "x");
    // Two steps up lead out of the directory the archive is unpacked in. The good member before it
    // lets the test see that the refusal names the bad member and not simply the first.
    escaping.add("../../escaped.txt", "x");
    escaping.close();
    // Archives the wrapper does not unpack: a member at the name of one of
    // its files, a link member out of the slot, the output archive's name.
    ziptest::ARCHIVE reserved(dir + "/reserved.zip");
    reserved.add("fine.txt", "x");
    reserved.add("job.xml", "<job_desc></job_desc>\n");
    reserved.close();
    ziptest::ARCHIVE out_link(dir + "/outlink.zip");
    out_link.add_link("key.txt", "/etc/passwd");
    out_link.close();
    ziptest::ARCHIVE output_name(dir + "/outname.zip");
    // This name is a fault just together with a job whose zip_output writes o.zip, as the row
    // InputArchiveReplacingTheOutputArchive does.
    output_name.add("o.zip", "x");
    output_name.close();
    // The rows about plain input files need a file that exists, since the warning is for names
    // that the job directory holds.
    std::ofstream(dir + "/data.csv") << "1.5,2.5\n";
}

std::string task(const std::string& app, const std::string& extra = "<multi_process/>") {
    return "<task><application>" + app + "</application>" + extra + "</task>\n";
}

// It stands before the table because both are built at run time in the order of their definitions.
// 5000 is too long for one argument yet under the 8191 an element may have, so the argument limit
// is the one reported.
const std::string kLong(5000, 'a');

const std::vector<BrokenJob> kBrokenJobs = {
    {"MisspelledElement",
     "<job_desc>\n<task>\n<aplication>prog.sh</aplication>\n</task>\n</job_desc>\n",
     {{3, E, "did you mean <application>?"}, {2, E, "no <application>"}}},
    {"MisspelledTopLevelElement",
     "<job_desc>\n<zip_ouptut><zipfilename>o.zip</zipfilename></zip_ouptut>\n"
     "<task><application>prog.sh</application><multi_process/></task>\n</job_desc>\n",
     {{2, E, "did you mean <zip_output>?"}}},
    {"MisspelledIsolateElement",
     "<job_desc>\n<isolate><network/><read_only_path>/d</read_only_path>\n<netwrok/></isolate>\n" +
         task("prog.sh") + "</job_desc>\n",
     {{3, E, "did you mean <network>?"}}},
    {"ElementNameCutShort",
     "<job_desc>\n<task><application>prog.sh</application><multi_process/>\n"
     "<fraction_done_file>p.txt</fraction_done_file>\n</task>\n</job_desc>\n",
     {{3, E, "did you mean <fraction_done_filename>?"}}},
    {"MpiLauncherWithoutMultiProcess",
     "<job_desc>\n<task><application>true_prog</application>\n"
     "<command_line>/usr/bin/mpiexec -n 4 ./x</command_line>\n</task>\n</job_desc>\n",
     {{3, W, "runs mpiexec and the task has no <multi_process/>: a suspend stops mpiexec alone"}}},
    {"TaskElementOutsideTask",
     "<job_desc>\n<command_line>-v</command_line>\n" + task("prog.sh") + "</job_desc>\n",
     {{2, E, "belongs inside <task>"}}},
    {"NotWellFormed",
     "<job_desc>\n<task>\n<application>prog.sh</aplication>\n<multi_process/>\n</task>\n</job_desc>\n",
     {{3, E, "not closed by </application>"}}},
    {"NoDocumentElement", "<job>\n" + task("prog.sh") + "</job>\n", {{1, E, "must be <job_desc>"}}},
    {"EndsInsideTask", "<job_desc>\n<task>\n<application>prog.sh</application>\n",
     {{2, E, "ends inside this <task>"}}},
    {"EmptyTag", "<job_desc>\n<>\n" + task("prog.sh") + "</job_desc>\n", {{2, E, "<job_desc> <>: unknown element"}}},
    {"StrayText", "<job_desc>\n" + task("prog.sh") + "stray words\n</job_desc>\n",
     {{3, E, "unexpected text \"stray words\""}}},
    {"MissingApplication", "<job_desc>\n" + task("nosuch") + "</job_desc>\n", {{2, E, "\"nosuch\" is missing"}}},
    {"NotExecutable", "<job_desc>\n" + task("noexec.sh") + "</job_desc>\n", {{2, E, "is not executable"}}},
    {"NeitherProgramNorScript", "<job_desc>\n" + task("plain.txt") + "</job_desc>\n",
     {{2, E, "neither a program nor a script"}}},
    {"ScriptWithCarriageReturn", "<job_desc>\n" + task("crlf.sh") + "</job_desc>\n",
     {{2, E, "ends in a carriage return"}}},
    {"InterpreterNotThere", "<job_desc>\n" + task("nointerp.sh") + "</job_desc>\n",
     {{2, E, "the interpreter /no/such/interpreter"}}},
    {"SubfolderWithoutProjectDir", "<job_desc>\n" + task("bin/tool.sh") + "</job_desc>\n",
     {{2, E, "write $PROJECT_DIR/bin/tool.sh"}}},
    {"ProjectDirWithoutSlash", "<job_desc>\n" + task("$PROJECT_DIRbin/tool.sh") + "</job_desc>\n",
     {{2, E, "no '/' after $PROJECT_DIR"}}},
    {"ShellScriptWithoutMultiProcess", "<job_desc>\n" + task("prog.sh", "") + "</job_desc>\n",
     {{2, W, "no <multi_process/>"}}},
    {"FlagThatIsNotANumber",
     "<job_desc>\n<task><application>prog.sh</application>\n<multi_process>yes</multi_process></task>\n"
     "</job_desc>\n",
     {{3, E, "\"yes\" is not a flag"}, {2, W, "no <multi_process/>"}}},
    {"GlobPattern",
     "<job_desc>\n" + task("prog.sh") +
         "<zip_output>\n<zipfilename>o.zip</zipfilename>\n<filename>*.txt</filename>\n</zip_output>\n</job_desc>\n",
     {{5, E, "write \\.txt$"}}},
    {"GlobPatternThatCompiles",
     "<job_desc>\n" + task("prog.sh") +
         "<zip_output>\n<zipfilename>o.zip</zipfilename>\n<filename>out*.dat</filename>\n</zip_output>\n"
         "</job_desc>\n",
     {{5, W, "write ^out.*\\.dat$"}}},
    {"PatternThatDoesNotCompile",
     "<job_desc>\n" + task("prog.sh") +
         "<zip_output>\n<zipfilename>o.zip</zipfilename>\n<filename>res(ult</filename>\n</zip_output>\n"
         "</job_desc>\n",
     {{5, E, "does not compile"}}},
    {"MissingInputArchive",
     "<job_desc>\n<unzip_input>\n<zipfilename>in.zip</zipfilename>\n</unzip_input>\n" + task("prog.sh") +
         "</job_desc>\n",
     {{3, E, "\"in.zip\" is not in the job directory"}}},
    {"InputThatIsNoArchive",
     "<job_desc>\n<unzip_input><zipfilename>notzip.zip</zipfilename></unzip_input>\n" + task("prog.sh") +
         "</job_desc>\n",
     {{2, E, "is not a ZIP archive"}}},
    {"InputArchiveWithAMemberTheWrapperRefuses",
     "<job_desc>\n<unzip_input><zipfilename>escaping.zip</zipfilename></unzip_input>\n" + task("prog.sh") +
         "</job_desc>\n",
     {{2, E, "the wrapper refuses \"escaping.zip\""}, {2, E, "member \"../../escaped.txt\""}}},
    {"InputArchiveReplacingTheWrappersFile",
     "<job_desc>\n<unzip_input><zipfilename>reserved.zip</zipfilename></unzip_input>\n" + task("prog.sh") +
         "</job_desc>\n",
     {{2, E, "the wrapper refuses \"reserved.zip\""}, {2, E, "would replace the wrapper's job.xml; member \"job.xml\""}}},
    {"InputArchiveWithALinkOutOfTheSlot",
     "<job_desc>\n<unzip_input><zipfilename>outlink.zip</zipfilename></unzip_input>\n" + task("prog.sh") +
         "</job_desc>\n",
     {{2, E, "a link member to /etc/passwd leaves the slot; member \"key.txt\""}}},
    {"InputArchiveReplacingTheOutputArchive",
     "<job_desc>\n<unzip_input><zipfilename>outname.zip</zipfilename></unzip_input>\n" + task("prog.sh") +
         "<zip_output><zipfilename>o.zip</zipfilename><filename>x</filename></zip_output>\n</job_desc>\n",
     {{2, E, "would replace the output archive o.zip; member \"o.zip\""}}},
    {"PlainInputFileOnTheCommandLine",
     "<job_desc>\n<task><application>true_prog</application>\n<command_line>--input data.csv</command_line>\n"
     "</task>\n</job_desc>\n",
     {{3, W, "\"data.csv\" names a file of the job directory, which the slot holds as a soft-link file"},
      {3, W, "write $PROJECT_DIR/data.csv"}}},
    {"PlainInputFileAfterAnEqualsSign",
     "<job_desc>\n<task><application>true_prog</application>\n<command_line>--input=./data.csv</command_line>\n"
     "</task>\n</job_desc>\n",
     {{3, W, "\"data.csv\" names a file of the job directory"}}},
    {"OneSetenvDropsPathAndHome",
     "<job_desc>\n<task><application>true_prog</application>\n<setenv>LANG=C</setenv></task>\n</job_desc>\n",
     {{2, W, "task 1 <setenv>: with <setenv> the task's environment is its <setenv> entries alone: PATH and HOME are "
             "not set"}}},
    {"SetenvGivingPathStillDropsHome",
     "<job_desc>\n<task><application>true_prog</application>\n<setenv>PATH=/usr/bin:/bin</setenv></task>\n"
     "</job_desc>\n",
     {{2, W, "HOME is not set"}}},
    {"CommandLineOverTheElementLimit",
     "<job_desc>\n<task><application>true_prog</application>\n<command_line>" + std::string(8200, 'x') +
         "</command_line>\n</task>\n</job_desc>\n",
     {{3, E, "more than the 8191 the wrapper reads; the wrapper refuses the job"}}},
    // The wrapper refuses a job whose confinement path it cannot read whole.
    {"IsolatePathOverTheElementLimit",
     "<job_desc>\n<isolate>\n<read_only_path>" + std::string(8200, 'x') + "</read_only_path>\n</isolate>\n" +
         task("prog.sh") + "</job_desc>\n",
     {{3, E, "more than the 8191 the wrapper reads; the wrapper refuses the job"}}},
    {"PatternOverItsBuffer",
     "<job_desc>\n" + task("prog.sh") + "<zip_output>\n<zipfilename>o.zip</zipfilename>\n<filename>" +
         std::string(300, 'p') + "</filename>\n</zip_output>\n</job_desc>\n",
     {{5, E, "its 300 characters are more than the 255 the wrapper reads; the wrapper passes it over"}}},
    {"ArgumentLongerThanATaskTakes",
     "<job_desc>\n<task><application>true_prog</application>\n<command_line>" + kLong +
         "</command_line>\n</task>\n</job_desc>\n",
     {{3, E, "argument 1 is 5000 characters"}}},
    {"ArgumentLongAfterMacros",
     "<job_desc>\n<task><application>true_prog</application>\n<command_line>" +
         [] {
             // As written the argument has 150 times 12, or 1800 characters. Each macro turns into
             // the project directory, 23 characters of temporary directory and 8 of /project, so
             // the argument grows to 4650.
             std::string s;
             for (int i = 0; i < 150; i++) s += "$PROJECT_DIR";
             return s;
         }() +
         "</command_line>\n</task>\n</job_desc>\n",
     {{3, E, "argument 1 is"}, {3, N, "expands to: @/project"}}},
    {"TooManyArguments",
     "<job_desc>\n<task><application>true_prog</application>\n<command_line>" +
         [] {
             // 300 arguments of one letter take just 600 characters with their blanks, far below
             // the 8191 of an element, so the count alone is at fault.
             std::string s;
             for (int i = 0; i < 300; i++) s += "a ";
             return s;
         }() +
         "</command_line>\n</task>\n</job_desc>\n",
     {{3, E, "300 arguments, more than the 254"}}},
    {"UnknownMacro",
     "<job_desc>\n<task><application>true_prog</application>\n<command_line>-n $NTHREAD</command_line>\n"
     "</task>\n</job_desc>\n",
     {{3, W, "$NTHREAD is not a macro"}}},
    {"MacrosExpanded",
     "<job_desc>\n<task><application>true_prog</application>\n<command_line>-t $NTHREADS -d "
     "$PROJECT_DIR/data</command_line>\n</task>\n</job_desc>\n",
     {{3, N, "expands to: -t 4 -d @/project/data"}}},
};

// Each case gets a directory of its own, so the job.xml of one case is not seen by another and
// cases can run at the same time.
class BrokenJobCheck : public ::testing::TestWithParam<BrokenJob> {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/nubra_check_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        lay_out_files(dir_);
    }
    void TearDown() override {
        // Given an error code, remove_all reports a failure there instead of throwing, so a
        // cleanup that goes wrong does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string at_dir(std::string s) const {
        // The search goes on behind the inserted path and not at its start. An at sign within the
        // path itself would otherwise be replaced again and again without end. For example,
        // @/project/data becomes the job directory followed by /project/data.
        for (size_t p = s.find('@'); p != std::string::npos; p = s.find('@', p + dir_.size())) {
            s.replace(p, 1, dir_);
        }
        return s;
    }
    std::string dir_;
};

std::string listing(const JobCheck& c) {
    std::string s;
    for (const CheckProblem& p : c.problems) s += format_problem(p) + "\n";
    return s;
}

TEST_P(BrokenJobCheck, FindsEachProblemAtItsLine) {
    std::ofstream(dir_ + "/job.xml") << GetParam().job_xml;
    CheckSettings settings;
    settings.job_dir = dir_;
    // The rows that expect @/project compare with this path. The test does not create it, as the
    // expansion needs just its text.
    settings.project_dir = dir_ + "/project";
    // This 4 is what $NTHREADS turns into, hence the -t 4 of the row MacrosExpanded.
    settings.wrapper_args = {"--nthreads", "4"};
    JobCheck c = check_job(settings);
    for (const Expected& e : GetParam().expected) {
        std::string says = at_dir(e.says);
        bool found = false;
        for (const CheckProblem& p : c.problems) {
            // All the conditions must hold for the same problem: && binds tighter than |=, and
            // once found is true a later problem cannot clear it.
            found |= p.line == e.line && p.level == e.level && p.file == "job.xml" &&
                     format_problem(p).find(says) != std::string::npos;
        }
        EXPECT_TRUE(found) << "line " << e.line << ": " << says << "\n" << listing(c);
    }
    for (const CheckProblem& p : c.problems) {
        // Messages may quote text of the job, which can hold newlines. A problem still has to
        // print as one line, or a listing would no longer show one problem a line.
        EXPECT_EQ(format_problem(p).find('\n'), std::string::npos) << format_problem(p);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenJobCheck, ::testing::ValuesIn(kBrokenJobs),
                         [](const ::testing::TestParamInfo<BrokenJob>& i) { return std::string(i.param.name); });

TEST(JobCheck, SoundJobHasNoErrorAndGivesTheTasksAsTheWrapperReadsThem) {
    char tmpl[] = "/tmp/nubra_check_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    lay_out_files(dir);
    // The job holds things that might be taken for faults and must pass: a declaration, a comment,
    // a script in a subfolder named through $PROJECT_DIR, a second command_line, and a pattern
    // that is already a regular expression.
    std::ofstream(dir + "/job.xml")
        << "<?xml version=\"1.0\"?>\n<!-- a comment -->\n<job_desc>\n"
           "<task><application>$PROJECT_DIR/bin/tool.sh</application><multi_process/>"
           "<command_line>one</command_line><command_line>two $NTHREADS</command_line>"
           "<fraction_done_filename>p.txt</fraction_done_filename></task>\n"
           "<task><application>./true_prog</application><daemon/><time_limit>5</time_limit></task>\n"
           "<zip_output><zipfilename>out.zip</zipfilename><filename>_result\\.txt$</filename></zip_output>\n"
           "</job_desc>\n";
    CheckSettings settings;
    // Neither project_dir nor wrapper_args is set, so $NTHREADS falls back to 1, as the expected
    // command line shows.
    settings.job_dir = dir;
    JobCheck c = check_job(settings);
    EXPECT_EQ(c.count(CheckProblem::ERROR), 0) << listing(c);
    // Notes are left out of the count, since a macro that is expanded may give one, as in the row
    // MacrosExpanded.
    EXPECT_EQ(c.count(CheckProblem::WARNING), 0) << listing(c);
    ASSERT_EQ(c.tasks.size(), 2u);
    EXPECT_EQ(c.tasks[0].command_line, "two 1");  // the last one read, macros applied
    EXPECT_EQ(c.tasks[0].fraction_done_filename, "p.txt");
    EXPECT_TRUE(c.tasks[1].daemon);
    EXPECT_EQ(c.tasks[1].time_limit, 5);
    EXPECT_EQ(c.zip_filename, "out.zip");
    EXPECT_EQ(c.zip_patterns, std::vector<std::string>{"_result\\.txt$"});
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// One wrong closing tag is one error, named where it is: what the readers
// see shifted after it is not listed as faults of its own.
TEST(JobCheck, WrongClosingTagIsOneError) {
    char tmpl[] = "/tmp/nubra_check_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    lay_out_files(dir);
    std::ofstream(dir + "/job.xml") << "<job_desc>\n<task>\n<application>prog.sh</application>\n<multi_process/>\n"
                                       "</tsk>\n<task>\n<application>prog.sh</application>\n<multi_process/>\n"
                                       "</task>\n<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
                                       "</job_desc>\n";
    CheckSettings settings;
    settings.job_dir = dir;
    JobCheck c = check_job(settings);
    // The result holds all that the checks below need, so the directory can go first, and an
    // ASSERT that returns early leaves nothing behind.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(c.count(CheckProblem::ERROR), 1) << listing(c);
    ASSERT_FALSE(c.problems.empty());
    EXPECT_NE(format_problem(c.problems[0]).find("job.xml:5: error: </tsk>: does not close <task> of line 2"),
              std::string::npos)
        << listing(c);
}

TEST(JobCheck, MissingJobFileIsAnError) {
    CheckSettings settings;
    settings.job_dir = "/nonexistent/job/dir";
    JobCheck c = check_job(settings);
    ASSERT_EQ(c.count(CheckProblem::ERROR), 1);
    // Without a file there is no line to name: the level follows the file name directly, where a
    // problem within the text has its number between them, as in job.xml:5: error.
    EXPECT_NE(format_problem(c.problems[0]).find("job.xml: error: cannot be read"), std::string::npos);
}

TEST(JobCheckText, NearestName) {
    // An empty result means that no name is near enough. A missing letter, a missing underscore
    // and two swapped letters are bridged. A name cut short passes when enough of it is left:
    // fraction_done_file has 18 of 22 characters, while applic has 6 of 11 and is refused. A known
    // name with a word added is found too.
    std::vector<std::string> known = {"application", "command_line", "multi_process", "weight"};
    EXPECT_EQ(nearest_name("aplication", known), "application");
    EXPECT_EQ(nearest_name("comand_line", known), "command_line");
    EXPECT_EQ(nearest_name("multiprocess", known), "multi_process");
    EXPECT_EQ(nearest_name("wieght", known), "weight");
    EXPECT_EQ(nearest_name("colour", known), "");
    EXPECT_EQ(nearest_name("x", known), "");
    EXPECT_EQ(nearest_name("applic", known), "");  // too short a share of the name
    EXPECT_EQ(nearest_name("application_name", known), "application");
    std::vector<std::string> task_names = {"fraction_done_filename", "checkpoint_filename"};
    EXPECT_EQ(nearest_name("fraction_done_file", task_names), "fraction_done_filename");
    EXPECT_EQ(nearest_name("checkpoint_file", task_names), "checkpoint_filename");
}

TEST(JobCheckText, ShellGlobs) {
    // A star at either end removes the anchor on that side, as a regular expression matches
    // anywhere in a name: *.txt keeps just the end anchor and result_* just the start. An inner
    // star becomes .*, a question mark a dot, and a literal dot gets a backslash. The last four
    // patterns are taken as regular expressions already.
    struct Case {
        const char* pattern;
        bool glob;
        const char* regex;
    } cases[] = {
        {"*.txt", true, "\\.txt$"},
        {"result_*", true, "^result_"},
        {"out*.dat", true, "^out.*\\.dat$"},
        {"?.log", true, "^.\\.log$"},
        {"_result\\.txt$", false, nullptr},
        {"^res.*", false, nullptr},
        {"result", false, nullptr},
        {"a*b", false, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(looks_like_glob(c.pattern), c.glob) << c.pattern;
        // The regex is null for patterns that are no glob, and glob_to_regex is not called for
        // those.
        if (c.regex) {
            EXPECT_EQ(glob_to_regex(c.pattern), c.regex) << c.pattern;
        }
    }
}

}  // namespace
