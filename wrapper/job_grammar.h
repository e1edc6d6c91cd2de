// The grammar of job.xml: one table of its elements, where each may stand,
// what kind of value it holds and the buffer it is read into. The wrapper's
// reader (job_file.cpp, isolation_job.cpp) and the job check
// (tools/check) both walk this table, so they cannot disagree on a name,
// an order or a size.
#ifndef NUBRA_WRAPPER_JOB_GRAMMAR_H
#define NUBRA_WRAPPER_JOB_GRAMMAR_H

#include <cstddef>
#include <string>
#include <vector>

// Size of the buffers that hold exec_dir, setenv, command_line and the
// isolate paths while they are read and substituted.
constexpr size_t JOB_TEXT_LEN = 8192;

// Size of the buffer for an output-file pattern of zip_output.
constexpr size_t ZIP_PATTERN_LEN = 256;

// The document element, and its end tag as the parser's token shows it.
constexpr char JOB_ROOT[] = "job_desc";
constexpr char JOB_ROOT_END[] = "/job_desc";

// Where an element may stand: directly in <job_desc>, or inside one of
// the elements that hold others.
enum class JobPlace { job_desc, task, unzip_input, zip_output, isolate };

// What an element holds, and so which of the parser's readers takes it.
enum class JobValue {
    elements,  // other elements, up to its end tag (task, unzip_input ...)
    string,    // a text of any length (XML_PARSER::parse_string)
    text,      // a text read into a buffer of `buffer` bytes (parse_str)
    number,    // a number (parse_double)
    flag,      // <name/>, or a number (parse_bool)
};

enum class JobElementId {
    task, unzip_input, zip_output, isolate,
    application, exec_dir, setenv, stdin_filename, stdout_filename, stderr_filename,
    command_line, checkpoint_filename, fraction_done_filename, fraction_done_pattern,
    weight, daemon, multi_process, append_cmdline_args, time_limit,
    unzip_zipfilename,
    zip_zipfilename, zip_filename,
    network, read_only_path, read_write_path,
};

struct JobElement {
    JobElementId id;
    const char* name;
    JobPlace place;
    JobValue kind;
    size_t buffer;     // bytes of the buffer a text is read into; 0: none
    bool refuses_job;  // a value that cannot be taken whole refuses the job
};

// The elements that may stand in place, in the order the wrapper's reader
// tries them.
const std::vector<const JobElement*>& job_elements(JobPlace place);

// Their names, in the same order.
std::vector<std::string> job_element_names(JobPlace place);

// The element of place named name ("name/" included); null when none is.
const JobElement* find_job_element(JobPlace place, const std::string& name);

// The place whose elements the holder e (a row of kind elements) holds:
// <task> holds those of JobPlace::task, <zip_output> those of zip_output ...
JobPlace job_place_held_by(const JobElement& e);

// Whether the holder e is also read in its empty form, <name/>: only
// <isolate/> is (confined with the defaults).
bool job_holder_may_be_empty(const JobElement& e);

// The row of id.
const JobElement& job_element(JobElementId id);

// Where the element id stands and its name, as the job check names it:
// "<zip_output> <filename>" ...
std::string job_element_text(JobElementId id);

// "<task>", "<job_desc>" ...
std::string job_place_text(JobPlace place);

// Where else name may stand, for an element in the wrong place: "<task>",
// "<unzip_input> or <zip_output>" ...; "" when it stands nowhere else the
// check names. The children of <isolate> are not named there: their names
// (network) are too common to point at it.
std::string job_element_home(const std::string& name);

#endif
