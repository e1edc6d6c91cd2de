// Pure pieces of the client simulator: the wrapper's arguments, scripted
// actions and status message parsing.
#include "client_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Turns text given to the simulator into values it can act on: timed and file-triggered actions,
// the wrapper's argument list and the figures in a status message. The table below serves lookup,
// naming and usage text alike, so a new row is at once accepted and listed. The trigger parser
// hands its action part to the timed parser, which looks the word up in the table. The parsers
// return false on bad input and set their outputs only on success.
const SimActionRow kSimActions[] = {
    {SimActionKind::suspend, "suspend", "suspend", false},
    {SimActionKind::resume, "resume", "resume", false},
    {SimActionKind::quit, "quit", "quit", false},
    {SimActionKind::abort, "abort", "abort", false},
    {SimActionKind::reread_app_info, "reread_app_info", "reread_app_info", false},
    {SimActionKind::network_available, "network_available", "network_available", false},
    {SimActionKind::stop_heartbeat, "stop_heartbeat", "stop_heartbeat", false},
    {SimActionKind::start_heartbeat, "start_heartbeat", "start_heartbeat", false},
    {SimActionKind::kill, "kill", "kill (SIGKILL the wrapper's process group and restart it in the same slot)",
     false},
    {SimActionKind::trickle_down, "trickle_down", "trickle_down:FILE", true},
    {SimActionKind::quit_restart, "quit_restart", "quit_restart", false},
    {SimActionKind::lose_client, "lose_client",
     "lose_client (heartbeats stop until the wrapper ends, then a restart)", false},
    {SimActionKind::sigstop, "sigstop", "sigstop", false},
    {SimActionKind::sigcont, "sigcont", "sigcont", false},
};

// The number must follow the first occurrence of tag directly, blanks aside; the closing tag isn't
// checked. out keeps its value when this returns false, so a caller can preset a default.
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

}  // namespace

const SimActionRow* find_sim_action(const std::string& name) {
    for (const SimActionRow& row : kSimActions) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

const char* sim_action_name(SimActionKind kind) {
    for (const SimActionRow& row : kSimActions) {
        if (row.kind == kind) return row.name;
    }
    return "";
}

std::string sim_action_usage() {
    std::string text;
    for (const SimActionRow& row : kSimActions) text += (text.empty() ? "" : ", ") + std::string(row.usage);
    return text;
}

std::vector<std::string> wrapper_command_args(const SimConfig& config) {
    std::vector<std::string> args = config.wrapper_args;
    bool named = std::find(args.begin(), args.end(), "--nthreads") != args.end();
    if (config.nthreads > 0 && !named) {
        // Both inserts go to the front, so the user's own words stay last and in order: nthreads 2
        // with isolate and the word x gives --isolate --nthreads 2 x.
        args.insert(args.begin(), {"--nthreads", std::to_string(config.nthreads)});
    }
    if (config.isolate && std::find(args.begin(), args.end(), "--isolate") == args.end()) {
        args.insert(args.begin(), "--isolate");
    }
    return args;
}

bool parse_sim_action(const std::string& text, SimAction& out) {
    size_t colon = text.find(':');
    // An empty time is refused here because strtod would read it as 0 with nothing left over, and
    // ":kill" would pass.
    if (colon == std::string::npos || colon == 0) return false;
    std::string num = text.substr(0, colon);
    char* end = nullptr;
    double at = strtod(num.c_str(), &end);
    if (*end != '\0' || !std::isfinite(at) || at < 0) return false;
    std::string rest = text.substr(colon + 1);
    std::string what = rest, arg;
    // Only the first colon of the rest splits, so an argument may hold colons itself:
    // "5:trickle_down:a:b" gives the argument "a:b".
    size_t colon2 = rest.find(':');
    if (colon2 != std::string::npos) {
        what = rest.substr(0, colon2);
        arg = rest.substr(colon2 + 1);
    }
    const SimActionRow* row = find_sim_action(what);
    if (!row || (row->needs_arg && arg.empty())) return false;
    out.at = at;
    out.what = what;
    out.arg = arg;
    return true;
}

bool parse_sim_trigger(const std::string& text, SimAction& out) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || text[0] == '/') return false;
    std::string file = text.substr(0, colon);
    // The path stays inside the slot: no component may climb out of it.
    std::string padded = "/" + file + "/";
    // The slashes put around the path let one search find ".." at the start, middle or end, while
    // a name such as "a..b" passes.
    if (padded.find("/../") != std::string::npos) return false;
    SimAction action;
    // "ckpt:kill" is parsed as "0:kill", so the time is 0 and the non-empty when_file marks the
    // action as triggered.
    if (!parse_sim_action("0:" + text.substr(colon + 1), action)) return false;
    action.when_file = file;
    out = action;
    return true;
}

bool parse_status_message(const char* msg, double& cpu, double& checkpoint_cpu,
                          double& fraction_done) {
    double c = 0, k = 0, f = -1;
    // Only the current CPU time is required. A message that gives just that, as 12.5, yields 12.5,
    // 0 and -1, where -1 tells an absent fraction from a real 0.
    if (!read_element(msg, "<current_cpu_time>", c)) return false;
    read_element(msg, "<checkpoint_cpu_time>", k);
    read_element(msg, "<fraction_done>", f);
    cpu = c;
    checkpoint_cpu = k;
    fraction_done = f;
    return true;
}
