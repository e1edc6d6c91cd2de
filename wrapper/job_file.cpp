// Reading job.xml into the task lists and archive settings.
#include "job_file.h"
#include "isolation_job.h"
#include "job_grammar.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "error_numbers.h"
#include "filename_resolve.h"
#include "filesys.h"
#include "init_data.h"
#include "log_lines.h"
#include "miofile.h"
#include "regexp.h"
#include "str_util.h"
#include "wrapper_exit.h"
#include "wrapper_log.h"
#include "xml_parser.h"

// Parsing only appends to the lists here and never empties them: what was read before a failure
// stays, and a second parse would add to the entries of the first.
std::vector<TASK> tasks;
std::vector<TASK> daemons;
std::vector<std::string> unzip_filenames;
std::string zip_filename;
// Entry i is the compiled form of zip_pattern_texts[i], so the two lists must grow together. The
// pointers come from re_comp_w and are released with re_free.
std::vector<tag_regexp*> zip_patterns;
std::vector<std::string> zip_pattern_texts;
APP_INIT_DATA aid;
int nthreads = 1;
// While no device is known (a negative number), $GPU_DEVICE_NUM stays in the texts as written.
int gpu_device_num = -1;

namespace {
// Why the last parse_job_file failed; the first fault found is kept.
std::string failure_reason;
// The element of the task that TASK::parse refused last.
const char* refused_element = "";

// Keeping the first reason matters because one early end is noted twice: the inner element notes
// it, then the outer loop notes the missing </job_desc>. The first names the place more closely.
void note_failure(const std::string& reason) {
    if (failure_reason.empty()) failure_reason = reason;
}

// The input ended early: end of file, a zero byte, or a token the reader
// cannot hold all look the same to it.
void note_early_end(const char* path, const std::string& before) {
    note_failure(std::string("job file ") + path +
                 ": the input ends (cut short, a zero byte, or a text or tag of 4096 bytes or"
                 " more) before " + before);
}
}  // namespace

// The reference is to the one shared string, which the next parse_job_file clears; copy it to keep
// it longer.
const std::string& job_file_failure() { return failure_reason; }

// The result is built apart from text, which is written only once the length is known to fit. With
// "-t $NTHREADS" and the replacement "4", the loop appends "-t " and "4", and the rest after the
// hit is empty: "-t 4".
int str_replace_all(char* text, size_t text_size, const char* pattern,
                    const char* replacement) {
    size_t pattern_len = strlen(pattern);
    // strstr finds an empty pattern at every position, so pos would never advance and the loop
    // would not end.
    if (pattern_len == 0) return 0;
    std::string result;
    const char* pos = text;
    while (const char* hit = strstr(pos, pattern)) {
        result.append(pos, hit);
        result.append(replacement);
        pos = hit + pattern_len;
    }
    // Each hit moves pos forward by at least one byte, so pos still at the start means there was
    // no hit.
    if (pos == text) return 0;
    result.append(pos);
    // Equality is refused too, since the terminating NUL needs a byte: a buffer of 8192 takes at
    // most 8191 characters.
    if (result.size() >= text_size) return ERR_BUFFER_OVERFLOW;
    memcpy(text, result.c_str(), result.size() + 1);
    return 0;
}

int str_replace_all(char* text, const char* pattern, const char* replacement) {
    return str_replace_all(text, JOB_TEXT_LEN, pattern, replacement);
}

int macro_substitute(char* text) {
    // Work on a copy so that a refused text stays as it was.
    char work[JOB_TEXT_LEN];
    snprintf(work, sizeof work, "%s", text);
    char number[32];

    const char* project_dir = aid.project_dir[0] ? aid.project_dir : ".";
    int retval = str_replace_all(work, sizeof work, "$PROJECT_DIR", project_dir);
    if (!retval) {
        snprintf(number, sizeof number, "%d", nthreads);
        retval = str_replace_all(work, sizeof work, "$NTHREADS", number);
    }
    if (!retval) {
        // Whole seconds, as a program's own interval option takes them.
        snprintf(number, sizeof number, "%.0f", aid.checkpoint_period > 0 ? aid.checkpoint_period : 0.0);
        retval = str_replace_all(work, sizeof work, "$CHECKPOINT_PERIOD", number);
    }
    if (!retval) {
        if (aid.gpu_device_num >= 0) gpu_device_num = aid.gpu_device_num;
        if (gpu_device_num >= 0) {
            snprintf(number, sizeof number, "%d", gpu_device_num);
            retval = str_replace_all(work, sizeof work, "$GPU_DEVICE_NUM", number);
        }
    }
    if (retval) {
        fprintf(stderr,
                "%s text longer than %d bytes after macro substitution; refused: %.64s\n",
                wrapper_msg_prefix(), (int)JOB_TEXT_LEN - 1, text);
        return retval;
    }
    memcpy(text, work, strlen(work) + 1);
    return 0;
}

// Reads one substituted text element (exec_dir, setenv, command_line) into
// buf. 1 when read; 0 when the token is not that element; ERR_BUFFER_OVERFLOW
// when it is but its text cannot be taken whole (longer than the buffer
// before or after substitution, or not plain text). Such a task is refused:
// run with the text left out, it would do something else than asked.
static int parse_substituted(XML_PARSER& xp, const char* name, char* buf) {
    // Must be taken before parse_str, whose false return alone does not tell another element (0,
    // the caller tries the next name) from this element with a text that was refused.
    bool is_start_tag = xp.match_tag(name);  // "<name/>" is read as empty text
    if (!xp.parse_str(name, buf, (int)JOB_TEXT_LEN)) {
        if (!is_start_tag) return 0;
        // Only the pointer is kept for the later message, so name must outlive the call; the
        // callers pass string literals.
        refused_element = name;
        return ERR_BUFFER_OVERFLOW;
    }
    if (macro_substitute(buf)) {
        refused_element = name;
        return ERR_BUFFER_OVERFLOW;
    }
    return 1;
}

int TASK::read_element(XML_PARSER& xp, const JobElement& e) {
    static char buf[JOB_TEXT_LEN];
    int got = 0;
    if (e.kind == JobValue::text) {
        // Every text of a task is substituted; one not taken whole refuses it.
        got = parse_substituted(xp, e.name, buf);
        if (got <= 0) return got;
    }
    switch (e.id) {
    case JobElementId::application: return xp.parse_string(e.name, application);
    case JobElementId::exec_dir: exec_dir = buf; return 1;
    case JobElementId::setenv: setenv_list.push_back(buf); return 1;
    case JobElementId::stdin_filename: return xp.parse_string(e.name, stdin_filename);
    case JobElementId::stdout_filename: return xp.parse_string(e.name, stdout_filename);
    case JobElementId::stderr_filename: return xp.parse_string(e.name, stderr_filename);
    case JobElementId::command_line: command_line = buf; return 1;
    case JobElementId::checkpoint_filename: return xp.parse_string(e.name, checkpoint_filename);
    case JobElementId::fraction_done_filename: return xp.parse_string(e.name, fraction_done_filename);
    case JobElementId::fraction_done_pattern: {
        std::string progress;
        if (!xp.parse_string(e.name, progress)) return 0;
        // Split at the first colon, as --ignore-lines of the restart
        // check: a colon in a slot file's name is rare, in a pattern not.
        size_t colon = progress.find(':');
        fraction_done_pattern_file = colon == std::string::npos ? "" : progress.substr(0, colon);
        fraction_done_pattern = colon == std::string::npos ? progress : progress.substr(colon + 1);
        return 1;
    }
    case JobElementId::weight: return xp.parse_double(e.name, weight);
    case JobElementId::daemon: return xp.parse_bool(e.name, daemon);
    case JobElementId::multi_process: return xp.parse_bool(e.name, multi_process);
    case JobElementId::append_cmdline_args: return xp.parse_bool(e.name, append_cmdline_args);
    case JobElementId::time_limit: return xp.parse_double(e.name, time_limit);
    default: return 0;  // not an element of a task
    }
}

int TASK::parse(XML_PARSER& xp) {
    weight = 1.0;
    current_cpu_time = 0;
    final_cpu_time = 0;
    first_checkpoint_look = true;
    pid = 0;
    fraction_done_pattern_file.clear();
    fraction_done_pattern.clear();
    daemon = false;
    multi_process = false;
    append_cmdline_args = false;
    time_limit = 0;

    while (!xp.get_tag()) {
        if (!xp.token_is_tag) {
            fprintf(stderr, "%s TASK::parse(): unexpected text %s\n",
                    wrapper_msg_prefix(), xp.token);
            continue;
        }
        if (xp.match_tag("/task")) return 0;
        for (const JobElement* e : job_elements(JobPlace::task)) {
            int got = read_element(xp, *e);
            if (got < 0) return got;
            if (got > 0) break;
        }
        // Unknown tags inside a task are passed over silently.
    }
    return ERR_UNEXPECTED_XML_TAG;
}

// Reads the element e of <unzip_input> or <zip_output> when the token is
// its tag: 1 when read, 0 when the token is not e. A pattern that does
// not compile ends the wrapper.
static int read_archive_element(XML_PARSER& xp, const JobElement& e) {
    switch (e.id) {
    case JobElementId::unzip_zipfilename: {
        std::string name;
        if (!xp.parse_string(e.name, name)) return 0;
        unzip_filenames.push_back(name);
        return 1;
    }
    case JobElementId::zip_zipfilename: return xp.parse_string(e.name, zip_filename);
    case JobElementId::zip_filename: {
        char pattern[ZIP_PATTERN_LEN];
        if (!xp.parse_str(e.name, pattern, sizeof pattern)) return 0;
        tag_regexp* re = nullptr;
        int retval = re_comp_w(&re, pattern);
        if (retval) {
            fprintf(stderr, LOG_PATTERN_FAILED "%d\n", retval);
            char reason[256];
            re_error(retval, nullptr, reason, sizeof reason);
            fprintf(stderr, "output file pattern %s in job.xml: %s\n", pattern, reason);
            wrapper_exit_failed();
        }
        zip_patterns.push_back(re);
        zip_pattern_texts.push_back(pattern);
        return 1;
    }
    default: return 0;  // not an element of an archive list
    }
}

// Reads the elements of place (unzip_input or zip_output) up to its end
// tag, trying the grammar's rows in order; other tags are named and
// passed over. 0, or -112 at the end of the input.
static int parse_archive_list(XML_PARSER& xp, JobPlace place) {
    std::string where = job_place_text(place);
    std::string end = "/" + where.substr(1, where.size() - 2);
    while (!xp.get_tag()) {
        if (xp.match_tag(end.c_str())) return 0;
        bool read = false;
        for (const JobElement* e : job_elements(place)) {
            if ((read = read_archive_element(xp, *e) > 0)) break;
        }
        if (read) continue;
        fprintf(stderr, "%s unexpected tag in job.xml: %s\n", wrapper_msg_prefix(),
                xp.token);
    }
    return ERR_UNEXPECTED_XML_TAG;
}

int parse_unzip_input(XML_PARSER& xp) { return parse_archive_list(xp, JobPlace::unzip_input); }

int parse_zip_output(XML_PARSER& xp) { return parse_archive_list(xp, JobPlace::zip_output); }

// Whether the token opens e: its start tag, or its empty tag where the
// grammar reads that form.
static bool opens(XML_PARSER& xp, const JobElement& e) {
    if (xp.match_tag(e.name)) return true;
    return job_holder_may_be_empty(e) && xp.match_tag((std::string(e.name) + "/").c_str());
}

// Reads the element e of <job_desc> of the job file at path when the token
// opens it: 1 when read (a fault that ends the reading early is noted), 0
// when the token is not e, ERR_UNEXPECTED_XML_TAG when the job is refused.
// task_number counts the tasks read so far, daemons included.
static int read_job_desc_element(XML_PARSER& xp, const JobElement& e, const char* path,
                                 int& task_number) {
    if (!opens(xp, e)) return 0;
    std::string end = std::string("</") + e.name + ">";
    switch (e.id) {
    case JobElementId::task: {
        TASK task;
        task_number++;
        int retval = task.parse(xp);
        if (retval == 0) {
            (task.daemon ? daemons : tasks).push_back(task);
        } else if (retval == ERR_BUFFER_OVERFLOW) {
            char reason[TASK_PATH_LEN + 256];
            snprintf(reason, sizeof reason,
                     "job file %s: task %d%s%s: <%s> longer than %d characters"
                     " (after macros) or not plain text; the job is refused",
                     path, task_number, task.application.empty() ? "" : " ",
                     task.application.substr(0, 64).c_str(), refused_element,
                     (int)JOB_TEXT_LEN - 1);
            note_failure(reason);
            return ERR_UNEXPECTED_XML_TAG;
        } else {
            note_early_end(path, "the end of <task> " + std::to_string(task_number));
        }
        return 1;
    }
    case JobElementId::unzip_input:
    case JobElementId::zip_output:
        if (parse_archive_list(xp, job_place_held_by(e))) note_early_end(path, end);
        return 1;
    case JobElementId::isolate: {
        int retval = parse_isolate(xp);
        if (retval == ERR_BUFFER_OVERFLOW) {
            note_failure(std::string("job file ") + path + ": a path of <isolate> longer than " +
                         std::to_string(JOB_TEXT_LEN - 1) +
                         " characters (after macros) or not plain text; the job is refused");
            return ERR_UNEXPECTED_XML_TAG;
        }
        if (retval) note_early_end(path, end);
        return 1;
    }
    default: return 0;  // not an element of <job_desc>
    }
}

int parse_job_file() {
    failure_reason.clear();
    isolation_clear_job_settings();
    char path[TASK_PATH_LEN];
    nubra_resolve_filename("job.xml", path, sizeof path);
    FILE* f = nubra_fopen_regular(path, "r");
    if (!f) {
        int err = errno;
        fprintf(stderr, "%s can't open job file %s\n", wrapper_msg_prefix(), path);
        note_failure(std::string("job file ") + path + ": " + strerror(err));
        return ERR_FOPEN_FAILED;
    }
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start(JOB_ROOT)) {
        fclose(f);
        note_failure(std::string("job file ") + path +
                     ": does not begin with the element <job_desc>");
        return ERR_UNEXPECTED_XML_TAG;
    }
    int task_number = 0;
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) {
            fprintf(stderr, "%s unexpected text in job.xml: %s\n",
                    wrapper_msg_prefix(), xp.token);
            continue;
        }
        if (xp.match_tag(JOB_ROOT_END)) {
            fclose(f);
            return 0;
        }
        bool read = false;
        for (const JobElement* e : job_elements(JobPlace::job_desc)) {
            int got = read_job_desc_element(xp, *e, path, task_number);
            if (got < 0) {
                fclose(f);
                return got;
            }
            if ((read = got > 0)) break;
        }
        if (read) continue;
        fprintf(stderr, "%s unexpected tag in job.xml: %s\n", wrapper_msg_prefix(),
                xp.token);
    }
    fclose(f);
    note_early_end(path, "</job_desc>");
    return ERR_UNEXPECTED_XML_TAG;
}

// The fault of one command line, "" when it fits the buffer and the
// argument vector the task's start uses.
static std::string command_line_fault(const TASK& task, int argc, char** argv) {
    std::string text = task.command_line;
    if (task.append_cmdline_args) text += appended_arguments(argc, argv);
    char buf[160];
    if (text.size() >= TASK_CMDLINE_LEN) {
        snprintf(buf, sizeof buf,
                 ": command line of %zu characters (after macros and appended arguments) is"
                 " longer than %d",
                 text.size(), (int)TASK_CMDLINE_LEN - 1);
        return buf;
    }
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    std::vector<char*> pieces(copy.size() + 1, nullptr);
    int nargs = parse_command_line(copy.data(), pieces.data());
    if (nargs > TASK_MAX_ARGV - 2) {
        snprintf(buf, sizeof buf, " has %d arguments, more than %d", nargs, TASK_MAX_ARGV - 2);
        return buf;
    }
    return "";
}

int check_command_lines(int argc, char** argv) {
    struct LIST {
        const std::vector<TASK>& list;
        const char* what;
    } lists[] = {{daemons, "daemon"}, {tasks, "task"}};
    for (const LIST& l : lists) {
        for (size_t i = 0; i < l.list.size(); i++) {
            std::string fault = command_line_fault(l.list[i], argc, argv);
            if (fault.empty()) continue;
            fprintf(stderr, "%s %s %d of %d (%s)%s" LOG_JOB_NOT_STARTED "\n",
                    wrapper_msg_prefix(), l.what, (int)i + 1, (int)l.list.size(),
                    l.list[i].application.c_str(), fault.c_str());
            return ERR_UNEXPECTED_XML_TAG;
        }
    }
    return 0;
}

std::string progress_pattern_fault(const TASK& t) {
    if (t.fraction_done_pattern.empty() && t.fraction_done_pattern_file.empty()) return "";
    std::string fault;
    {
        tag_regexp* re = nullptr;
        int rc = t.fraction_done_pattern_file.empty() ? 0 : re_comp_w(&re, t.fraction_done_pattern.c_str());
        if (t.fraction_done_pattern_file.empty() || t.fraction_done_pattern.empty()) {
            fault = "is not FILE:REGEX";
        } else if (rc) {
            char reason[64];
            re_error(rc, nullptr, reason, sizeof reason);
            fault = std::string("does not compile: ") + reason;
        } else if (re_nsubexp(re) < 2) {
            fault = "has no group ( ) to take the fraction from";
        }
        re_free(re);
    }
    return fault;
}

int check_progress_patterns() {
    for (size_t i = 0; i < tasks.size(); i++) {
        const TASK& t = tasks[i];
        std::string fault = progress_pattern_fault(t);
        if (fault.empty()) continue;
        fprintf(stderr, "%s task %d of %d (%s): <fraction_done_pattern> \"%s\" %s" LOG_JOB_NOT_STARTED "\n",
                wrapper_msg_prefix(), (int)i + 1, (int)tasks.size(), t.application.c_str(),
                t.fraction_done_pattern.c_str(), fault.c_str());
        return ERR_UNEXPECTED_XML_TAG;
    }
    return 0;
}
