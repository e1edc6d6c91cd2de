// Checking a job directory before it ships: job.xml is read with the
// wrapper's own readers (the same tokens are taken the same way), and every
// problem that can be seen without running anything is listed, one line
// each, with the file, the line and the element it is about.
#ifndef NUBRA_JOB_CHECK_H
#define NUBRA_JOB_CHECK_H

#include <string>
#include <vector>

struct CheckProblem {
    enum Level { NOTE, WARNING, ERROR };
    Level level = ERROR;
    std::string file = "job.xml";
    int line = 0;          // 0: the file as a whole
    std::string element;   // "task 2 <application>"; empty: none
    std::string text;
};

// "job.xml:12: error: task 1 <aplication>: unknown element; did you mean
// <application>?"
std::string format_problem(const CheckProblem& p);

// What the job file gives a task, as the wrapper reads it (macros applied).
struct CheckedTask {
    int number = 0;        // 1-based among all task elements read
    int line = 0;          // line of its <task> tag
    std::string application;
    std::string command_line;
    std::string fraction_done_filename;
    std::string stderr_filename;  // the task's own standard error file; "": the wrapper's log
    std::string progress_pattern_fault;  // what is wrong with <fraction_done_pattern>; "" when sound
    bool daemon = false;
    bool multi_process = false;
    bool append_cmdline_args = false;
    double time_limit = 0;
    // The task's <setenv> entries: with any, they are its whole environment.
    std::vector<std::string> setenv_list;
};

struct JobCheck {
    std::vector<CheckProblem> problems;
    std::vector<CheckedTask> tasks;          // daemons included, in file order
    std::vector<std::string> zip_patterns;   // output patterns as written
    std::string zip_filename;
    std::vector<std::string> unzip_filenames;
    bool isolate = false;  // job.xml asks for confinement (<isolate>)
    int count(CheckProblem::Level level) const;
};

struct CheckSettings {
    std::string job_dir;       // holds job.xml and the job's files
    std::string project_dir;   // what $PROJECT_DIR becomes in the run
    // The wrapper's command line after its name: --nthreads, --device and
    // the arguments that append_cmdline_args adds.
    std::vector<std::string> wrapper_args;
};

// Reads settings.job_dir/job.xml and checks the job. Never fails: a job.xml
// that cannot be read is itself a problem in the list. Checks run one at a
// time; while one runs, the process's standard error is sent to /dev/null
// (the wrapper's readers and the pattern compiler write their own lines).
JobCheck check_job(const CheckSettings& settings);

// Pieces of the check, for its tests.

// The known name closest to name by edit distance, when it is close enough
// to be a misspelling (at most a third of the name's length, at least 1,
// at most 3 edits), or the known name that name begins or that begins name
// when the shorter is at least 4 characters and two thirds of the longer
// (a name cut short or run on); "" otherwise.
std::string nearest_name(const std::string& name, const std::vector<std::string>& known);

// True when the pattern reads as a shell glob ("*.txt", "out*.dat",
// "result_*") rather than a regular expression.
bool looks_like_glob(const std::string& pattern);

// The regular expression that selects what the glob would ("*.txt" ->
// "\.txt$", "result_*" -> "^result_").
std::string glob_to_regex(const std::string& glob);

#endif
