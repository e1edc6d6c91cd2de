// Shared pieces of the job check: the file's text with its line numbers,
// and what the element pass saw where.
#ifndef NUBRA_JOB_CHECK_INTERNAL_H
#define NUBRA_JOB_CHECK_INTERNAL_H

#include "job_check.h"

#include <cstddef>
#include <string>
#include <vector>

// job.xml held in memory, so that the parser's position gives a line.
class JobText {
public:
    explicit JobText(std::string text);
    const std::string& text() const { return text_; }
    const char* base() const { return text_.c_str(); }
    // Line (from 1) of the byte at offset.
    int line_at(size_t offset) const;
    // Offset of the first byte at or after from that is neither white space
    // nor inside a comment: where the next token begins.
    size_t token_start(size_t from) const;

private:
    std::string text_;
    std::vector<size_t> line_starts_;
};

// Lines of what the element pass read, for the checks of the values.
struct SeenTask {
    int line = 0;
    int application_line = 0;
    int command_line_line = 0;
    int multi_process_line = 0;
    std::string command_line_raw;  // the last command_line read, before macros
    bool closed = false;       // read up to its </task>; else the wrapper drops it
};

struct SeenNamed {
    std::string text;
    int line = 0;
};

struct SeenJob {
    std::vector<SeenTask> tasks;           // every task element, in file order
    std::vector<SeenNamed> unzip_files;
    std::vector<SeenNamed> patterns;
    std::vector<SeenNamed> zip_names;      // every zipfilename of zip_output
    int zip_output_line = 0;
    bool isolate = false;                  // an <isolate> element: the job runs confined
};

// Collects problems; keeps one error per line (the first found), so that one
// fault seen by two passes is reported once.
class ProblemList {
public:
    explicit ProblemList(std::vector<CheckProblem>& out) : out_(out) {}
    void add(CheckProblem::Level level, int line, const std::string& element,
             const std::string& text, const std::string& file = "job.xml");
    void error(int line, const std::string& element, const std::string& text) {
        add(CheckProblem::ERROR, line, element, text);
    }
    void warning(int line, const std::string& element, const std::string& text) {
        add(CheckProblem::WARNING, line, element, text);
    }
    void note(int line, const std::string& element, const std::string& text) {
        add(CheckProblem::NOTE, line, element, text);
    }

private:
    std::vector<CheckProblem>& out_;
};

// Tag nesting and the document element: what a strict reader would refuse.
// Returns the line of the first close tag that does not close the element
// open there (0 when none): what the readers find after it may follow
// from it.
int check_structure(const JobText& job, ProblemList& problems);

// The elements as the wrapper's readers take them: unknown names, values
// that are not read, stray text, the end of the file inside an element.
void check_elements(const JobText& job, SeenJob& seen, ProblemList& problems);

// The tasks' programs, scripts and command lines.
// archives: the input archives, whose members are in the slot too.
void check_task(const CheckSettings& settings, const CheckedTask& task, const SeenTask& seen,
                const std::vector<std::string>& archives, ProblemList& problems);

// Input archives and output patterns.
void check_archives(const CheckSettings& settings, const SeenJob& seen, ProblemList& problems);

// While it lives, standard error goes to /dev/null: the wrapper's readers
// and the pattern compiler write their own lines, which the check words
// better.
class QuietStderr {
public:
    QuietStderr();
    ~QuietStderr();
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

// "task 2 <application>"
std::string task_element(int number, const std::string& name);

// A name relative to the slot without its leading "./" parts ("./prog" is
// the slot's "prog").
std::string slot_relative(const std::string& name);

// The text cut to at most n characters for a message, with "..." when cut.
std::string excerpt(const std::string& text, size_t n = 40);

#endif
