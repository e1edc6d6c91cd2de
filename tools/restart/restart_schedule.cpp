// Drawing, reading and writing interruption schedules.
#include "restart_schedule.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// The table stores the ending action as a pointer, so that null can mean none. These constants
// give the pointers something to point at for the whole life of the program.
const SimActionKind kResume = SimActionKind::resume;
const SimActionKind kContinue = SimActionKind::sigcont;

}  // namespace

// The order matters beyond the report: with no kinds given, draw_schedule picks by position in
// this table, so moving or adding a row changes what a seed draws. A max_length above 0 is what
// makes a kind get a drawn length.
const RestartKindRow kRestartKinds[kRestartKindCount] = {
    {RestartKind::kill, "kill", "a kill", 0, 0, SimActionKind::kill, nullptr},
    {RestartKind::quit, "quit", "a quit", 0, 0, SimActionKind::quit_restart, nullptr},
    {RestartKind::client_loss, "client_loss", "a client loss", 0, 0, SimActionKind::lose_client, nullptr},
    {RestartKind::suspend_short, "suspend_short", "a short suspend", 0.5, 2, SimActionKind::suspend, &kResume},
    {RestartKind::suspend_long, "suspend_long", "a long suspend", 4, 10, SimActionKind::suspend, &kResume},
    {RestartKind::sigstop, "sigstop", "a SIGSTOP", 1, 4, SimActionKind::sigstop, &kContinue},
};

// The result points into the static table, so callers may keep it and must not free it.
const RestartKindRow* find_restart_kind(const std::string& name) {
    for (const RestartKindRow& row : kRestartKinds) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

bool is_restart_kind(const std::string& kind) { return find_restart_kind(kind) != nullptr; }

// A kind that is not in the table matches no k, because the lookup gives null.
bool is_kind(const Interruption& i, RestartKind k) {
    const RestartKindRow* row = find_restart_kind(i.kind);
    return row && row->kind == k;
}

std::string restart_kind_names() {
    std::string text;
    for (const RestartKindRow& row : kRestartKinds) text += (text.empty() ? "" : ", ") + std::string(row.name);
    return text;
}

namespace {

// Uniform in [lo, hi) from the generator's raw output, so that a seed gives
// the same schedule whatever the standard library's distributions do.
double uniform(std::mt19937& g, double lo, double hi) {
    // The generator yields 32-bit values, so dividing by 2 to the 32nd gives a fraction below 1. A
    // raw 2147483648 gives 0.5, which between 4 and 10 is 7.
    return lo + (hi - lo) * (static_cast<double>(g()) / 4294967296.0);
}

size_t pick(std::mt19937& g, size_t n) { return std::min(n - 1, static_cast<size_t>(uniform(g, 0, n))); }

// Tenths are what format_schedule prints, so a rounded time survives being written and read back.
double round_tenth(double t) { return std::round(t * 10) / 10; }

// A moment of the reference run and its name.
void aim(std::mt19937& g, const ReferenceMoments& ref, double& at, std::string& place) {
    // One draw chooses the target. With all moments known, checkpoints get 25%, gaps between tasks
    // 20%, the archive 15% and task interiors 40%. A target the reference lacks passes its share
    // on: without checkpoints, 0.1 falls to the gaps.
    double u = uniform(g, 0, 1);
    if (u < 0.25 && !ref.checkpoints.empty()) {
        // The task writes its own checkpoint file up to a tick before the
        // wrapper's checkpoint changes.
        double c = ref.checkpoints[pick(g, ref.checkpoints.size())];
        at = std::max(0.1, c - uniform(g, 0, 1.0));
        // The extra second covers a checkpoint change seen after its task ended. Where two spans
        // match, the later one wins: if task 1 ends at 10 and task 2 starts at 10.2, then 10.5 is
        // named for task 2.
        for (const ReferenceMoments::Span& s : ref.tasks) {
            if (at >= s.start && at <= s.end + 1) place = "during a checkpoint of task " + std::to_string(s.task);
        }
        if (place.empty()) place = "during a checkpoint";
        return;
    }
    if (u < 0.45 && ref.tasks.size() > 1) {
        // The last task is excluded because i + 1 is read below.
        size_t i = pick(g, ref.tasks.size() - 1);
        at = ref.tasks[i].end + uniform(g, -0.1, 0.2);
        place = "between tasks " + std::to_string(ref.tasks[i].task) + " and " + std::to_string(ref.tasks[i + 1].task);
        return;
    }
    // Needs a recorded task end and a stretch of time after it; otherwise there is no window to
    // draw from.
    if (u < 0.6 && ref.end > ref.last_task_end && ref.last_task_end > 0) {
        at = uniform(g, ref.last_task_end, ref.end);
        place = "during the output archive";
        return;
    }
    if (!ref.tasks.empty()) {
        const ReferenceMoments::Span& s = ref.tasks[pick(g, ref.tasks.size())];
        at = uniform(g, s.start, std::max(s.start, s.end));
        place = "in task " + std::to_string(s.task);
        return;
    }
    at = uniform(g, 0, std::max(0.5, ref.end));
    place = "in the run";
}

}  // namespace

std::vector<Interruption> draw_schedule(unsigned seed, const ReferenceMoments& ref,
                                        const std::vector<std::string>& kinds) {
    std::vector<std::string> pool = kinds;
    if (pool.empty()) {
        for (const RestartKindRow& row : kRestartKinds) pool.push_back(row.name);
    }
    // Through a seed sequence: neighbouring seeds then give unrelated draws.
    std::seed_seq sequence{seed};
    // The order of draws from g is part of the result: adding, removing or swapping one changes
    // the schedules that existing seeds give.
    std::mt19937 g(sequence);
    int count = 1 + static_cast<int>(pick(g, 3));
    std::vector<Interruption> out;
    for (int i = 0; i < count; i++) {
        Interruption in;
        in.kind = pool[pick(g, pool.size())];
        aim(g, ref, in.at, in.place);
        // Rounding can give 0.0, and a gap near the start can even give a negative time, so 0.1 s
        // is the earliest start.
        in.at = std::max(0.1, round_tenth(in.at));
        const RestartKindRow* row = find_restart_kind(in.kind);
        if (row && row->max_length > 0) in.length = round_tenth(uniform(g, row->min_length, row->max_length));
        out.push_back(in);
    }
    // Times rounded to tenths can tie. A stable sort keeps tied items in drawn order, so the
    // result does not depend on the library's sort.
    std::stable_sort(out.begin(), out.end(),
                     [](const Interruption& a, const Interruption& b) { return a.at < b.at; });
    return out;
}

std::string format_schedule(const std::vector<Interruption>& s) {
    std::string out;
    for (const Interruption& i : s) {
        char buf[96];
        if (i.length > 0) snprintf(buf, sizeof buf, "%.1f:%s/%.1f", i.at, i.kind.c_str(), i.length);
        else snprintf(buf, sizeof buf, "%.1f:%s", i.at, i.kind.c_str());
        if (!out.empty()) out += ",";
        out += buf;
    }
    return out;
}

namespace {

bool parse_number(const std::string& text, double& out) {
    // strtod would stop at once on an empty text and the end test below would accept it as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    // Refuses trailing characters as in 3x, and the inf and nan that strtod accepts. out is set
    // only after this.
    if (*end != '\0' || !std::isfinite(v) || v < 0) return false;
    out = v;
    return true;
}

}  // namespace

bool parse_schedule(const std::string& text, std::vector<Interruption>& out) {
    std::vector<Interruption> parsed;
    size_t from = 0;
    // The <= lets a trailing comma be seen: after "3.2:kill," from equals the size, the item is
    // empty, and the missing colon makes the parse fail.
    while (from <= text.size()) {
        size_t comma = text.find(',', from);
        std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        size_t colon = item.find(':');
        if (colon == std::string::npos) return false;
        Interruption in;
        if (!parse_number(item.substr(0, colon), in.at)) return false;
        std::string rest = item.substr(colon + 1);
        size_t slash = rest.find('/');
        in.kind = rest.substr(0, slash);
        if (!is_restart_kind(in.kind)) return false;
        if (slash != std::string::npos && !parse_number(rest.substr(slash + 1), in.length)) return false;
        parsed.push_back(in);
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    if (parsed.empty()) return false;
    out = parsed;
    return true;
}

// Actions follow the schedule's order, not time: a suspend at 3 lasting 8 and a kill at 5 give 3,
// 11, 5.
std::vector<SimAction> schedule_actions(const std::vector<Interruption>& s) {
    std::vector<SimAction> actions;
    auto add = [&actions](double at, SimActionKind what) {
        SimAction a;
        a.at = at;
        a.what = sim_action_name(what);
        actions.push_back(a);
    };
    for (const Interruption& i : s) {
        const RestartKindRow* row = find_restart_kind(i.kind);
        if (!row) continue;
        add(i.at, row->begins);
        if (row->ends) add(i.at + i.length, *row->ends);
    }
    return actions;
}

// A kind without a row is described by its own name.
std::string describe_interruption(const Interruption& i) {
    const RestartKindRow* row = find_restart_kind(i.kind);
    std::string words = row ? row->words : i.kind;
    char at[32];
    snprintf(at, sizeof at, "%.1f", i.at);
    std::string out = words + " at " + at + " s";
    if (!i.place.empty()) out += " " + i.place;
    return out;
}
