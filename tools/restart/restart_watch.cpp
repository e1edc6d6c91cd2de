// The restart check's outside view of a run.
#include "restart_watch.h"

#include "process_mark.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string read_proc(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string fmt_seconds(double t) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f s", t);
    return buf;
}

void pause_seconds(double s) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - ts.tv_sec) * 1e9);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Start time of process pid in clock ticks since boot (field 22 of its
// stat); 0 when it cannot be read.
unsigned long long start_ticks(int pid) {
    std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream in(stat.substr(paren + 2));
    std::string field;
    for (int i = 3; i < 22 && in >> field; i++) {
    }
    unsigned long long ticks = 0;
    in >> ticks;
    return ticks;
}

// Whether the process that started at start still runs (a zombie is gone:
// only its parent's wait is left).
bool still_running(int pid, unsigned long long start) {
    std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    char state = stat[paren + 2];
    return state != 'Z' && state != 'X' && start_ticks(pid) == start;
}

// When the file at path was last written, in the same clock as
// start_ticks (ticks since boot); now when it cannot be read. The write's
// own time, not the moment a late look saw it, tells a process started
// after it from one started just before.
unsigned long long written_ticks(const std::string& path) {
    double up = 0;
    if (sscanf(read_proc("/proc/uptime").c_str(), "%lf", &up) != 1) return 0;
    struct timespec now;
    struct stat st;
    clock_gettime(CLOCK_REALTIME, &now);
    double at = up;
    if (stat(path.c_str(), &st) == 0) {
        double age = (double)(now.tv_sec - st.st_mtim.tv_sec) + (double)(now.tv_nsec - st.st_mtim.tv_nsec) / 1e9;
        if (age > 0 && age < up) at = up - age;
    }
    return static_cast<unsigned long long>(at * static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// Values that differ by less than the status message's own rounding are equal.
const double kCpuSlack = 0.01;
const double kFractionSlack = 1e-6;

}  // namespace

RunWatch::RunWatch(const std::vector<CheckedTask>& tasks) {
    for (const CheckedTask& t : tasks) {
        if (!t.daemon) ordinary_count_++;
    }
    completed_at_.assign(static_cast<size_t>(ordinary_count_), 0);
}

void RunWatch::add(double t, const std::string& text) {
    for (const RestartFinding& f : findings_) {
        if (f.text == text) return;  // a state seen on many ticks is one finding
    }
    findings_.push_back({t, text});
}

int RunWatch::task_of(int pid) const {
    // The wrapper's origin mark says which task or daemon a process came
    // from, whatever its arguments: "task N" counts ordinary tasks from 1.
    char mark[64];
    if (!process_mark_value(pid, NUBRA_ORIGIN_MARK_VAR, mark, sizeof mark)) return -1;
    int n = 0;
    char extra = 0;
    if (sscanf(mark, "task %d%c", &n, &extra) != 1 || n < 1 || n > ordinary_count_) return -1;
    return n - 1;
}

void RunWatch::tick(ClientSim& sim, double t) {
    check_leftovers(sim, t, false);
    // The checkpoint first: the wrapper writes it only after it has reaped
    // the task it counts, so a task process seen after this read and
    // counted complete by it was started again.
    read_checkpoint(sim, t);
    pid_t wrapper = sim.wrapper_pid();
    std::map<int, int> now;
    std::map<std::pair<int, std::string>, int> count;  // (task, arguments) -> processes
    if (wrapper > 0) {
        std::string w = std::to_string(wrapper);
        std::istringstream children(read_proc("/proc/" + w + "/task/" + w + "/children"));
        for (int pid; children >> pid;) {
            auto known = live_.find(pid);
            int task = known != live_.end() ? known->second : task_of(pid);
            if (task < 0) continue;
            now[pid] = task;
            // A helper the task left (adopted by the wrapper) bears its mark
            // too, but started before the task was recorded complete; only a
            // process of the task started after that is a second run of it.
            if (known == live_.end() && task < max_completed_ &&
                start_ticks(pid) > completed_at_[static_cast<size_t>(task)]) {
                add(t, "task " + std::to_string(task + 1) + " started again at " + fmt_seconds(t) +
                           " after it was recorded complete");
            }
            // Copies of one program with one command line for one task are
            // two instances of it; its helpers run other programs.
            count[{task, read_proc("/proc/" + std::to_string(pid) + "/cmdline")}]++;
            auto span = spans_.find(task);
            if (span == spans_.end()) spans_[task] = {t, t};
            else span->second.second = t;
        }
    }
    for (const auto& c : count) {
        if (c.second > 1) {
            add(t, std::to_string(c.second) + " instances of task " + std::to_string(c.first.first + 1) +
                       " at once at " + fmt_seconds(t));
        }
    }
    live_ = now;
}

void RunWatch::read_checkpoint(ClientSim& sim, double t) {
    std::string line = read_proc(sim.slot_dir() + "/wrapper_checkpoint.txt");
    int done;
    double cpu, rt;
    if (line == last_checkpoint_ || sscanf(line.c_str(), "%d %lf %lf", &done, &cpu, &rt) != 3) return;
    if (!last_checkpoint_.empty()) checkpoint_changes_.push_back(t);
    last_checkpoint_ = line;
    if (done < max_completed_) {
        add(t, "the wrapper checkpoint's task count fell from " + std::to_string(max_completed_) + " to " +
                   std::to_string(done) + " at " + fmt_seconds(t));
    }
    if (cpu < max_checkpoint_cpu_ - kCpuSlack) {
        char buf[160];
        snprintf(buf, sizeof buf, "the wrapper checkpoint's CPU time fell from %.2f s to %.2f s at %.1f s",
                 max_checkpoint_cpu_, cpu, t);
        add(t, buf);
    }
    unsigned long long now = written_ticks(sim.slot_dir() + "/wrapper_checkpoint.txt");
    for (int k = max_completed_; k < done && k < ordinary_count_; k++) completed_at_[static_cast<size_t>(k)] = now;
    max_completed_ = std::max(max_completed_, done);
    max_checkpoint_cpu_ = std::max(max_checkpoint_cpu_, cpu);
}

namespace {

// Seconds the restarted wrapper has to end what a kill left: its own wait
// is 2 s for SIGTERM before SIGKILL, plus its start.
const double kLeftoverSeconds = 6;

std::string comm_of(int pid) {
    std::string comm = read_proc("/proc/" + std::to_string(pid) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

}  // namespace

void RunWatch::check_leftovers(ClientSim& sim, double t, bool run_over) {
    if (leftovers_.empty()) return;
    std::vector<Leftover> alive;
    for (const Leftover& l : leftovers_) {
        if (still_running(l.pid, l.start)) alive.push_back(l);
    }
    if (!alive.empty() && !run_over) leftover_seen_after_restart_ = true;
    bool said = read_proc(sim.slot_dir() + "/stderr.txt").find("left running by a previous instance of this slot") !=
                std::string::npos;
    bool late = t - leftovers_since_ > kLeftoverSeconds;
    if (alive.empty() && (said || !leftover_seen_after_restart_)) {
        leftovers_.clear();
        return;
    }
    if (!late && !run_over) return;
    char when[64];
    snprintf(when, sizeof when, "%.1f s after the restart at %.1f s", t - leftovers_since_, leftovers_since_);
    for (const Leftover& l : alive) {
        add(t, "process " + std::to_string(l.pid) + " (" + l.comm + ") left by the kill still alive " + when +
                   ": the restarted wrapper did not end it");
        kill(l.pid, SIGKILL);
    }
    if (alive.empty()) {
        add(t, "the restarted wrapper ended what the kill left without saying so (no \"ended N processes left "
               "running by a previous instance\" line)");
    }
    leftovers_.clear();
}

void RunWatch::wrapper_end(ClientSim& sim, double t) {
    live_.clear();
    if (sim.ending_by_kill() && !confined_) {
        // The restart comes at once: the new wrapper is to end what the
        // kill left (with what an earlier kill left, if still there). Only
        // processes there at three looks 0.1 s apart count: the group's
        // SIGKILL takes a moment to end its own members.
        std::vector<int> seen = sim.job_processes();
        for (int look = 0; look < 2; look++) {
            pause_seconds(0.1);
            std::vector<int> now = sim.job_processes();
            std::vector<int> both;
            std::set_intersection(seen.begin(), seen.end(), now.begin(), now.end(), std::back_inserter(both));
            seen = both;
        }
        std::vector<Leftover> kept;
        for (const Leftover& l : leftovers_) {
            if (still_running(l.pid, l.start)) kept.push_back(l);
        }
        for (int pid : seen) {
            unsigned long long start = start_ticks(pid);
            bool known = false;
            for (const Leftover& l : kept) known = known || (l.pid == pid && l.start == start);
            if (start && !known) kept.push_back({pid, start, comm_of(pid)});
        }
        leftovers_ = kept;
        leftovers_since_ = t;
        leftover_seen_after_restart_ = false;
        return;
    }
    check_leftovers(sim, t, true);
    std::vector<int> left;
    // A process in the middle of an exec shows no environment, and so no
    // mark, for a moment: only three empty looks in a row say none is left.
    int empty_looks = 0;
    for (int i = 0; i < 20; i++) {
        left = sim.job_processes();
        empty_looks = left.empty() ? empty_looks + 1 : 0;
        if (empty_looks == 3) return;
        pause_seconds(0.1);
    }
    if (left.empty()) return;
    for (int pid : left) {
        std::string comm = read_proc("/proc/" + std::to_string(pid) + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        add(t, "process " + std::to_string(pid) + " (" + comm + ") of the job still alive 2 s after the wrapper ended at " +
                   fmt_seconds(t));
        kill(pid, SIGKILL);
    }
    // SIGKILL takes effect when the process next runs; the next start of
    // the wrapper must not meet them.
    for (int i = 0; i < 20 && !sim.job_processes().empty(); i++) pause_seconds(0.05);
}

void RunWatch::check_statuses(const SimResult& r) {
    double last_fraction = -1, last_cpu = -1;
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::start) {
            last_fraction = -1;
            last_cpu = -1;
            continue;
        }
        if (e.type != SimEventType::status) continue;
        char buf[200];
        if (e.fraction_done >= 0) {
            if (e.fraction_done > 1 + kFractionSlack) {
                snprintf(buf, sizeof buf, "fraction done %.4f above 1 at %.1f s", e.fraction_done, e.t);
                add(e.t, buf);
            }
            if (last_fraction >= 0 && e.fraction_done < last_fraction - kFractionSlack) {
                snprintf(buf, sizeof buf, "fraction done fell from %.4f to %.4f at %.1f s", last_fraction,
                         e.fraction_done, e.t);
                add(e.t, buf);
            }
            last_fraction = e.fraction_done;
        }
        if (last_cpu >= 0 && e.cpu < last_cpu - kCpuSlack) {
            snprintf(buf, sizeof buf, "reported CPU time fell from %.2f s to %.2f s at %.1f s", last_cpu, e.cpu, e.t);
            add(e.t, buf);
        }
        last_cpu = e.cpu;
    }
}

ReferenceMoments RunWatch::moments(const SimResult& r) const {
    ReferenceMoments m;
    for (const auto& s : spans_) {
        m.tasks.push_back({s.first + 1, s.second.first, s.second.second});
        m.last_task_end = std::max(m.last_task_end, s.second.second);
    }
    m.checkpoints = checkpoint_changes_;
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::exit) m.end = e.t;
    }
    return m;
}
