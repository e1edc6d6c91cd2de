// Hostile job.xml files, end to end through the wrapper binary: oversized
// and malformed descriptions are refused or passed over with the documented
// line and exit status, never with a crash, a hang or a write outside the
// slot.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostile_support.h"
#include "param_name.h"

namespace {

using hostile::JAIL;
using hostile::OUTCOME;

// A task program that records its arguments, one per line.
const char* const ARGS_SCRIPT = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.txt";

// The body is pasted in without escaping, so a case can place raw markup, stray text or broken
// tags directly under the root element.
std::string job(const std::string& body) { return "<job_desc>\n" + body + "\n</job_desc>\n"; }
// extra follows the application element verbatim, so it carries sibling elements such as
// command_line or daemon. Without it the task has a program and no arguments.
std::string task(const std::string& app, const std::string& extra = "") {
    return "<task>\n<application>" + app + "</application>\n" + extra + "</task>\n";
}

// Reserves the final size first, since some cases repeat a tag 100,000 times.
std::string repeat(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; i++) out += piece;
    return out;
}

// numbered_args(3) gives "a0 a1 a2". With 300 the text is 1,389 bytes, far below the 4,095-byte
// limit, so a refusal comes from the number of arguments and not from the length.
std::string numbered_args(int count) {
    std::string s;
    for (int i = 0; i < count; i++) s += (i ? " a" : "a") + std::to_string(i);
    return s;
}

// "can't parse job file: -112" ends the process with -112's low byte.
const int EXIT_PARSE_FAILED = (-112) & 0xff;

// One row of the table: prepare fills a fresh slot, the wrapper runs with args, and the remaining
// fields are compared with what it left behind. The strings in log_has are searched for
// separately, so their order in the log is not checked.
struct JOB_CASE {
    const char* what;
    std::function<void(const JAIL&)> prepare;  // writes job.xml and programs
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> log_has;   // lines (parts) the log must show
    std::string args_file;              // expected args.txt; "-" when the task must not run
};

// With the space that follows each macro, one "$PROJECT_DIR " grows from 13 to 201 bytes. The 50
// copies are 650 bytes as written, so it is the substitution that takes them past the limit.
const std::string PROJECT_DIR_200(200, 'p');

// Two length limits meet in these rows: above 8,191 bytes a command line fails while job.xml is
// read, and from 4,096 to 8,191 it is read but the job is refused before it starts. Both end with
// EXIT_PARSE_FAILED, so the expected log text is what tells them apart.
const JOB_CASE JOB_CASES[] = {
    {"1 MB of text in command_line",
     [](const JAIL& j) {
         // The program is present even though it must not run. Otherwise a missing args.txt could
         // simply mean that there was nothing to start.
         j.script("t.sh", ARGS_SCRIPT);
         j.write("job.xml", job(task("t.sh", "<command_line>" + std::string(1 << 20, 'x') +
                                                 "</command_line>")));
     },
     {}, EXIT_PARSE_FAILED, {"can't parse job file: -112"}, "-"},
    {"1 MB of text in application",
     [](const JAIL& j) { j.write("job.xml", job(task(std::string(1 << 20, 'a')))); },
     {}, EXIT_PARSE_FAILED, {"can't parse job file: -112"}, "-"},
    {"1 MB of stray text between the tasks",
     [](const JAIL& j) {
         // The task after the stray text is valid by itself, so the refusal is due to the text in
         // front of it.
         j.script("t.sh", ARGS_SCRIPT);
         j.write("job.xml", job(std::string(1 << 20, 'y') + task("t.sh")));
     },
     {}, EXIT_PARSE_FAILED, {"can't parse job file: -112"}, "-"},
    {"a command line of 8,191 bytes is read but not run cut to 4,095",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // 8,191 is the longest command line the reader accepts, so this one reaches the later
         // check against 4,095.
         j.write("job.xml", job(task("t.sh", "<command_line>" + std::string(8191, 'b') + "</command_line>")));
     },
     {}, EXIT_PARSE_FAILED,
     {"task 1 of 1 (t.sh): command line of 8191 characters (after macros and appended arguments) is "
      "longer than 4095; the job is not started"},
     "-"},
    {"a command line of 9,000 bytes is not run empty",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // 9,000 is above the reader's own limit, so here the failure is reported for the element,
         // not by the check before the start.
         j.write("job.xml", job(task("t.sh", "<command_line>" + std::string(9000, 'b') + "</command_line>")));
     },
     {}, EXIT_PARSE_FAILED,
     {"can't parse job file: -112\n",
      "task 1 t.sh: <command_line> longer than 8191 characters (after macros) or not plain text"},
     "-"},
    {"one argument of 4,100 bytes is not run cut with the rest dropped",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // 6 bytes of "first ", 4,100 of 'c' and 5 of " last" make the 4,111 in the expected line.
         j.write("job.xml", job(task("t.sh", "<command_line>first " + std::string(4100, 'c') +
                                                 " last</command_line>")));
     },
     {}, EXIT_PARSE_FAILED, {"command line of 4111 characters", "the job is not started"}, "-"},
    {"a command line of exactly 4,095 bytes runs whole",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // "a " and 4,093 bytes make exactly 4,095, the longest command line that may run.
         // args.txt must then show both arguments uncut.
         j.write("job.xml", job(task("t.sh", "<command_line>a " + std::string(4093, 'd') + "</command_line>")));
     },
     {}, 0, {"wrapper: running t.sh (a dddd"}, "a\n" + std::string(4093, 'd') + "\n"},
    {"appended wrapper arguments that push the command line past 4,095 bytes",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // Neither part is too long alone: 4,000 bytes from job.xml, one separating space and 200
         // bytes from the wrapper's own argument give 4,201.
         j.write("job.xml", job(task("t.sh", "<command_line>" + std::string(4000, 'e') +
                                                 "</command_line><append_cmdline_args/>")));
     },
     {std::string(200, 'f')}, EXIT_PARSE_FAILED, {"command line of 4201 characters"}, "-"},
    {"a daemon whose command line does not fit",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // 5,000 lies between the two limits, so the text is read and then refused. The expected
         // line counts daemons apart from tasks: "daemon 1 of 1".
         j.write("job.xml", job(task("t.sh", "<daemon/><command_line>" + std::string(5000, 'g') +
                                                 "</command_line>")));
     },
     {}, EXIT_PARSE_FAILED, {"daemon 1 of 1 (t.sh): command line of 5000 characters",
                             "the job is not started"},
     "-"},
    {"a later task whose command line cannot start: the job ends before the first task runs",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // The first task could run and would write args.txt. Its absence shows that the command
         // lines of all tasks are checked before the first one starts.
         j.write("job.xml", job(task("t.sh", "<command_line>first</command_line>") +
                                task("t.sh", "<command_line>" + numbered_args(300) + "</command_line>")));
     },
     {}, EXIT_PARSE_FAILED, {"task 2 of 2 (t.sh) has 300 arguments, more than 254; the job is not started"},
     "-"},
    {"10,000 tasks, the first of them missing",
     [](const JAIL& j) { j.write("job.xml", job(repeat(task("no_such_program"), 10000))); },
     {}, 1, {"application no_such_program missing"}, "-"},
    {"10,000 tasks, 9,999 done by the checkpoint",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         j.write("job.xml",
                 job(repeat(task("no_such_program"), 9999) + task("t.sh", "<command_line>last</command_line>")));
         // The leading 9999 makes the wrapper pass over that many tasks. Their program does not
         // exist, so starting even one of them would end the job with status 1 instead of 0.
         j.write("wrapper_checkpoint.txt", "9999 0 0\n");
     },
     {}, 0, {"wrapper: running t.sh (last)", "called nubra_finish(0)"}, "last\n"},
    {"a command line of 300 arguments",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         j.write("job.xml", job(task("t.sh", "<command_line>" + numbered_args(300) + "</command_line>")));
     },
     {}, EXIT_PARSE_FAILED, {"task 1 of 1 (t.sh) has 300 arguments, more than 254; the job is not started"}, "-"},
    {"300 arguments through append_cmdline_args",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // There is no command_line here, so all 300 arguments come from the wrapper's own command
         // line and must meet the same limit of 254.
         j.write("job.xml", job(task("t.sh", "<append_cmdline_args/>")));
     },
     std::vector<std::string>(300, "w"), EXIT_PARSE_FAILED, {"has 300 arguments, more than 254; the job is not started"}, "-"},
    {"an application name of 300 characters",
     [](const JAIL& j) { j.write("job.xml", job(task(std::string(300, 'a')))); },
     {}, 1, {"application name longer than 255 characters; task not started"}, "-"},
    {"macros that expand past 8,192 bytes",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // This file supplies the value that replaces $PROJECT_DIR in the command line below.
         j.write("init_data.xml", "<app_init_data>\n<project_dir>" + PROJECT_DIR_200 +
                                      "</project_dir>\n</app_init_data>\n");
         // 50 x 201 bytes = 10,050 after substitution: the task is refused,
         // not run with the earlier command line.
         j.write("job.xml", job(task("t.sh", "<command_line>kept</command_line>\n<command_line>" +
                                                 repeat("$PROJECT_DIR ", 50) + "</command_line>")));
     },
     {}, EXIT_PARSE_FAILED,
     {"text longer than 8191 bytes after macro substitution; refused", "can't parse job file: -112"},
     "-"},
    {"$NTHREADS expanding past 8,192 bytes",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // Each "$NTHREADS" is 9 bytes and becomes the 10 digits of 2147483647. The 900 copies are
         // 8,100 bytes as written, within the limit of 8,191, and 9,000 after substitution.
         j.write("job.xml", job(task("t.sh", "<command_line>" + repeat("$NTHREADS", 900) + "</command_line>")));
     },
     {"--nthreads", "2147483647"}, EXIT_PARSE_FAILED, {"text longer than 8191 bytes after macro substitution"}, "-"},
    {"100,000 nested unknown elements around a task",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // The tags add up to 1,300,000 bytes, more than the refused 1 MB texts, yet this job must
         // run: unknown elements are passed over at this depth and the task inside them is still
         // found.
         j.write("job.xml", job(repeat("<deep>", 100000) + task("t.sh", "<command_line>in</command_line>") +
                                repeat("</deep>", 100000)));
     },
     {}, 0, {"unexpected tag in job.xml: deep", "unexpected tag in job.xml: /deep"}, "in\n"},
    {"100,000 nested unknown elements inside a task",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // The command line comes after 100,000 unknown opening tags and must still be taken as
         // this task's own.
         j.write("job.xml", job(task("t.sh", repeat("<x>", 100000) + "<command_line>in</command_line>" +
                                                 repeat("</x>", 100000))));
     },
     {}, 0, {"called nubra_finish(0)"}, "in\n"},
    {"unknown elements with attributes, comments, CDATA and a doctype",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // The "<task>" in the CDATA section and the one in the comment must not open a task.
         // CDATA text is literal, so "&amp;" reaches the program undecoded, and the space splits
         // it from "<b>".
         j.write("job.xml", "<?xml version=\"1.0\"?>\n<job_desc>\n<!DOCTYPE x [<!ENTITY e \"z\">]>\n"
                            "<unknown a=\"1\" b='2'>&e;<![CDATA[<task>]]></unknown>\n<!-- <task> -->\n" +
                                task("t.sh", "<command_line><![CDATA[&amp; <b>]]></command_line>") +
                                "</job_desc>\n");
     },
     {}, 0, {"unexpected tag in job.xml: unknown"}, "&amp;\n<b>\n"},
    {"bytes above 127 in names and texts",
     [](const JAIL& j) {
         j.script("t\xff\xc3\xa9.sh", ARGS_SCRIPT);
         // The bytes must come through unchanged in the program's name and in both arguments,
         // which are split at the space alone. The unknown element with such bytes in its name is
         // passed over.
         j.write("job.xml", job(task("t\xff\xc3\xa9.sh", "<command_line>\x80\xfe \xc3\xa9\xe2\x82\xac</command_line>"
                                                        "<\xe9l\xe9ment>\xff</\xe9l\xe9ment>")));
     },
     {}, 0, {"wrapper: running t\xff\xc3\xa9.sh"}, "\x80\xfe\n\xc3\xa9\xe2\x82\xac\n"},
    {"a zero byte ends the file",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // The zero is appended as a char because a string literal holding it would be cut there
         // on conversion to std::string. The text behind it would complete the job, so a parse
         // failure shows that reading stops at the zero.
         j.write("job.xml", std::string("<job_desc>\n<task><application>t.sh") + '\0' +
                                "</application></task></job_desc>\n");
     },
     {}, EXIT_PARSE_FAILED, {"can't parse job file: -112"}, "-"},
    {"not XML at all",
     [](const JAIL& j) { j.write("job.xml", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(5000, '\xff')); },
     {}, EXIT_PARSE_FAILED, {"can't parse job file: -112"}, "-"},
    {"a job.xml soft link naming a path outside",
     [](const JAIL& j) {
         // The soft-link file names a job description elsewhere; reading it
         // is allowed, nothing is written there.
         j.write("job.xml", "<soft_link>../tmp_job_missing.xml</soft_link>\n");
     },
     {}, (-108) & 0xff, {"can't open job file ../tmp_job_missing.xml"}, "-"},
    {"an output pattern that does not compile",
     [](const JAIL& j) {
         j.script("t.sh", ARGS_SCRIPT);
         // The parenthesis in "a(b" is never closed. The task itself is valid, so a missing
         // args.txt shows that the pattern is compiled before any task runs; the status is 1, not
         // the parse failure's.
         j.write("job.xml", job(task("t.sh") + "<zip_output><zipfilename>o.zip</zipfilename>"
                                               "<filename>a(b</filename></zip_output>"));
     },
     {}, 1, {"re_comp_w() failed:"}, "-"},
};

class HostileJobFile : public ::testing::TestWithParam<size_t> {};

// The parameter is an index into JOB_CASES. After the setup the checks are EXPECTs, so one failing
// run reports every mismatch, each with the case's text and the end of the log.
TEST_P(HostileJobFile, RefusedOrPassedOverAsDocumented) {
    const JOB_CASE& c = JOB_CASES[GetParam()];
    JAIL jail;
    ASSERT_FALSE(jail.root.empty());
    c.prepare(jail);
    hostile::RUN_OPTIONS run_opts;
    run_opts.args = c.args;
    OUTCOME o = hostile::run(jail, run_opts, 90);
    std::string where = std::string(c.what) + "\n" + hostile::tail(o.log);
    EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
    EXPECT_EQ(o.exit_code, c.exit_code) << where;
    for (const std::string& line : c.log_has) EXPECT_TRUE(hostile::contains(o.log, line)) << line << "\n" << where;
    if (c.args_file == "-") {
        // The script's redirection creates args.txt even when there are no arguments, so a missing
        // file means that the script never ran.
        EXPECT_FALSE(jail.exists("args.txt")) << where;
    } else {
        EXPECT_EQ(jail.read("args.txt"), c.args_file) << where;
    }
}

// The range ends before the row count computed by sizeof, so a new row in the table becomes a test
// without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, HostileJobFile,
                         ::testing::Range<size_t>(0, sizeof(JOB_CASES) / sizeof(JOB_CASES[0])),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // googletest needs unique names within a suite, so two rows must not
                             // have texts that give the same name.
                             return hostile::case_name(JOB_CASES[info.param].what);
                         });

// A complete description that uses every element once; every proper prefix
// of it must be refused as a parse failure, the whole of it must run.
const char* const FULL_JOB =
    "<?xml version=\"1.0\"?>\n"
    "<job_desc>\n"
    "  <task>\n"
    "    <application>t.sh</application>\n"
    "    <command_line>a $NTHREADS</command_line>\n"
    "    <setenv>K=V</setenv>\n"
    "    <exec_dir>.</exec_dir>\n"
    "    <stdout_filename>out.txt</stdout_filename>\n"
    "    <weight>2.5</weight>\n"
    "    <multi_process>0</multi_process>\n"
    "    <checkpoint_filename>ck.txt</checkpoint_filename>\n"
    "    <fraction_done_filename>fd.txt</fraction_done_filename>\n"
    "    <time_limit>60</time_limit>\n"
    "  </task>\n"
    "  <unzip_input><zipfilename>in.zip</zipfilename></unzip_input>\n"
    "  <zip_output><zipfilename>out.zip</zipfilename><filename>.*\\.res</filename></zip_output>\n"
    "</job_desc>\n";

// Both the number of shards and the step between cuts: shard 3 tries offsets 3, 11, 19 and so on,
// so together the shards try each offset exactly once.
const size_t CUT_SHARDS = 8;
const size_t CUT_PARALLEL = 12;

class JobFileCut : public ::testing::TestWithParam<size_t> {};

// Sets up one slot per cut, runs them all as a batch and then checks the results by index; list,
// offsets and outcomes must stay in the same order.
TEST_P(JobFileCut, EveryProperPrefixIsRefused) {
    std::string full = FULL_JOB;
    // The closing tag's own line break is not needed: "</job_desc>" is
    // complete one byte before the end.
    size_t complete_at = full.size() - 1;
    // Owns the slots until the checks have read them. The vector may move its pointers as it
    // grows, but the JAIL objects stay in place, so the raw pointers in list remain valid.
    std::vector<std::unique_ptr<JAIL>> jails;
    std::vector<JAIL*> list;
    std::vector<size_t> offsets;
    // The end is included, so the uncut text is tried as well; offset 0 gives an empty job.xml.
    for (size_t cut = GetParam(); cut <= full.size(); cut += CUT_SHARDS) {
        jails.emplace_back(new JAIL);
        JAIL& j = *jails.back();
        ASSERT_FALSE(j.root.empty());
        j.script("t.sh", ARGS_SCRIPT);
        j.write("job.xml", full.substr(0, cut));
        list.push_back(&j);
        offsets.push_back(cut);
    }
    std::vector<OUTCOME> outcomes = hostile::run_all(list, hostile::RUN_OPTIONS(), 60, CUT_PARALLEL);
    for (size_t i = 0; i < outcomes.size(); i++) {
        const OUTCOME& o = outcomes[i];
        std::string where = "cut at " + std::to_string(offsets[i]) + "\n" + hostile::tail(o.log);
        EXPECT_EQ(hostile::clean_end_problems(o), "") << where;
        // This holds for two offsets: the text without its last line break and the whole text.
        if (offsets[i] >= complete_at) {
            EXPECT_EQ(o.exit_code, 0) << where;
            // No --nthreads is given here, and $NTHREADS is then expected to become 1.
            EXPECT_EQ(list[i]->read("args.txt"), "a\n1\n") << where;
        } else {
            EXPECT_EQ(o.exit_code, EXIT_PARSE_FAILED) << where;
            EXPECT_TRUE(hostile::contains(o.log, "can't parse job file: -112")) << where;
            // Many prefixes already contain the complete task element. It must still not run,
            // because the description as a whole is unfinished.
            EXPECT_FALSE(list[i]->exists("args.txt")) << where;
        }
    }
}

// The range has to match CUT_SHARDS: with fewer shards than the step, some offsets would never be
// tried.
INSTANTIATE_TEST_SUITE_P(Shards, JobFileCut, ::testing::Range<size_t>(0, CUT_SHARDS),
                         [](const auto& info) { return test_support::param_name(info.index, "shard"); });

}  // namespace
