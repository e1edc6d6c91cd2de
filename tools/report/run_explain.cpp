// After a run: what went wrong, read from the wrapper's log, the timeline
// and the slot, in words that say what to change.
#include "run_reports.h"

#include "archive_members.h"
#include "driver.h"
#include "error_numbers.h"
#include "log_lines.h"
#include "regexp.h"
#include "str_util.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text after marker in line, or "" (with found false) when absent.
bool after(const std::string& line, const std::string& marker, std::string& rest) {
    size_t at = line.find(marker);
    // On a miss rest keeps its earlier value, so callers may use it only after a true result.
    if (at == std::string::npos) return false;
    rest = line.substr(at + marker.size());
    return true;
}

std::string seconds(double t) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f s", t);
    return buf;
}

std::string task_name(const CheckedTask& t) {
    return "task " + std::to_string(t.number) + " (" + t.application + ")";
}

// The ordinary task the wrapper logged as "running PATH (COMMAND LINE)";
// null when none of the job's tasks has that program.
const CheckedTask* checked_task_for_running_line(const JobCheck& job, const std::string& running) {
    // Splits at the first " (" and then drops one closing parenthesis, so parentheses inside the
    // command line survive. Without " (" the whole text is the path and the command line is empty.
    size_t open = running.find(" (");
    std::string path = running.substr(0, open);
    std::string cmd = open == std::string::npos ? "" : running.substr(open + 2);
    if (!cmd.empty() && cmd.back() == ')') cmd.pop_back();
    const CheckedTask* by_name = nullptr;
    for (const CheckedTask& t : job.tasks) {
        // Only the last path component is compared, because the log may show the program under
        // another directory than job.xml does.
        if (base_name(t.application) != base_name(path)) continue;
        // The task's command line need only begin the logged one, which may carry appended
        // arguments: "-n 4" matches "-n 4 --verbose". An empty command line matches any. If no
        // command line fits, the first task with that program is the best guess.
        if (t.command_line == cmd.substr(0, t.command_line.size())) return &t;
        if (!by_name) by_name = &t;
    }
    return by_name;
}

// Names the matching task for a message, or falls back on the logged path when the job has no such
// program.
std::string task_for_running_line(const JobCheck& job, const std::string& running) {
    size_t open = running.find(" (");
    std::string path = running.substr(0, open);
    std::string cmd = open == std::string::npos ? "" : running.substr(open + 2);
    if (!cmd.empty() && cmd.back() == ')') cmd.pop_back();
    const CheckedTask* task = checked_task_for_running_line(job, running);
    return task ? task_name(*task) : "the task " + path;
}

// The last lines (at most max_lines, each cut to 200 bytes) of the file
// at path; empty when it cannot be read or holds nothing.
std::vector<std::string> file_tail(const std::string& path, size_t max_lines) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.size() > 200) line = line.substr(0, 200) + "...";
        lines.push_back(line);
        // Dropping the oldest line as soon as there is one too many keeps memory small however
        // long the file is.
        if (lines.size() > max_lines) lines.erase(lines.begin());
    }
    return lines;
}

// A task's own stderr file, in the slot, when it names one.
std::string own_stderr_path(const SimResult& r, const CheckedTask* task) {
    // An empty result means that there is no file to read: no task was matched, its stderr is not
    // redirected, or the slot is unknown.
    if (!task || task->stderr_filename.empty() || r.slot_dir.empty()) return "";
    return r.slot_dir + "/" + task->stderr_filename;
}

// Unlike checked_task_for_running_line this wants the application text to be equal in full;
// otherwise the logged name is used as it is.
std::string task_by_application(const JobCheck& job, const std::string& application) {
    for (const CheckedTask& t : job.tasks) {
        if (t.application == application) return task_name(t);
    }
    return "task " + application;
}

// Why a task that ended with code did not start, when the log says so.
std::string start_failure(int code, const std::vector<std::string>& log, size_t upto) {
    // Walks back from the line before upto and stops at the nearest "running" line, so that a
    // message left by an earlier task is not blamed on this one. The decrement inside the test
    // keeps the unsigned index valid down to 0 and makes upto 0 an empty search.
    for (size_t i = upto; i-- > 0;) {
        std::string rest;
        if (log[i].find(LOG_TASK_RUNNING) != std::string::npos) break;
        size_t interpreter = log[i].find(LOG_ITS_INTERPRETER);
        // An exit status keeps only the low 8 bits of an error number, hence the mask on both
        // codes. Asking for the matching code as well as the text keeps a stray log line from
        // explaining some other failure.
        if (code == (ERR_EXEC_FAILED & 0xff) && log[i].find(LOG_CANT_RUN_PROGRAM) != std::string::npos &&
            interpreter != std::string::npos) {
            // find is used here instead of after because the marker's own words belong in the
            // message; + 1 drops just its first character.
            return "could not start:" + log[i].substr(interpreter + 1);
        }
        if (code == (ERR_EXEC_FAILED & 0xff) && after(log[i], LOG_EXEC_FAILED, rest)) {
            return "could not start: exec failed (" + rest + ")";
        }
        if (code == (ERR_FOPEN_FAILED & 0xff) && after(log[i], LOG_CANT_OPEN, rest)) {
            return "could not start: can't open " + rest.substr(0, rest.find(LOG_CANT_OPEN_END));
        }
        if (code == 1 && after(log[i], LOG_CHDIR_TO, rest)) {
            return "could not start: can't enter its exec_dir " + rest.substr(0, rest.find(LOG_CHDIR_FAILED));
        }
    }
    return "";
}

// Goes through the log once, from the top, and adds a sentence for each line that carries a known
// marker. The tests are independent, not a chain, so one line may yield several. The only state
// carried from line to line is running, the program most recently started.
void explain_log(const SimResult& r, const JobCheck& job, const std::vector<std::string>& log,
                 std::vector<std::string>& out) {
    std::string running;
    for (size_t i = 0; i < log.size(); i++) {
        std::string rest;
        // Remembered until the next start, because the exit status line is matched to a task by
        // the latest start before it.
        if (after(log[i], LOG_TASK_RUNNING, rest)) running = rest;
        if (after(log[i], LOG_TASK_EXIT_STATUS, rest)) {
            // The log gives the raw wait status in hexadecimal, not the exit code: 6c00 is a
            // normal exit with code 0x6c, or 108. That is why the WIFEXITED and WEXITSTATUS macros
            // are needed.
            int status = (int)strtol(rest.c_str(), nullptr, 16);
            // The reason is looked for in four places, the most telling first: the wrapper's log,
            // the end of the task's own stderr file, the exit code for a failed exec, and last the
            // plain wording of the status. Each is tried only while why is still empty.
            std::string why = WIFEXITED(status) ? start_failure(WEXITSTATUS(status), log, i) : "";
            const CheckedTask* task = checked_task_for_running_line(job, running);
            std::string own = own_stderr_path(r, task);
            std::vector<std::string> tail = own.empty() ? std::vector<std::string>() : file_tail(own, 8);
            // Redirected, the start's own message is in the task's file.
            if (why.empty() && WIFEXITED(status)) why = start_failure(WEXITSTATUS(status), tail, tail.size());
            if (why.empty() && WIFEXITED(status) && WEXITSTATUS(status) == (ERR_EXEC_FAILED & 0xff)) {
                why = "could not start: its program could not be executed (exit code 108)";
            }
            out.push_back(task_for_running_line(job, running) + " failed: " +
                          (why.empty() ? describe_wait_status(status) : why));
            // Lines in tail imply that own_stderr_path returned a path, which it does only for a
            // task that was found, so task is not null here.
            if (!tail.empty()) {
                std::string text = "the last lines of its own stderr file " + task->stderr_filename + ":";
                for (const std::string& l : tail) text += "\n    " + l;
                out.push_back(text);
            }
        }
        if (after(log[i], LOG_ENDED_BY_SIGNAL, rest)) {
            int sig = atoi(rest.c_str());
            // Keeps the text up to and including the first closing parenthesis, so the number and
            // the name in parentheses go into the message together. For signal 15 the status named
            // below is 143.
            std::string name = rest.substr(0, rest.find(')') + 1);
            out.push_back("the wrapper was sent signal " + name + (rest.find(LOG_BEFORE_JOB_STARTED) != std::string::npos
                                                                     ? " while it waited for the slot's lock"
                                                                     : " and ended the job's processes") +
                          "; its exit status " + std::to_string(128 + sig) + " is 128 + " + std::to_string(sig) +
                          ", and a client starts the job again from its checkpoint");
        }
        // Both markers are needed: a refused lock that the wrapper did not give up on says nothing
        // about how the run ended.
        if (after(log[i], LOG_LOCK_REFUSED, rest) && rest.find(LOG_LOCK_GIVEN_UP) != std::string::npos) {
            out.push_back("the wrapper could not take the slot's lock file (error " + rest.substr(0, rest.find(')')) +
                          "): the slot must be a directory the wrapper may write; it exited to be started again later");
        }
        if (log[i].find(LOG_JOB_NOT_STARTED) != std::string::npos) {
            // Takes what stands between the "): " of the log line's head and the marker. If there
            // is no such head, the text is taken from the start of the line.
            size_t from = log[i].find("): ");
            std::string what = log[i].substr(from == std::string::npos ? 0 : from + 3);
            out.push_back(what.substr(0, what.find(LOG_JOB_NOT_STARTED)) +
                          ": the job was refused before its first task; shorten the command line "
                          "(or the arguments appended to it)");
        }
        if (after(log[i], " task ", rest) && rest.find(LOG_REACHED_TIME_LIMIT) != std::string::npos) {
            // Before the marker stands the application, after it the limit in seconds, so one
            // search yields both halves of the message.
            size_t at = rest.find(LOG_REACHED_TIME_LIMIT);
            out.push_back(task_by_application(job, rest.substr(0, at)) + " reached its time limit of " +
                          rest.substr(at + strlen(LOG_REACHED_TIME_LIMIT)) + " s and was killed; the job went on with the next task");
        }
        const size_t missing_len = strlen(LOG_MISSING);
        // The line must begin with one marker and end with the other, with a name between them.
        // Looser searching could catch output that merely contains the same words.
        if (log[i].compare(0, strlen(LOG_APPLICATION), LOG_APPLICATION) == 0 && after(log[i], LOG_APPLICATION, rest) &&
            rest.size() > missing_len && rest.compare(rest.size() - missing_len, missing_len, LOG_MISSING) == 0) {
            std::string program = rest.substr(0, rest.size() - missing_len);
            std::string who = "a task";
            for (const CheckedTask& t : job.tasks) {
                if (base_name(t.application) == base_name(program)) {
                    who = task_name(t);
                    break;
                }
            }
            out.push_back(who + " could not start: its program " + program + " is missing");
        }
        if (after(log[i], LOG_CANT_PARSE_JOB_FILE, rest)) {
            out.push_back("job.xml could not be read (error " + rest +
                          "): nothing ran; nubra_client_sim --check says where");
        }
        if (after(log[i], LOG_PATTERN_FAILED, rest)) {
            out.push_back("an output pattern does not compile: nothing ran; nubra_client_sim --check says which");
        }
        if (log[i].find(LOG_NO_HEARTBEAT) != std::string::npos) {
            out.push_back("the wrapper gave up on the client: no heartbeat for 30 s; it ended the tasks");
        }
        if (log[i].find(LOG_CLIENT_GONE) != std::string::npos) {
            out.push_back("the wrapper found the client's process gone; it ended the tasks");
        }
    }
}

// Reports at most one request, the first in time order that explains the ending. A quit counts
// only if the job then stopped with status 0 and no finish marker; otherwise the search goes on,
// as a later abort may be the cause.
void explain_requests(const SimResult& r, std::vector<std::string>& out) {
    for (const SimEvent& e : r.timeline) {
        if (e.type != SimEventType::sent) continue;
        if (e.text == "<abort/>") {
            out.push_back("aborted: the abort request reached the job at " + seconds(e.t) +
                          " and the wrapper ended its tasks");
            return;
        }
        if (e.text == "<quit/>" && !r.finish_called && r.exit_status == 0) {
            out.push_back("stopped on the quit request of " + seconds(e.t) +
                          " without finishing; a client starts it again later");
            return;
        }
    }
    // Status 194 without an abort message in the timeline: the ending is known but not when it was
    // asked for.
    if (r.exit_status == 194) out.push_back("aborted");
}

// Every status message in the intervals the job was suspended; a value that
// rises twice rose while the task was stopped. Reports of the first 1.5 s
// may come before the wrapper stopped the task (it acts on its next
// once-a-second tick), and the first rise after them may be the sample of
// the CPU time used before the stop (the time is sampled every 10 s).
void explain_suspended_cpu(const SimResult& r, std::vector<std::string>& out) {
    // The simulator's own samples of the job's processes, when it took any
    // that rose: they see a short suspend the status messages cannot.
    for (const SuspendCpu& s : r.suspend_cpu) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.2f", s.cpu);
        std::string who;
        for (const std::string& w : s.risers) who += (who.empty() ? "" : ", ") + w;
        out.push_back(std::string("warning: the job's processes used ") + buf + " s of CPU while it was suspended (" +
                      seconds(s.from) + " to " + seconds(s.to) + (who.empty() ? "" : "; " + who) +
                      "): part of the task kept running; a task whose program starts other "
                      "processes (a shell script) needs <multi_process/>");
    }
    // The simulator's samples are the better evidence, so the status messages are not consulted as
    // well; that would warn twice about the same interval.
    if (!r.suspend_cpu.empty()) return;
    // from is the start of the open interval, or -1 when the job is not suspended. before is the
    // CPU time of the latest status message, last the highest value seen within the interval, and
    // first_rise the value at its first counted rise.
    double from = -1;
    double before = 0, first_rise = -1, last = 0;
    int rises = 0;
    auto close_interval = [&](double to) {
        // Measured from the first rise and not from the suspend, since that rise may be old time
        // reported late. Suspended at 5.0 s of CPU, with later reports of 5.9 and 6.5, there are
        // two rises and the warning says 0.6 s; 5.9 alone gives none.
        if (rises >= 2 && last - first_rise > 0.05) {
            char buf[64];
            snprintf(buf, sizeof buf, "%.1f", last - first_rise);
            out.push_back(std::string("warning: CPU time rose by ") + buf +
                          " s while the job was suspended (" + seconds(from) + " to " + seconds(to) +
                          "): part of the task kept running; a task whose program starts other "
                          "processes (a shell script) needs <multi_process/>");
        }
        from = -1;
    };
    for (const SimEvent& e : r.timeline) {
        // A second suspend inside an open interval is ignored, so the interval keeps its first
        // start. The baseline is the last CPU time reported before it.
        if (e.type == SimEventType::sent && e.text == "<suspend/>" && from < 0) {
            from = e.t;
            rises = 0;
            first_rise = -1;
            last = before;
        } else if (e.type == SimEventType::sent && e.text == "<resume/>" && from >= 0) {
            close_interval(e.t);
        } else if (e.type == SimEventType::start && from >= 0) {
            close_interval(e.t);
        } else if (e.type == SimEventType::status) {
            // Reports from the first 1.5 s are not counted as rises, yet they still raise last
            // below, so that what they show becomes the new baseline. The 0.05 s margin keeps tiny
            // differences from counting.
            if (from >= 0 && e.t >= from + 1.5 && e.cpu > last + 0.05) {
                rises++;
                if (first_rise < 0) first_rise = e.cpu;
            }
            if (from >= 0) last = std::max(last, e.cpu);
            before = e.cpu;
        }
    }
    // A job still suspended at the end of the run has no closing event, so the time of the last
    // event closes the interval.
    if (from >= 0 && !r.timeline.empty()) close_interval(r.timeline.back().t);
}

// The last number of a progress file, read as the wrapper reads it.
bool last_progress_value(const std::string& path, double& value) {
    std::ifstream in(path);
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        double x;
        // Only a number at the start of a line counts. Other lines are passed over, and value is
        // left untouched when no line has one.
        if (sscanf(line.c_str(), "%lf", &x) == 1) {
            value = x;
            found = true;
        }
    }
    return found;
}

// Looks for progress given in percent or steps instead of a fraction, first in the progress files
// and, if none of them shows it, in the reported progress.
void explain_progress(const SimResult& r, const JobCheck& job, std::vector<std::string>& out) {
    bool file_said = false;
    for (const CheckedTask& t : job.tasks) {
        double v = 0;
        // The order matters: v is filled by the read in the middle and compared only when that
        // succeeds. A final value of exactly 1 is a proper end and is not reported.
        if (t.fraction_done_filename.empty() ||
            !last_progress_value(r.slot_dir + "/" + t.fraction_done_filename, v) || v <= 1) {
            continue;
        }
        char buf[64];
        snprintf(buf, sizeof buf, "%g", v);
        out.push_back("warning: the progress file " + t.fraction_done_filename + " of " + task_name(t) +
                      " ends with " + buf + ": progress is a fraction from 0 to 1 (10% is 0.1), "
                      "and the wrapper reads " + buf + " as done");
        file_said = true;
    }
    // The file names the task and the value, so the vaguer warning drawn from the timeline would
    // add nothing.
    if (file_said) return;
    const SimEvent* first = nullptr;
    double last_t = 0;
    for (const SimEvent& e : r.timeline) {
        if (e.type != SimEventType::status) continue;
        if (!first && e.fraction_done > 1e-9) first = &e;
        last_t = e.t;
    }
    // Suspicious only if the very first progress above zero is already 1 and status messages go on
    // for at least 3 s more. With a first report at 2.0 s and the last at 40.0 s, the warning says
    // 38.0 s. A short job that jumps to 1 at its end stays unmentioned.
    if (first && first->fraction_done >= 1 - 1e-6 && last_t - first->t >= 3) {
        out.push_back("warning: progress reached 1 at its first report (" + seconds(first->t) +
                      ") and the job ran on for " + seconds(last_t - first->t) +
                      ": progress is a fraction from 0 to 1 (10% is 0.1; 10 is read as done)");
    }
}

// The outputs the tasks made: those of r.outputs that are neither the archive itself nor in the
// slot's initial_file_list. If that list can't be read it counts as empty, and every output but
// the archive is taken for new.
std::vector<std::string> new_files(const SimResult& r, const JobCheck& job) {
    std::vector<std::string> initial;
    std::ifstream in(r.slot_dir + "/initial_file_list");
    for (std::string line; std::getline(in, line);) {
        strip_whitespace(line);
        initial.push_back(line);
    }
    std::vector<std::string> out;
    for (const std::string& o : r.outputs) {
        if (o == job.zip_filename || std::find(initial.begin(), initial.end(), o) != initial.end()) continue;
        out.push_back(o);
    }
    return out;
}

void explain_outputs(const SimResult& r, const JobCheck& job, std::vector<std::string>& out) {
    // Without the finish marker the archive may not have been made yet, so its contents would
    // prove nothing.
    if (job.zip_filename.empty() || !r.finish_called) return;
    std::vector<std::string> members;
    // Both conditions are needed: an archive that can't be read also leaves members empty, but
    // that does not show it to be empty.
    if (archive_member_names(r.slot_dir + "/" + job.zip_filename, members) == 0 && members.empty()) {
        out.push_back("warning: the output archive " + job.zip_filename +
                      " holds no files: no new file matched its patterns");
    }
    std::vector<std::string> files = new_files(r, job);
    for (const std::string& p : job.zip_patterns) {
        tag_regexp* re = nullptr;
        // A pattern that does not compile is passed over here; explain_log has its own sentence
        // for that case.
        if (re_comp_w(&re, p.c_str()) != 0) continue;
        bool matched = false;
        for (const std::string& f : files) matched |= re_exec_w(re, f.c_str(), 0, nullptr) == 1;
        // Freed before the continue below, so that the compiled pattern is released whether or not
        // it matched.
        re_free(re);
        if (matched) continue;
        std::string list;
        // Names at most eight files, enough to show how the real names differ from the pattern;
        // with nine or more the list ends in "...".
        for (size_t i = 0; i < files.size() && i < 8; i++) list += (i ? ", " : "") + files[i];
        if (files.size() > 8) list += ", ...";
        out.push_back("warning: the output pattern \"" + p + "\" matched no new file" +
                      (list.empty() ? std::string(" (the tasks left no new file)")
                                    : " (new files: " + list + ")"));
    }
}

}  // namespace

// Gathers the explanations in the order they are to be read: what the log says, the client's
// requests, the simulator's own findings, the job's errors, and last the warnings.
std::vector<std::string> explain_run(const SimResult& r, const JobCheck& job, const std::string& log) {
    std::vector<std::string> out;
    std::vector<std::string> lines = lines_of(log);
    explain_log(r, job, lines, out);
    explain_requests(r, out);
    if (r.timed_out) out.push_back("the simulator's --timeout ended the run before the job ended");
    if (!r.lingering.empty()) {
        std::string who;
        for (const std::string& w : r.lingering) who += (who.empty() ? "" : ", ") + w;
        out.push_back(std::to_string(r.lingering.size()) + " process" + (r.lingering.size() == 1 ? "" : "es") +
                      " of the job outlived it (found by the simulator's mark): " + who +
                      "; the simulator killed them. A process that leaves its session (setsid) or "
                      "the wrapper's tree before a kill is not ended with the job");
    }
    int errors = job.count(CheckProblem::ERROR);
    // Errors in the job are brought up only when the run went wrong, where they may be the cause.
    // The first is quoted in full and the count stands for the rest.
    if (errors > 0 && (r.exit_status != 0 || r.term_signal || r.timed_out)) {
        for (const CheckProblem& p : job.problems) {
            if (p.level != CheckProblem::ERROR) continue;
            out.push_back("nubra_client_sim --check finds " + std::to_string(errors) + " error" +
                          (errors == 1 ? "" : "s") + " in the job, the first: " + format_problem(p));
            break;
        }
    }
    // These warnings are for runs that look successful. After a failure, progress cut short or
    // missing output would be a consequence and would distract from the cause.
    if (r.exit_status == 0 && !r.term_signal) {
        explain_suspended_cpu(r, out);
        explain_progress(r, job, out);
        explain_outputs(r, job, out);
    }
    return out;
}
