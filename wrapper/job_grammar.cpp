// The table of job.xml's elements.
#include "job_grammar.h"

#include <iterator>

namespace {

using Id = JobElementId;
using P = JobPlace;
using V = JobValue;

// Within a place, the order of the wrapper's reader.
const JobElement kJobElements[] = {
    {Id::task, "task", P::job_desc, V::elements, 0, false},
    {Id::unzip_input, "unzip_input", P::job_desc, V::elements, 0, false},
    {Id::zip_output, "zip_output", P::job_desc, V::elements, 0, false},
    {Id::isolate, "isolate", P::job_desc, V::elements, 0, false},

    {Id::application, "application", P::task, V::string, 0, false},
    {Id::exec_dir, "exec_dir", P::task, V::text, JOB_TEXT_LEN, true},
    {Id::setenv, "setenv", P::task, V::text, JOB_TEXT_LEN, true},
    {Id::stdin_filename, "stdin_filename", P::task, V::string, 0, false},
    {Id::stdout_filename, "stdout_filename", P::task, V::string, 0, false},
    {Id::stderr_filename, "stderr_filename", P::task, V::string, 0, false},
    {Id::command_line, "command_line", P::task, V::text, JOB_TEXT_LEN, true},
    {Id::checkpoint_filename, "checkpoint_filename", P::task, V::string, 0, false},
    {Id::fraction_done_filename, "fraction_done_filename", P::task, V::string, 0, false},
    {Id::fraction_done_pattern, "fraction_done_pattern", P::task, V::string, 0, false},
    {Id::weight, "weight", P::task, V::number, 0, false},
    {Id::daemon, "daemon", P::task, V::flag, 0, false},
    {Id::multi_process, "multi_process", P::task, V::flag, 0, false},
    {Id::append_cmdline_args, "append_cmdline_args", P::task, V::flag, 0, false},
    {Id::time_limit, "time_limit", P::task, V::number, 0, false},

    {Id::unzip_zipfilename, "zipfilename", P::unzip_input, V::string, 0, false},

    {Id::zip_zipfilename, "zipfilename", P::zip_output, V::string, 0, false},
    {Id::zip_filename, "filename", P::zip_output, V::text, ZIP_PATTERN_LEN, false},

    {Id::network, "network", P::isolate, V::flag, 0, false},
    {Id::read_only_path, "read_only_path", P::isolate, V::text, JOB_TEXT_LEN, true},
    {Id::read_write_path, "read_write_path", P::isolate, V::text, JOB_TEXT_LEN, true},
};

constexpr int kPlaces = (int)JobPlace::isolate + 1;

std::string bare(const std::string& name) {
    if (!name.empty() && name.back() == '/') return name.substr(0, name.size() - 1);
    return name;
}

}  // namespace

const std::vector<const JobElement*>& job_elements(JobPlace place) {
    // Made once: the reader asks for a task's list at every tag.
    static const std::vector<const JobElement*>* by_place = [] {
        auto* lists = new std::vector<const JobElement*>[kPlaces];
        for (const JobElement& e : kJobElements) lists[(int)e.place].push_back(&e);
        return lists;
    }();
    return by_place[(int)place];
}

std::vector<std::string> job_element_names(JobPlace place) {
    std::vector<std::string> out;
    for (const JobElement* e : job_elements(place)) out.push_back(e->name);
    return out;
}

const JobElement* find_job_element(JobPlace place, const std::string& name) {
    std::string n = bare(name);
    for (const JobElement& e : kJobElements) {
        if (e.place == place && n == e.name) return &e;
    }
    return nullptr;
}

const JobElement& job_element(JobElementId id) {
    for (const JobElement& e : kJobElements) {
        if (e.id == id) return e;
    }
    return kJobElements[0];  // every id has its row; not reached
}

std::string job_element_text(JobElementId id) {
    const JobElement& e = job_element(id);
    return job_place_text(e.place) + " <" + e.name + ">";
}

JobPlace job_place_held_by(const JobElement& e) {
    switch (e.id) {
    case Id::unzip_input: return P::unzip_input;
    case Id::zip_output: return P::zip_output;
    case Id::isolate: return P::isolate;
    default: return P::task;
    }
}

bool job_holder_may_be_empty(const JobElement& e) { return e.id == Id::isolate; }

std::string job_place_text(JobPlace place) {
    switch (place) {
    case P::job_desc: return "<job_desc>";
    case P::task: return "<task>";
    case P::unzip_input: return "<unzip_input>";
    case P::zip_output: return "<zip_output>";
    case P::isolate: return "<isolate>";
    }
    return "";
}

std::string job_element_home(const std::string& name) {
    std::string home;
    for (P place : {P::task, P::unzip_input, P::zip_output, P::job_desc}) {
        if (!find_job_element(place, name)) continue;
        home += (home.empty() ? "" : " or ") + job_place_text(place);
    }
    return home;
}
