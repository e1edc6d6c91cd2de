// The restart check's report: words for people and JSON for programs.
#include "restart_check.h"

#include "json_text.h"

#include <cstdio>
#include <sstream>

namespace {

// A word of a command line as a POSIX shell reads it back unchanged.
std::string shell_word(const std::string& w) {
    // An empty word starts out as not plain, so it is written as '' and still counts as an
    // argument when the shell reads the line.
    bool plain = !w.empty();
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // holds for non-ASCII bytes where char is signed. One character outside the list is enough to
    // have the whole word quoted.
    for (char c : w) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == ':' ||
              c == ',' || c == '='))
            plain = false;
    }
    if (plain) return w;
    std::string out = "'";
    for (char c : w) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped quote is
        // added and a new quote is opened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The options that shaped every run, for the rerun command.
std::string shared_options(const RestartCheckConfig& c) {
    // Each option starts with its own space, so the result can follow the schedule directly and is
    // empty when no option applies.
    std::string out;
    if (!c.sim.wrapper_path.empty()) out += " --wrapper " + shell_word(c.sim.wrapper_path);
    if (c.sim.nthreads > 0) out += " --nthreads " + std::to_string(c.sim.nthreads);
    // A period of 60 is left out, so the rerun command relies on the program using 60 when the
    // option is absent. %g keeps the number short: 30 is written as 30, where std::to_string would
    // give 30.000000.
    if (c.sim.checkpoint_period != 60) {
        char buf[32];
        snprintf(buf, sizeof buf, "%g", c.sim.checkpoint_period);
        out += std::string(" --checkpoint-period ") + buf;
    }
    if (!c.compare_command.empty()) {
        std::string words;
        // The words are joined with single spaces and then quoted as one argument: diff and -q
        // become --compare 'diff -q'.
        for (const std::string& w : c.compare_command) words += (words.empty() ? "" : " ") + w;
        out += " --compare " + shell_word(words);
    }
    for (const std::string& p : c.ignore) out += " --ignore " + shell_word(p);
    for (const LineIgnore& li : c.ignore_lines) {
        out += " --ignore-lines " + shell_word(li.file_pattern + ":" + li.line_pattern);
    }
    return out;
}

// Kept apart from shared_options because these words follow the -- and must end the command, after
// the job directory.
std::string wrapper_args(const RestartCheckConfig& c) {
    if (c.sim.wrapper_args.empty()) return "";
    std::string out = " --";
    for (const std::string& a : c.sim.wrapper_args) out += " " + shell_word(a);
    return out;
}

}  // namespace

// Builds the report from top to bottom: failed runs with their rerun commands, CPU times,
// warnings, the table of kinds, then the totals and the verdict. The first loop also counts the
// failed and the unstarted runs for the totals line.
std::string restart_report_text(const RestartReport& report, const RestartCheckConfig& config,
                                const std::string& program) {
    std::ostringstream out;
    // With an error there is nothing to tabulate, so only the error and the reference run's
    // findings are written.
    if (!report.error.empty()) {
        out << "restart check: " << report.error << "\n";
        for (const RestartFinding& f : report.reference.findings) out << "  reference: " << f.text << "\n";
        return out.str();
    }
    int failed = 0, not_run = 0;
    for (const RestartRun& run : report.runs) {
        // A run that did not take place counts as not run and never as failed, so the two totals
        // do not overlap.
        if (!run.ran) {
            not_run++;
            continue;
        }
        if (run.passed()) continue;
        failed++;
        // front() needs at least one finding, so a run that took place and did not pass must carry
        // one. The remaining findings follow from index 1.
        out << "run " << run.index << " (seed " << run.seed << ") failed: " << run.findings.front().text << "\n";
        for (size_t i = 1; i < run.findings.size(); i++) out << "    also: " << run.findings[i].text << "\n";
        out << "    schedule: " << format_schedule(run.schedule) << "\n";
        // The schedule goes into the command unquoted: its text is numbers and kind names joined
        // by colons, slashes and commas, none of which the shell treats specially here.
        out << "    rerun: " << program << " --restart-check --schedule " << format_schedule(run.schedule)
            << shared_options(config) << " " << shell_word(report.job_dir) << wrapper_args(config) << "\n";
        out << "    slot kept in " << run.dir << "/slot\n";
    }

    // The work each run did beside the reference's, and what was redone.
    char work[200];
    snprintf(work, sizeof work, "CPU time reported: reference %.1f s", report.reference.cpu_reported);
    out << work;
    for (const RestartRun& run : report.runs) {
        if (!run.ran) continue;
        snprintf(work, sizeof work, "; run %d %.1f s (%.1f s used)", run.index, run.cpu_reported, run.cpu_used);
        out << work;
    }
    out << "\n";
    for (const RestartRun& run : report.runs) {
        if (!run.warning.empty()) out << "run " << run.index << " (seed " << run.seed << ") " << run.warning << "\n";
    }

    // Tried: the interruption was carried out; failed: in a run that failed.
    out << "kind            tried  failed\n";
    // A run counts at most once for a kind, however often its schedule repeats it. A failed run
    // with a kill and a quit carried out adds one to both rows, so the failed column can add up to
    // more than the number of failed runs.
    for (int k = 0; k < kRestartKindCount; k++) {
        int tried = 0, in_failed = 0;
        for (const RestartRun& run : report.runs) {
            bool any = false;
            for (size_t i = 0; i < run.schedule.size(); i++) {
                if (run.schedule[i].kind == kRestartKinds[k].name && run.carried_out[i]) any = true;
            }
            if (!any) continue;
            tried++;
            if (!run.passed()) in_failed++;
        }
        char row[80];
        snprintf(row, sizeof row, "%-15s %5d  %6d\n", kRestartKinds[k].name, tried, in_failed);
        out << row;
    }
    char line[200];
    snprintf(line, sizeof line, "restart check: %d run%s, %d failed, %d not run within the time limit; %.0f s\n",
             static_cast<int>(report.runs.size()), report.runs.size() == 1 ? "" : "s", failed, not_run, report.wall);
    out << line;
    out << (report.passed() ? "restart check passed\n" : "restart check FAILED\n");
    if (!report.passed()) out << "runs kept in " << report.work_dir << "\n";
    return out.str();
}

namespace {

// Writes one run as an object without a trailing comma or newline, so that the caller can place
// the separator. The reference and the interrupted runs share this layout.
void run_json(std::ostringstream& j, const RestartRun& run, const char* indent) {
    j << indent << "{\"index\": " << run.index << ", \"seed\": " << run.seed << ", \"ran\": " << (run.ran ? "true" : "false")
      << ", \"passed\": " << (run.passed() ? "true" : "false") << ",\n";
    j << indent << " \"schedule_text\": " << json_string(format_schedule(run.schedule)) << ",\n";
    j << indent << " \"schedule\": [";
    for (size_t i = 0; i < run.schedule.size(); i++) {
        const Interruption& in = run.schedule[i];
        // The separator comes before every item but the first, so an empty schedule gives [] and
        // no comma is left at the end. An index past the end of carried_out is written as false.
        j << (i ? ", " : "") << "{\"kind\": " << json_string(in.kind) << ", \"at\": " << json_number(in.at)
          << ", \"length\": " << json_number(in.length) << ", \"place\": " << json_string(in.place)
          << ", \"carried_out\": " << (i < run.carried_out.size() && run.carried_out[i] ? "true" : "false") << "}";
    }
    j << "],\n";
    j << indent << " \"exit_status\": " << run.exit_status << ", \"term_signal\": " << run.term_signal
      << ", \"wrapper_starts\": " << run.wrapper_starts << ", \"wall\": " << json_number(run.wall)
      << ", \"dir\": " << json_string(run.dir) << ",\n";
    j << indent << " \"findings\": [";
    for (size_t i = 0; i < run.findings.size(); i++) {
        j << (i ? ", " : "") << "{\"t\": " << json_number(run.findings[i].t)
          << ", \"text\": " << json_string(run.findings[i].text) << "}";
    }
    j << "]}";
}

}  // namespace

std::string restart_report_json(const RestartReport& report) {
    std::ostringstream j;
    j << "{\n  \"job_dir\": " << json_string(report.job_dir) << ",\n";
    j << "  \"work_dir\": " << json_string(report.work_dir) << ",\n";
    j << "  \"passed\": " << (report.passed() ? "true" : "false") << ",\n";
    j << "  \"error\": " << json_string(report.error) << ",\n";
    j << "  \"wall\": " << json_number(report.wall) << ",\n";
    j << "  \"reference\":\n";
    run_json(j, report.reference, "    ");
    j << ",\n  \"runs\": [\n";
    // JSON allows no comma after the last element, so only runs with a successor get one.
    for (size_t i = 0; i < report.runs.size(); i++) {
        run_json(j, report.runs[i], "    ");
        j << (i + 1 < report.runs.size() ? ",\n" : "\n");
    }
    j << "  ]\n}\n";
    return j.str();
}
