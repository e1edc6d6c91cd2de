// The job check as a whole: the passes over job.xml, then the tasks as the
// wrapper's own task reader builds them, then the files they name.
#include "job_check_internal.h"

#include "driver.h"
#include "init_data.h"
#include "job_file.h"
#include "job_grammar.h"
#include "miofile.h"
#include "read_file.h"
#include "util.h"
#include "xml_parser.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace {

// The wrapper's macro values for a run with these settings.
void set_macro_values(const CheckSettings& settings) {
    aid.clear();
    snprintf(aid.project_dir, sizeof aid.project_dir, "%s", settings.project_dir.c_str());
    nthreads = 1;
    gpu_device_num = -1;
    std::vector<std::string> args = {"nubra_wrapper"};
    args.insert(args.end(), settings.wrapper_args.begin(), settings.wrapper_args.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The wrapper's own note on an option without its value is for its log.
    QuietStderr quiet;
    parse_wrapper_options(static_cast<int>(args.size()), argv.data());
}

// The tasks the wrapper's reader keeps (those read up to their </task>),
// in file order.
std::vector<TASK> wrapper_tasks(const JobText& job) {
    std::vector<TASK> out;
    QuietStderr quiet;
    MIOFILE mf;
    mf.init_buf_read(job.base());
    XML_PARSER xp(&mf);
    if (!xp.parse_start(JOB_ROOT)) return out;
    while (!xp.get_tag()) {
        if (xp.match_tag(JOB_ROOT_END)) break;
        const JobElement* holder = nullptr;
        for (const JobElement* e : job_elements(JobPlace::job_desc)) {
            if (xp.match_tag(e->name)) holder = e;
        }
        if (!holder) continue;
        JobPlace place = job_place_held_by(*holder);
        if (place == JobPlace::task) {
            TASK task;
            if (task.parse(xp) != 0) break;
            out.push_back(task);
        } else if (place == JobPlace::unzip_input) {
            parse_unzip_input(xp);
        } else if (place == JobPlace::zip_output) {
            // The wrapper's zip_output reader ends the process on a pattern
            // that does not compile; its readers are taken one by one here.
            std::string end = "/" + std::string(holder->name);
            std::string name;
            char pattern[ZIP_PATTERN_LEN];
            while (!xp.get_tag() && !xp.match_tag(end.c_str())) {
                for (const JobElement* e : job_elements(place)) {
                    bool read = e->kind == JobValue::string ? xp.parse_string(e->name, name)
                                                            : xp.parse_str(e->name, pattern, sizeof pattern);
                    if (read) break;
                }
            }
        }
        // The tokens inside <isolate> are passed over one by one here.
    }
    unzip_filenames.clear();
    return out;
}

// After a close tag that closes the wrong element, every reader sees the
// rest of the file shifted: errors after it follow from it. Only the fault
// itself is kept (and what came before it), with a word that the rest
// was not judged.
void drop_errors_after(std::vector<CheckProblem>& problems, int line) {
    std::vector<CheckProblem> kept;
    bool dropped = false;
    for (const CheckProblem& p : problems) {
        if (p.level == CheckProblem::ERROR && p.line > line) {
            dropped = true;
            continue;
        }
        kept.push_back(p);
    }
    if (dropped) {
        for (CheckProblem& p : kept) {
            if (p.level == CheckProblem::ERROR && p.line == line) {
                p.text += " (errors after it may follow from it: check again once it is mended)";
                break;
            }
        }
    }
    problems = kept;
}

}  // namespace

JobCheck check_job(const CheckSettings& given) {
    // The macro values are the wrapper's globals, and standard error is
    // quieted process-wide: one check at a time (simulators may run in
    // threads of one process).
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    CheckSettings settings = given;
    if (settings.project_dir.empty()) settings.project_dir = "/tmp/nubra_sim_XXXXXX/project";
    JobCheck result;
    ProblemList problems(result.problems);
    std::string text;
    if (read_file_string((settings.job_dir + "/job.xml").c_str(), text) != 0) {
        problems.error(0, "", "cannot be read in " + settings.job_dir);
        return result;
    }
    JobText job(text);
    SeenJob seen;
    check_elements(job, seen, problems);
    int mismatch = check_structure(job, problems);

    set_macro_values(settings);
    std::vector<TASK> tasks = wrapper_tasks(job);
    std::vector<size_t> seen_of;  // the element pass's record of each task kept
    size_t k = 0;
    for (size_t i = 0; i < seen.tasks.size(); i++) {
        if (!seen.tasks[i].closed || k >= tasks.size()) continue;
        const TASK& t = tasks[k++];
        seen_of.push_back(i);
        CheckedTask c;
        c.number = static_cast<int>(i + 1);
        c.line = seen.tasks[i].line;
        c.application = t.application;
        c.command_line = t.command_line;
        c.fraction_done_filename = t.fraction_done_filename;
        c.stderr_filename = t.stderr_filename;
        c.progress_pattern_fault = progress_pattern_fault(t);
        c.daemon = t.daemon;
        c.multi_process = t.multi_process;
        c.append_cmdline_args = t.append_cmdline_args;
        c.time_limit = t.time_limit;
        c.setenv_list = t.setenv_list;
        result.tasks.push_back(c);
    }
    for (const SeenNamed& u : seen.unzip_files) result.unzip_filenames.push_back(u.text);
    for (const SeenNamed& p : seen.patterns) result.zip_patterns.push_back(p.text);
    if (!seen.zip_names.empty()) result.zip_filename = seen.zip_names.back().text;
    result.isolate = seen.isolate;

    for (size_t i = 0; i < result.tasks.size(); i++) {
        check_task(settings, result.tasks[i], seen.tasks[seen_of[i]], result.unzip_filenames, problems);
    }
    check_archives(settings, seen, problems);
    bool ordinary = std::any_of(result.tasks.begin(), result.tasks.end(),
                                [](const CheckedTask& c) { return !c.daemon; });
    if (!ordinary && result.count(CheckProblem::ERROR) == 0) {
        problems.warning(0, "<job_desc>", "no ordinary <task>: the job runs nothing");
    }
    std::stable_sort(result.problems.begin(), result.problems.end(),
                     [](const CheckProblem& a, const CheckProblem& b) { return a.line < b.line; });
    if (mismatch) drop_errors_after(result.problems, mismatch);
    return result;
}
