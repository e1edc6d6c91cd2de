// The job description (job.xml): the TASK record, the job runner's global
// lists that the file fills, and the macro substitution of task texts.
#ifndef NUBRA_WRAPPER_JOB_FILE_H
#define NUBRA_WRAPPER_JOB_FILE_H

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "job_grammar.h"  // JOB_TEXT_LEN, the elements a task reads

class XML_PARSER;
struct tag_regexp;
struct APP_INIT_DATA;


// Sizes of the fixed buffers used when a task is started.
constexpr size_t TASK_APP_NAME_LEN = 256;
constexpr size_t TASK_PATH_LEN = 1024;
constexpr size_t TASK_CMDLINE_LEN = 4096;
constexpr int TASK_MAX_ARGV = 256;  // entries, the final null included

// One program of the job. Texts and lists start empty; parse() sets the
// defaults, the other fields are set by run/poll/progress before use.
struct TASK {
    std::string application;
    std::string exec_dir;
    std::vector<std::string> setenv_list;
    std::string stdin_filename;
    std::string stdout_filename;
    std::string stderr_filename;
    std::string checkpoint_filename;
    std::string fraction_done_filename;
    // <fraction_done_pattern>FILE:REGEX</...>: progress read from a line of
    // the program's own output (task_progress.cpp); both empty without it,
    // the file empty when the text holds no colon (a fault the whole-job
    // check refuses).
    std::string fraction_done_pattern_file;
    std::string fraction_done_pattern;
    std::string command_line;
    double weight = 1.0;
    bool daemon = false;
    bool append_cmdline_args = false;
    bool multi_process = false;
    double current_cpu_time = 0;
    double final_cpu_time = 0;
    double starting_cpu_time = 0;
    bool suspended = false;
    double time_limit = 0;
    double elapsed_time = 0;
    int pid = 0;
    struct stat checkpoint_file_stat {};
    double children_cpu_at_start = 0;
    bool first_checkpoint_look = true;
    // Which task or daemon of the job this is, put into the environment of
    // its processes (job_marks.h); "" puts no origin mark.
    std::string origin_mark;
    // CPU (user and system) of reaped orphans of other origins when the task started.
    double other_orphans_cpu_at_start = 0;

    // Reads the task's elements, the parser just past the opening "task"
    // tag, up to and including "/task". Returns 0; -112 when the input
    // ends first; -118 at once when an exec_dir, setenv or command_line
    // element cannot be taken whole (longer than JOB_TEXT_LEN - 1 before or
    // after macros, or not plain text): the task must not run without it.
    int parse(XML_PARSER& xp);

    // One element e of the task's grammar at the current tag: 1 when read,
    // 0 when the tag is not e, -118 when e's text is refused (as parse).
    int read_element(XML_PARSER& xp, const JobElement& e);

    // --- process operations (task.cpp) ---

    // Starts the task's process; argc/argv are the wrapper's own command
    // line. Returns 0 in the wrapper once the process exists, -147 when it
    // cannot be created, -112 (logged) when the command line, with the
    // appended arguments, is longer than TASK_CMDLINE_LEN - 1 or splits into
    // more than TASK_MAX_ARGV - 2 arguments. Ends the wrapper with exit
    // status 1 when the program file is missing or the application name
    // does not fit its buffer. The new process never returns.
    int run(int argc, char** argv);

    // True when the task has ended, or was killed at its time limit (then
    // status is 0); status gets the wait status. Never blocks.
    bool poll(int& status);

    // Terminates the task's own process tree (waits up to ten seconds for
    // it to go, then signals what is left of it).
    void kill();

    // Stop / continue the task (the wrapper's whole tree when multi_process).
    void stop();
    void resume();

    // Highest CPU time sampled for the task's process tree; never decreases.
    double cpu_time();

    // CPU (user and system) of orphans of other origins reaped since the task started:
    // in the wrapper's children total, but not the task's.
    double other_orphans_cpu_since_start() const;

    // The CPU time of the task's ended tree: what the wrapper reaped since
    // the task started, less other_orphans_cpu_since_start(), and never
    // below the highest sampled.
    double ended_tree_cpu_time();

    // Builds a null-terminated vector of the first count entries of
    // setenv_list into *env, allocated with new[]: the caller frees it with
    // delete[] (the entries point into setenv_list). Returns count.
    int set_up_env_vars(char*** env, int count);

    // --- progress (task_progress.cpp) ---

    // The task's own fraction done, 0..1, from the tail of its progress
    // file; 0 when there is none or it holds no number. Without a progress
    // file, from its fraction_done_pattern: the last line of the output
    // file's last PATTERN_TAIL_BYTES that the pattern matches; one group is
    // the fraction, or a percentage when a '%' ends or follows it or the
    // number is above 1; two groups are N of M. 0 when no line matches.
    double fraction_done();

    // True when the task's checkpoint file was modified since the last
    // successful look, or appeared after a look that found none; a file
    // already there at the first look only has its time recorded.
    bool has_checkpointed();
};

// Job runner globals; the parse fills the first six.
extern std::vector<TASK> tasks;
extern std::vector<TASK> daemons;
extern std::vector<std::string> unzip_filenames;
extern std::string zip_filename;
extern std::vector<tag_regexp*> zip_patterns;
extern std::vector<std::string> zip_pattern_texts;  // the source of each of zip_patterns, for messages
extern APP_INIT_DATA aid;
extern int nthreads;         // value of $NTHREADS; --nthreads
extern int gpu_device_num;   // value of $GPU_DEVICE_NUM; --device, or aid

// Reads job.xml (through its logical name) and fills the globals above.
// Returns 0; -108 when the file cannot be opened ("can't open job file"
// logged); -112 when the document element is missing, the file ends
// before "/job_desc", or a task is refused (TASK::parse's -118). Ends the
// process with 1 when an output pattern does not compile (the pattern and
// the reason logged after the fixed line).
int parse_job_file();

// Before anything of the job runs: every daemon's and task's command line,
// with the wrapper's arguments appended where append_cmdline_args asks,
// must fit TASK_CMDLINE_LEN - 1 characters and TASK_MAX_ARGV - 2
// arguments. 0; -112 (one line naming the first faulty one logged) otherwise.
int check_command_lines(int argc, char** argv);

// Before anything of the job runs: every task's fraction_done_pattern is of
// the form FILE:REGEX and its pattern compiles in the wrapper's engine with
// at least one group. 0; -112 (one line naming the task logged) otherwise.
int check_progress_patterns();

// What is wrong with task's fraction_done_pattern ("is not FILE:REGEX",
// "does not compile: REASON", "has no group ( ) ..."); "" when it is sound
// or there is none.
std::string progress_pattern_fault(const TASK& task);

// After a failed parse_job_file: one line naming the file and what is
// wrong with it (empty after a successful parse).
const std::string& job_file_failure();

// Element parsers for the top-level unzip_input / zip_output elements,
// called just past their opening tag. Return 0, or -112 at end of input.
int parse_unzip_input(XML_PARSER& xp);
int parse_zip_output(XML_PARSER& xp);

// Replaces $PROJECT_DIR, $NTHREADS, $CHECKPOINT_PERIOD (the init data's
// checkpoint period in whole seconds, 0 when none) and $GPU_DEVICE_NUM in text, which lives
// in a buffer of JOB_TEXT_LEN bytes. Returns 0, or ERR_BUFFER_OVERFLOW
// (logged) when a result would not fit; text is then left unchanged.
int macro_substitute(char* text);

// Replaces every occurrence of pattern in text (a NUL-terminated string in
// a buffer of text_size bytes) in one left-to-right pass, so a replacement
// holding the pattern is not expanded again. Returns 0, or
// ERR_BUFFER_OVERFLOW when the result would not fit (text unchanged).
// An empty pattern changes nothing.
int str_replace_all(char* text, size_t text_size, const char* pattern,
                    const char* replacement);

// As above for a JOB_TEXT_LEN-byte buffer.
int str_replace_all(char* text, const char* pattern, const char* replacement);

#endif
