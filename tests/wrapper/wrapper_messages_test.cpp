// What the wrapper writes reaches stderr.txt, the file that comes back from
// the hosts: lines written before the runtime opens the log (job file, init
// data, archives, patterns) are in it too, and also reach the standard error
// the wrapper was started with; fixed lines that name no object are followed
// by one that does. End to end through the wrapper binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "job_text.h"
#include "nubra_zip.h"
#include "slot_support.h"
#include "param_name.h"

namespace {

using namespace slot_support;
using job_text::job;
using job_text::task;
using test_support::contains;

// Times the part occurs in text.
size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The line right after the one holding part.
std::string line_after(const std::string& text, const std::string& part) {
    size_t at = text.find(part);
    if (at == std::string::npos) return "";
    size_t begin = text.find('\n', at);
    if (begin == std::string::npos) return "";
    size_t end = text.find('\n', begin + 1);
    return text.substr(begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

// An archive in the slot holding the named files with the given contents.
void make_archive(const SLOT& slot, const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& members) {
    SLOT scratch;
    std::vector<std::string> paths;
    for (const auto& m : members) {
        scratch.write(m.first, m.second);
        paths.push_back(scratch.path(m.first));
    }
    ASSERT_EQ(nubra_zip(ARCHIVE_ZIP, slot.path(name), &paths), 0);
}

TEST(WrapperMessages, EarlyLinesAreInTheLogBeforeTheStartingLine) {
    SLOT slot;
    make_archive(slot, "in.zip", {{"settings.txt", "x=1\n"}, {"table.dat", "1 2 3\n"}});
    slot.script("t.sh", "cat settings.txt > result_1.txt");
    slot.write("job.xml", "<job_desc>\n<stray_element/>\n"
                          "<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n" +
                              task("t.sh") +
                              "<zip_output><zipfilename>out.zip</zipfilename>"
                              "<filename>^result_</filename></zip_output>\n</job_desc>\n");
    // An option given last, without its value: logged before the log opens.
    WRAPPER_RUN run = run_wrapper(slot, {"--trickle"});
    ASSERT_EQ(run.exit_code(), 0) << wrapper_log(slot);

    std::string log = slot.read("stderr.txt");
    const std::vector<std::string> early = {
        "option --trickle has no value; ignored",
        "unexpected tag in job.xml: stray_element/",
        "unpacked input archive in.zip: 2 members: settings.txt, table.dat",
    };
    size_t starting = log.find("wrapper (7.5.26011): starting");
    ASSERT_NE(starting, std::string::npos) << log;
    for (const std::string& line : early) {
        EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
        EXPECT_LT(log.find(line), starting) << line << "\n" << log;
        // They still reach the standard error the wrapper was started with.
        EXPECT_TRUE(contains(slot.read("wrapper_stderr.log"), line)) << line;
    }
    EXPECT_TRUE(contains(log, "output archive out.zip holds 1 file: result_1.txt")) << log;
    EXPECT_FALSE(contains(log, "restarting")) << log;
    // The log made at the start is not a file of the job's first listing,
    // so a pattern may still pack it.
    std::string initial = slot.read("initial_file_list");
    EXPECT_TRUE(contains(initial, "settings.txt\n")) << initial;
    EXPECT_FALSE(contains(initial, "stderr.txt")) << initial;
}

// The wrapper was started with its standard error already on stderr.txt:
// every early line is there once, not twice.
TEST(WrapperMessages, EarlyLinesAreWrittenOnceWhenStandardErrorIsTheLog) {
    SLOT slot;
    slot.script("t.sh", "exit 0");
    slot.write("job.xml", job("<stray_element/>\n" + task("t.sh")));
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(slot.dir.c_str())) _exit(120);
        int log = open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
        int in = open("/dev/null", O_RDWR);
        if (log < 0 || in < 0) _exit(121);
        dup2(log, 2);
        dup2(in, 1);
        dup2(in, 0);
        std::string program = wrapper_path();
        execl(program.c_str(), program.c_str(), (char*)nullptr);
        _exit(122);
    }
    ASSERT_GT(pid, 0);
    int status = test_support::wait_child(pid, 60);
    ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string log = slot.read("stderr.txt");
    EXPECT_EQ(count_of(log, "unexpected tag in job.xml: stray_element/"), 1u) << log;
    EXPECT_EQ(count_of(log, "wrapper (7.5.26011): starting"), 1u) << log;
}

// Started with standard error closed (and standard output, so that the log
// may take any low descriptor): the early lines still reach stderr.txt,
// once each.
TEST(WrapperMessages, EarlyLinesReachTheLogWhenStartedWithoutStandardError) {
    for (bool close_output : {false, true}) {
        SLOT slot;
        slot.script("t.sh", "exit 0");
        slot.write("job.xml", job("<stray_element/>\n" + task("t.sh")));
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(slot.dir.c_str())) _exit(120);
            int in = open("/dev/null", O_RDWR);
            if (in < 0) _exit(121);
            dup2(in, 0);
            if (close_output) {
                close(1);
            } else {
                dup2(in, 1);
            }
            if (in > 2) close(in);
            close(2);
            std::string program = wrapper_path();
            execl(program.c_str(), program.c_str(), "--trickle", (char*)nullptr);
            _exit(122);
        }
        ASSERT_GT(pid, 0);
        int status = test_support::wait_child(pid, 60);
        std::string log = slot.read("stderr.txt");
        EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << log;
        for (const char* line : {"option --trickle has no value; ignored",
                                 "unexpected tag in job.xml: stray_element/", "wrapper (7.5.26011): starting"}) {
            EXPECT_EQ(count_of(log, line), 1u) << close_output << " " << line << "\n" << log;
        }
    }
}

// The wrapper ends before the log would open: stderr.txt is written then,
// with the fixed line and, right after it, the line naming what failed.
struct EARLY_END {
    const char* what;
    std::function<void(const SLOT&)> prepare;
    int exit_code;
    const char* fixed_line;   // part of the fixed line
    const char* named_line;   // part of the line after it
};

const EARLY_END EARLY_ENDS[] = {
    {"a job file cut short",
     [](const SLOT& s) { s.write("job.xml", "<job_desc>\n<stray_element/>\n<task><application>t"); },
     (-112) & 0xff, "can't parse job file: -112",
     "job file job.xml: the input ends (cut short, a zero byte, or a text or tag of 4096 bytes or "
     "more) before the end of <task> 1"},
    {"no job file", [](const SLOT&) {}, (-108) & 0xff, "can't parse job file: -108",
     "job file job.xml: No such file or directory"},
    {"an output pattern that does not compile",
     [](const SLOT& s) {
         s.write("job.xml", job(task("t.sh") + "<zip_output><zipfilename>o.zip</zipfilename>"
                                               "<filename>a(b</filename></zip_output>"));
     },
     1, "re_comp_w() failed: ", "output file pattern a(b in job.xml: parenteses () not balanced"},
    {"an input archive that is no archive",
     [](const SLOT& s) {
         s.write("in.zip", "these bytes are no archive");
         s.write("job.xml", job("<unzip_input><zipfilename>in.zip</zipfilename></unzip_input>" +
                                task("t.sh")));
     },
     1, "nubra_unzip() error: 3",
     "input archive in.zip: not a ZIP archive, or truncated, corrupt or failing its CRC"},
    {"a command line of 9,000 characters",
     [](const SLOT& s) {
         s.write("job.xml", job(task("t.sh", "<command_line>" + std::string(9000, 'b') +
                                                 "</command_line>")));
     },
     (-112) & 0xff, "can't parse job file: -112",
     "job file job.xml: task 1 t.sh: <command_line> longer than 8191 characters (after macros) or "
     "not plain text; the job is refused"},
};

class WrapperEndsEarly : public ::testing::TestWithParam<size_t> {};

TEST_P(WrapperEndsEarly, LogIsWrittenWithTheFailureNamed) {
    const EARLY_END& c = EARLY_ENDS[GetParam()];
    SLOT slot;
    slot.script("t.sh", "echo ran > ran.txt");
    c.prepare(slot);
    WRAPPER_RUN run = run_wrapper(slot);
    std::string log = slot.read("stderr.txt");
    EXPECT_EQ(run.exit_code(), c.exit_code) << c.what << "\n" << wrapper_log(slot);
    EXPECT_TRUE(contains(line_after(log, c.fixed_line), c.named_line))
        << c.what << "\n" << log;
    EXPECT_EQ(count_of(log, c.fixed_line), 1u) << c.what << "\n" << log;
    // The started-with standard error has them too.
    EXPECT_TRUE(contains(slot.read("wrapper_stderr.log"), c.named_line)) << c.what;
    EXPECT_FALSE(slot.exists("ran.txt")) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, WrapperEndsEarly,
                         ::testing::Range<size_t>(0, sizeof(EARLY_ENDS) / sizeof(EARLY_ENDS[0])),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, EARLY_ENDS[p].what);
                         });

TEST(WrapperMessages, JobParseFailureEndsWithTheFinishLineInTheLog) {
    SLOT slot;
    slot.write("job.xml", "<not_a_job/>");
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), (-112) & 0xff);
    std::string log = slot.read("stderr.txt");
    EXPECT_TRUE(contains(line_after(log, "can't parse job file: -112"),
                         "job file job.xml: does not begin with the element <job_desc>"))
        << log;
    EXPECT_TRUE(contains(log, "called nubra_finish(-112)")) << log;
}

TEST(WrapperMessages, RestartNamesTheTaskItGoesOnWith) {
    SLOT slot;
    slot.script("one.sh", "echo one > one.txt");
    slot.script("two.sh", "echo two > two.txt");
    slot.write("job.xml", job(task("one.sh") + task("two.sh")));
    slot.write("wrapper_checkpoint.txt", "1 12.500000 30.000000\n");
    WRAPPER_RUN run = run_wrapper(slot);
    ASSERT_EQ(run.exit_code(), 0) << wrapper_log(slot);
    std::string log = slot.read("stderr.txt");
    EXPECT_TRUE(contains(log, "restarting at task 2 of 2 (two.sh); CPU time so far 12.500000"))
        << log;
    EXPECT_FALSE(slot.exists("one.txt"));
    EXPECT_TRUE(slot.exists("two.txt"));
}

// A task that fails: the fixed status line, then the task and its end in
// words.
struct TASK_END {
    const char* what;
    const char* body;
    mode_t mode;
    const char* fixed_line;
    const char* named_line;
    const char* first_line = "#!/bin/sh";
};

const TASK_END TASK_ENDS[] = {
    {"an exit code", "exit 3", 0755, "app exit status: 0x300", "task 1 of 1 (t.sh) failed: exit code 3"},
    {"a fatal signal", "kill -SEGV $$", 0755, "app exit status: 0xb",
     "task 1 of 1 (t.sh) failed: killed by signal 11 (SIGSEGV)"},
    {"a program that cannot be started", "exit 0", 0644, "execv() failed: : Permission denied",
     "can't run program t.sh: Permission denied"},
    {"a script whose interpreter is missing", "print(1)", 0755, "execv() failed: : No such file or directory",
     "can't run program t.sh: its interpreter /usr/bin/no-such-python2, named in its first line, does not exist",
     "#!/usr/bin/no-such-python2 -u"},
    {"a script with a Windows line end", "true\r", 0755, "execv() failed: : No such file or directory",
     "can't run program t.sh: its interpreter /bin/sh\\r (a Windows line end), named in its first line", "#!/bin/sh\r"},
};

class TaskEnd : public ::testing::TestWithParam<size_t> {};

TEST_P(TaskEnd, IsNamedInWords) {
    const TASK_END& c = TASK_ENDS[GetParam()];
    SLOT slot;
    slot.write("t.sh", std::string(c.first_line) + "\n" + c.body + "\n", c.mode);
    slot.write("job.xml", job(task("t.sh")));
    WRAPPER_RUN run = run_wrapper(slot);
    EXPECT_EQ(run.exit_code(), 195) << c.what;
    std::string log = slot.read("stderr.txt");
    EXPECT_TRUE(contains(line_after(log, c.fixed_line), c.named_line)) << c.what << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(Cases, TaskEnd,
                         ::testing::Range<size_t>(0, sizeof(TASK_ENDS) / sizeof(TASK_ENDS[0])),
                         [](const auto& info) {
                             const auto& p = info.param;
                             return test_support::param_name(info.index, TASK_ENDS[p].what);
                         });

}  // namespace
