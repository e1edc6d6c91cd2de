// The meaning of exit statuses and the JSON report of a run.
#include "run_reports.h"

#include "error_numbers.h"
#include "json_text.h"

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Separators go before each element but the first, so an empty list gives "[]".
std::string json_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++) {
        if (i) out += ", ";
        out += json_string(v[i]);
    }
    return out + "]";
}

}  // namespace

// The checks run in order of precedence: a signal decides before the exit status is looked at, and
// the marker flags matter only for status 0.
std::string describe_exit(int exit_status, int term_signal, bool finish_called,
                          bool temporary_exit, const std::string& temporary_exit_text) {
    char buf[512];
    if (term_signal) {
        snprintf(buf, sizeof(buf), "killed by signal %d (%s)", term_signal, strsignal(term_signal));
        return buf;
    }
    switch (exit_status) {
    case 0:
        // A finish outranks a temporary exit when both markers are set.
        if (finish_called) return "finished: every task ended well";
        if (temporary_exit) {
            // The text may have several lines, but the meaning is one: trailing newlines are
            // dropped and inner ones become spaces, so "60\nwaiting\n" reads "60 waiting".
            std::string t = temporary_exit_text;
            while (!t.empty() && t.back() == '\n') t.pop_back();
            for (char& c : t) {
                if (c == '\n') c = ' ';
            }
            return "temporary exit (delay and reason: " + t + ")";
        }
        return "stopped without finishing: quit request, or the client was lost";
    case 1: return "the wrapper's own check failed (job file, archive, pattern or application)";
    case 193: return "the wrapper ended on a fatal signal (see the crash report in stderr.txt)";
    case 194: return "aborted";
    case 195: return "a task failed (non-zero exit status)";
    // The wrapper's ending signals (SIGHUP, SIGINT, SIGQUIT, SIGTERM) end it
    // with 128 + the signal; no error of its own ends with these.
    case 129: case 130: case 131: case 143:
        // Status 143 gives 143 - 128 = 15, shown as SIGTERM; sigabbrev_np returns the name without
        // its "SIG", which the format adds.
        snprintf(buf, sizeof(buf), "ended by signal %d (SIG%s) sent to the wrapper", exit_status - 128,
                 sigabbrev_np(exit_status - 128));
        return buf;
    default: break;
    }
    if (exit_status > 0 && exit_status < 256) {
        // A process's exit status keeps only the low 8 bits, so a negative error code arrives as
        // 256 plus the code: 255 is turned back into -1, and 200 into -56. The statuses handled in
        // the switch never get here.
        int code = exit_status - 256;
        snprintf(buf, sizeof(buf), "the wrapper's error %d (%s)", code, nubraerror(code));
        return buf;
    }
    // What remains lies outside 0 to 255, such as the -1 that stands for no exit status.
    snprintf(buf, sizeof(buf), "exit status %d", exit_status);
    return buf;
}

// The commas are written by hand: each member before the timeline ends with one, and the timeline,
// being last, has none. A new member therefore belongs above it.
std::string sim_result_json(const SimResult& r) {
    std::string j = "{\n";
    j += "  \"exit_status\": " + std::to_string(r.exit_status) + ",\n";
    j += "  \"signal\": " + std::to_string(r.term_signal) + ",\n";
    j += "  \"meaning\": " + json_string(r.meaning) + ",\n";
    j += std::string("  \"timed_out\": ") + (r.timed_out ? "true" : "false") + ",\n";
    j += "  \"runs\": " + std::to_string(r.runs) + ",\n";
    j += std::string("  \"finish_called\": ") + (r.finish_called ? "true" : "false") + ",\n";
    // One key carries both the flag and the text: null means no temporary exit, while an exit
    // without a reason is an empty string.
    j += std::string("  \"temporary_exit\": ") +
         (r.temporary_exit ? json_string(r.temporary_exit_text) : "null") + ",\n";
    j += "  \"slot_dir\": " + json_string(r.slot_dir) + ",\n";
    j += "  \"project_dir\": " + json_string(r.project_dir) + ",\n";
    j += "  \"outputs\": " + json_list(r.outputs) + ",\n";
    j += "  \"stderr_tail\": " + json_list(r.stderr_tail) + ",\n";
    // Present only when the simulator itself failed, so readers must allow for its absence.
    if (!r.error.empty()) j += "  \"error\": " + json_string(r.error) + ",\n";
    j += "  \"lingering\": " + json_list(r.lingering) + ",\n";
    j += "  \"explanations\": " + json_list(r.explanations) + ",\n";
    j += "  \"timeline\": [";
    for (size_t i = 0; i < r.timeline.size(); i++) {
        const SimEvent& e = r.timeline[i];
        j += i ? ",\n    " : "\n    ";
        j += "{\"t\": " + json_number(e.t) + ", \"type\": " + json_string(sim_event_type_name(e.type));
        // The numbers are written for status entries only, as other types would just show
        // defaults. A fraction_done of -1, none reported, is written as it is.
        if (e.type == SimEventType::status) {
            j += ", \"cpu_time\": " + json_number(e.cpu) +
                 ", \"checkpoint_cpu_time\": " + json_number(e.checkpoint_cpu) +
                 ", \"fraction_done\": " + json_number(e.fraction_done);
        }
        if (e.type == SimEventType::exit) j += ", \"status\": " + std::to_string(e.status);
        // A negative requested means that no request time was recorded, and the key is left out.
        if (e.type == SimEventType::sent && e.requested >= 0) j += ", \"requested_at\": " + json_number(e.requested);
        if (!e.text.empty()) j += ", \"text\": " + json_string(e.text);
        j += "}";
    }
    // An empty timeline closes on the same line as "[]"; otherwise the bracket gets its own line
    // after the last entry.
    j += r.timeline.empty() ? "]\n" : "\n  ]\n";
    j += "}\n";
    return j;
}
