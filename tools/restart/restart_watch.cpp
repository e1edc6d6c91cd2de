// The restart check's outside view of a run.
#include "restart_watch.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

std::string read_proc(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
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

// Values that differ by less than the status message's own rounding are equal.
const double kCpuSlack = 0.01;
const double kFractionSlack = 1e-6;

}  // namespace

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

RunWatch::RunWatch(const std::vector<CheckedTask>& tasks) {
    // Daemons are kept for the matching only: a daemon whose words begin
    // with a task's is still the daemon.
    int ordinary = 0;
    for (const CheckedTask& t : tasks) {
        tasks_.push_back({base_name(t.application), split_words(t.command_line), t.daemon ? -1 : ordinary});
        if (!t.daemon) ordinary++;
    }
}

void RunWatch::add(double t, const std::string& text) {
    for (const RestartFinding& f : findings_) {
        if (f.text == text) return;  // a state seen on many ticks is one finding
    }
    findings_.push_back({t, text});
}

int RunWatch::task_of(int pid) const {
    std::string raw = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> argv;
    for (size_t from = 0; from < raw.size();) {
        size_t nul = raw.find('\0', from);
        if (nul == std::string::npos) nul = raw.size();
        argv.push_back(raw.substr(from, nul - from));
        from = nul + 1;
    }
    if (argv.empty()) return -1;
    // The task whose words begin the arguments, the longest such; the
    // program's name settles a tie between equal command lines. A script
    // runs as "INTERPRETER SCRIPT ARGS...", so its words begin one later.
    int best = -1;
    size_t best_len = 0;
    bool best_named = false;
    for (size_t i = 0; i < tasks_.size(); i++) {
        const std::vector<std::string>& w = tasks_[i].words;
        size_t at = 1;
        if (argv.size() > 1 && base_name(argv[1]) == tasks_[i].application) at = 2;
        if (w.size() + at > argv.size() || !std::equal(w.begin(), w.end(), argv.begin() + at)) continue;
        bool named = base_name(argv[at - 1]) == tasks_[i].application;
        if (best < 0 || w.size() > best_len || (w.size() == best_len && named && !best_named)) {
            best = static_cast<int>(i);
            best_len = w.size();
            best_named = named;
        }
    }
    return best < 0 ? -1 : tasks_[best].ordinary;
}

void RunWatch::tick(ClientSim& sim, double t) {
    // The checkpoint first: the wrapper writes it only after it has reaped
    // the task it counts, so a task process seen after this read and
    // counted complete by it was started again.
    read_checkpoint(sim, t);
    pid_t wrapper = sim.wrapper_pid();
    std::map<int, int> now;
    if (wrapper > 0) {
        std::string w = std::to_string(wrapper);
        std::istringstream children(read_proc("/proc/" + w + "/task/" + w + "/children"));
        for (int pid; children >> pid;) {
            auto known = live_.find(pid);
            int task = known != live_.end() ? known->second : task_of(pid);
            if (task < 0) continue;
            now[pid] = task;
            if (known == live_.end() && task < max_completed_) {
                add(t, "task " + std::to_string(task + 1) + " started again at " + fmt_seconds(t) +
                           " after it was recorded complete");
            }
            auto span = spans_.find(task);
            if (span == spans_.end()) spans_[task] = {t, t};
            else span->second.second = t;
        }
    }
    std::map<int, int> count;
    for (const auto& p : now) count[p.second]++;
    for (const auto& c : count) {
        if (c.second > 1) {
            add(t, std::to_string(c.second) + " instances of task " + std::to_string(c.first + 1) + " at once at " +
                       fmt_seconds(t));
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
    max_completed_ = std::max(max_completed_, done);
    max_checkpoint_cpu_ = std::max(max_checkpoint_cpu_, cpu);
}

void RunWatch::wrapper_end(ClientSim& sim, double t) {
    live_.clear();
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
        if (e.type == "start") {
            last_fraction = -1;
            last_cpu = -1;
            continue;
        }
        if (e.type != "status") continue;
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
        if (e.type == "exit") m.end = e.t;
    }
    return m;
}
