// The elements of job.xml, taken token by token with the readers the
// wrapper uses in the order it uses them, so that what is read, what is
// passed over and where the reading ends are the wrapper's.
#include "job_check_internal.h"

#include "job_file.h"
#include "job_grammar.h"
#include "miofile.h"
#include "xml_parser.h"

#include <cstdlib>
#include <cstring>

namespace {

// The parser leaves the slash of an empty element at the end of the token, so "daemon/" gives
// "daemon". A leading slash, as in "/task", stays; callers step over it themselves.
std::string bare_name(const char* token) {
    std::string n = token;
    if (!n.empty() && n.back() == '/') n.pop_back();
    return n;
}

class ElementPass {
public:
    ElementPass(const JobText& job, SeenJob& seen, ProblemList& problems)
        : job_(job), seen_(seen), problems_(problems), xp_(&mf_) {
        // The parser reads straight from the text held by job, and offset() depends on that. The
        // JobText must outlive this object and stay unchanged.
        mf_.init_buf_read(job.base());
    }

    void run() {
        if (!xp_.parse_start(JOB_ROOT)) return;  // the structure pass says so
        for (;;) {
            if (!next()) {
                problems_.error(job_.line_at(job_.text().size()), "<job_desc>",
                                "the file ends before </job_desc>: the wrapper stops with "
                                "-112 and runs nothing");
                return;
            }
            if (!xp_.token_is_tag) {
                stray_text("<job_desc>");
                continue;
            }
            if (xp_.match_tag(JOB_ROOT_END)) return;
            bool empty = false;
            const JobElement* holder = opened(empty);
            if (!holder) {
                if (xp_.token[0] != '/') {
                    unknown("<job_desc>", job_element_names(JobPlace::job_desc));
                } else {
                    passed_over_close();
                }
                continue;
            }
            JobPlace place = job_place_held_by(*holder);
            if (place == JobPlace::zip_output) seen_.zip_output_line = line_;
            if (place == JobPlace::isolate) seen_.isolate = true;
            if (empty) continue;  // <isolate/>: confined with the defaults
            if (place == JobPlace::task) {
                read_task();
            } else {
                read_list(place);
            }
        }
    }

private:
    // The element of <job_desc> the token opens, in the wrapper's order:
    // its start tag, or (empty set) its empty tag where the grammar reads
    // that form; null when it opens none.
    const JobElement* opened(bool& empty) const {
        for (const JobElement* e : job_elements(JobPlace::job_desc)) {
            empty = false;
            if (!strcmp(xp_.token, e->name)) return e;
            empty = job_holder_may_be_empty(*e) && xp_.token == std::string(e->name) + "/";
            if (empty) return e;
        }
        return nullptr;
    }

    // Reads the next token; false at the end of the input.
    bool next() {
        // The line has to be worked out before get_tag moves the position. token_start steps over
        // white space and comments, so a tag that follows a three-line comment gets its own line
        // and not the comment's first. get_tag returns true when nothing is left, hence the
        // negation.
        line_ = job_.line_at(job_.token_start(offset()));
        return !xp_.get_tag();
    }
    // A plain pointer difference, valid because the read position points into the same buffer as
    // base().
    size_t offset() const { return static_cast<size_t>(mf_.read_pos - job_.base()); }

    void stray_text(const std::string& where) {
        if (!skipping_.empty()) return;
        problems_.error(line_, where, "unexpected text \"" + excerpt(xp_.token) +
                                          "\" (not inside any element the wrapper reads)");
    }

    // Only the end tag with the remembered name ends the skipping, and token + 1 steps over its
    // slash. Other end tags are dropped without a message here; check_structure reports tags that
    // do not pair up.
    void passed_over_close() {
        if (!skipping_.empty() && bare_name(xp_.token + 1) == skipping_) skipping_.clear();
    }

    void unknown(const std::string& where, const std::vector<std::string>& known) {
        std::string name = bare_name(xp_.token);
        std::string near = nearest_name(name, known);
        std::string home = job_element_home(name);
        std::string text;
        if (!home.empty()) {
            text = "belongs inside " + home + "; the wrapper passes it over here";
        } else if (!near.empty()) {
            text = "unknown element; did you mean <" + near + ">?";
        } else {
            text = "unknown element; the wrapper passes it over";
        }
        problems_.error(line_, where + " <" + name + ">", text);
        size_t n = strlen(xp_.token);
        skipping_ = n == 0 || xp_.token[n - 1] == '/' ? "" : name;
    }

    // Calls the wrapper's reader for the rule; false when it did not read
    // the value (then says why).
    bool read_value(const JobElement& rule, const std::string& where, std::string& value) {
        size_t after_tag = offset();
        bool ok = false;
        bool flag = false;
        double number = 0;
        switch (rule.kind) {
        case JobValue::string:
            ok = xp_.parse_string(rule.name, value);
            break;
        case JobValue::text: {
            std::vector<char> buf(rule.buffer);
            ok = xp_.parse_str(rule.name, buf.data(), (int)rule.buffer);
            if (ok) value = buf.data();
            break;
        }
        case JobValue::number:
            ok = xp_.parse_double(rule.name, number);
            if (ok) value = std::to_string(number);
            break;
        case JobValue::flag:
            ok = xp_.parse_bool(rule.name, flag);
            if (ok) value = flag ? "1" : "0";
            break;
        case JobValue::elements:
            break;
        }
        if (!ok) {
            // The wrapper refuses a job whose command line, environment,
            // working directory or confinement path it cannot read whole;
            // others it passes over.
            problems_.error(line_, where + " <" + rule.name + ">",
                            why_not_read(rule, after_tag) +
                                (rule.refuses_job ? "; the wrapper refuses the job" : "; the wrapper passes it over"));
            skipping_ = rule.name;
        }
        return ok;
    }

    std::string why_not_read(const JobElement& rule, size_t after_tag) const {
        const std::string& t = job_.text();
        if (xp_.token[strlen(xp_.token) - 1] == '/') return "an empty <" + std::string(rule.name) + "/> is no number";
        size_t lt = t.find('<', after_tag);
        std::string raw = t.substr(after_tag, lt == std::string::npos ? std::string::npos : lt - after_tag);
        size_t b = raw.find_first_not_of(" \t\r\n"), e = raw.find_last_not_of(" \t\r\n");
        std::string value = b == std::string::npos ? "" : raw.substr(b, e - b + 1);
        std::string closing = "</" + std::string(rule.name) + ">";
        if (lt == std::string::npos) return "the file ends inside it";
        if (t.compare(lt, 9, "<![CDATA[") != 0 && t.compare(lt, closing.size(), closing) != 0) {
            size_t gt = t.find('>', lt);
            std::string found = t.substr(lt, gt == std::string::npos ? 20 : gt - lt + 1);
            return "not closed by " + closing + " (" + excerpt(found, 30) + " at line " +
                   std::to_string(job_.line_at(lt)) + " comes first)";
        }
        switch (rule.kind) {
        case JobValue::text:
            return "its " + std::to_string(value.size()) + " characters are more than the " +
                   std::to_string(rule.buffer - 1) + " the wrapper reads";
        case JobValue::number:
            return "\"" + excerpt(value) + "\" is not a number";
        case JobValue::flag:
            return "\"" + excerpt(value) + "\" is not a flag: write <" + rule.name +
                   "/>, or a number (1 or 0)";
        case JobValue::string:
        case JobValue::elements:
            break;
        }
        return "the value is not read";
    }

    void read_task() {
        SeenTask task;
        task.line = line_;
        skipping_.clear();
        std::string where = task_element((int)seen_.tasks.size() + 1, "");
        for (;;) {
            if (!next()) {
                problems_.error(task.line, where, "the file ends inside this <task>: the wrapper "
                                                  "drops it, stops with -112 and runs nothing");
                seen_.tasks.push_back(task);
                return;
            }
            if (!xp_.token_is_tag) {
                stray_text(where);
                continue;
            }
            if (xp_.match_tag("/task")) break;
            if (xp_.token[0] == '/') {
                passed_over_close();
                continue;
            }
            const JobElement* rule = find_job_element(JobPlace::task, xp_.token);
            if (!rule) {
                unknown(where, job_element_names(JobPlace::task));
                continue;
            }
            skipping_.clear();
            std::string value;
            if (!read_value(*rule, where, value)) continue;
            if (rule->id == JobElementId::application) task.application_line = line_;
            if (rule->id == JobElementId::command_line) {
                task.command_line_line = line_;
                task.command_line_raw = value;
            }
            if (rule->id == JobElementId::multi_process) task.multi_process_line = line_;
        }
        task.closed = true;
        seen_.tasks.push_back(task);
        skipping_.clear();
    }

    void read_list(JobPlace place) {
        std::string where = job_place_text(place);
        std::string end = "/" + where.substr(1, where.size() - 2);
        skipping_.clear();
        for (;;) {
            if (!next()) return;  // the top loop's end-of-file message follows
            if (xp_.match_tag(end.c_str())) break;
            if (!xp_.token_is_tag) {
                stray_text(where);
                continue;
            }
            if (xp_.token[0] == '/') {
                passed_over_close();
                continue;
            }
            const JobElement* rule = find_job_element(place, xp_.token);
            if (!rule) {
                unknown(where, job_element_names(place));
                continue;
            }
            skipping_.clear();
            std::string value;
            int line = line_;
            if (!read_value(*rule, where, value)) continue;
            if (place == JobPlace::isolate) {
                continue;  // nothing to check beyond the reading
            } else if (place == JobPlace::unzip_input) {
                seen_.unzip_files.push_back({value, line});
            } else if (rule->id == JobElementId::zip_filename) {
                seen_.patterns.push_back({value, line});
            } else {
                seen_.zip_names.push_back({value, line});
            }
        }
        skipping_.clear();
    }

    const JobText& job_;
    SeenJob& seen_;
    ProblemList& problems_;
    // Must stay declared before xp_: members are built in this order, and the parser is given the
    // address of this object.
    MIOFILE mf_;
    XML_PARSER xp_;
    int line_ = 0;
    std::string skipping_;  // an element passed over: its text and end tag are part of it
};

}  // namespace

// The pass is a temporary that lives for this one statement; what it found stays in seen and
// problems.
void check_elements(const JobText& job, SeenJob& seen, ProblemList& problems) {
    ElementPass(job, seen, problems).run();
}
