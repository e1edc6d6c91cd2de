// Pure pieces of the client simulator: status message parsing, the meaning
// of exit statuses, scripted actions and the JSON report.
#include "client_sim.h"

#include "error_numbers.h"
#include "json_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kActions[] = {
    "suspend", "resume", "quit", "abort", "reread_app_info", "network_available",
    "stop_heartbeat", "start_heartbeat", "kill", "trickle_down",
    "quit_restart", "lose_client", "sigstop", "sigcont",
};

bool read_element(const char* msg, const char* tag, double& out) {
    const char* p = strstr(msg, tag);
    if (!p) return false;
    p += strlen(tag);
    char* end = nullptr;
    double v = strtod(p, &end);
    if (end == p) return false;
    out = v;
    return true;
}

std::string json_list(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++) {
        if (i) out += ", ";
        out += json_string(v[i]);
    }
    return out + "]";
}

}  // namespace

std::vector<std::string> wrapper_command_args(const SimConfig& config) {
    std::vector<std::string> args = config.wrapper_args;
    bool named = std::find(args.begin(), args.end(), "--nthreads") != args.end();
    if (config.nthreads > 0 && !named) {
        args.insert(args.begin(), {"--nthreads", std::to_string(config.nthreads)});
    }
    if (config.isolate && std::find(args.begin(), args.end(), "--isolate") == args.end()) {
        args.insert(args.begin(), "--isolate");
    }
    return args;
}

bool parse_sim_action(const std::string& text, SimAction& out) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string num = text.substr(0, colon);
    char* end = nullptr;
    double at = strtod(num.c_str(), &end);
    if (*end != '\0' || !std::isfinite(at) || at < 0) return false;
    std::string rest = text.substr(colon + 1);
    std::string what = rest, arg;
    size_t colon2 = rest.find(':');
    if (colon2 != std::string::npos) {
        what = rest.substr(0, colon2);
        arg = rest.substr(colon2 + 1);
    }
    bool known = false;
    for (const char* a : kActions) {
        if (what == a) known = true;
    }
    if (!known) return false;
    if (what == "trickle_down" && arg.empty()) return false;
    out.at = at;
    out.what = what;
    out.arg = arg;
    return true;
}

bool parse_status_message(const char* msg, double& cpu, double& checkpoint_cpu,
                          double& fraction_done) {
    double c = 0, k = 0, f = -1;
    if (!read_element(msg, "<current_cpu_time>", c)) return false;
    read_element(msg, "<checkpoint_cpu_time>", k);
    read_element(msg, "<fraction_done>", f);
    cpu = c;
    checkpoint_cpu = k;
    fraction_done = f;
    return true;
}

std::string describe_exit(int exit_status, int term_signal, bool finish_called,
                          bool temporary_exit, const std::string& temporary_exit_text) {
    char buf[512];
    if (term_signal) {
        snprintf(buf, sizeof(buf), "killed by signal %d (%s)", term_signal, strsignal(term_signal));
        return buf;
    }
    switch (exit_status) {
    case 0:
        if (finish_called) return "finished: every task ended well";
        if (temporary_exit) {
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
    default: break;
    }
    if (exit_status > 0 && exit_status < 256) {
        int code = exit_status - 256;
        snprintf(buf, sizeof(buf), "the wrapper's error %d (%s)", code, nubraerror(code));
        return buf;
    }
    snprintf(buf, sizeof(buf), "exit status %d", exit_status);
    return buf;
}

std::string sim_result_json(const SimResult& r) {
    std::string j = "{\n";
    j += "  \"exit_status\": " + std::to_string(r.exit_status) + ",\n";
    j += "  \"signal\": " + std::to_string(r.term_signal) + ",\n";
    j += "  \"meaning\": " + json_string(r.meaning) + ",\n";
    j += std::string("  \"timed_out\": ") + (r.timed_out ? "true" : "false") + ",\n";
    j += "  \"runs\": " + std::to_string(r.runs) + ",\n";
    j += std::string("  \"finish_called\": ") + (r.finish_called ? "true" : "false") + ",\n";
    j += std::string("  \"temporary_exit\": ") +
         (r.temporary_exit ? json_string(r.temporary_exit_text) : "null") + ",\n";
    j += "  \"slot_dir\": " + json_string(r.slot_dir) + ",\n";
    j += "  \"project_dir\": " + json_string(r.project_dir) + ",\n";
    j += "  \"outputs\": " + json_list(r.outputs) + ",\n";
    j += "  \"stderr_tail\": " + json_list(r.stderr_tail) + ",\n";
    if (!r.error.empty()) j += "  \"error\": " + json_string(r.error) + ",\n";
    j += "  \"lingering\": " + json_list(r.lingering) + ",\n";
    j += "  \"explanations\": " + json_list(r.explanations) + ",\n";
    j += "  \"timeline\": [";
    for (size_t i = 0; i < r.timeline.size(); i++) {
        const SimEvent& e = r.timeline[i];
        j += i ? ",\n    " : "\n    ";
        j += "{\"t\": " + json_number(e.t) + ", \"type\": " + json_string(e.type);
        if (e.type == "status") {
            j += ", \"cpu_time\": " + json_number(e.cpu) +
                 ", \"checkpoint_cpu_time\": " + json_number(e.checkpoint_cpu) +
                 ", \"fraction_done\": " + json_number(e.fraction_done);
        }
        if (e.type == "exit") j += ", \"status\": " + std::to_string(e.status);
        if (e.type == "sent" && e.requested >= 0) j += ", \"requested_at\": " + json_number(e.requested);
        if (!e.text.empty()) j += ", \"text\": " + json_string(e.text);
        j += "}";
    }
    j += r.timeline.empty() ? "]\n" : "\n  ]\n";
    j += "}\n";
    return j;
}
