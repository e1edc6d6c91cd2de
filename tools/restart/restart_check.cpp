// Running the restart check: the reference, the disturbed runs in
// parallel, and the checks of each against the reference.
#include "restart_check.h"

#include "restart_outputs.h"
#include "util.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Returns 0 even when remove fails, because any other value would stop the walk; what cannot be
// removed stays behind unreported. The walk is depth first, so a directory is empty by the time it
// gets here, unless a removal inside it failed.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

// Removes a directory this check made, never following links inside it.
void remove_tree(const std::string& dir) { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// What the run must be given at most: the reference's time three times
// over, the time spent suspended or stopped, and the client's 30 s of
// patience for each client loss.
double run_timeout(double reference_end, const std::vector<Interruption>& schedule) {
    double t = 3 * reference_end + 30;
    for (const Interruption& i : schedule) {
        t += i.length;
        if (is_kind(i, RestartKind::client_loss)) t += 40;
    }
    return t;
}

std::string exit_words(int status, int signal) {
    if (signal) return "ended by signal " + std::to_string(signal);
    return "exit status " + std::to_string(status);
}

// The interruptions the run got far enough to carry out: the action
// starting each is in the timeline.
std::vector<bool> carried_out(const std::vector<Interruption>& schedule, const SimResult& r) {
    std::vector<bool> out(schedule.size(), false);
    std::vector<SimAction> firsts;
    for (const Interruption& i : schedule) firsts.push_back(schedule_actions({i}).front());
    std::vector<bool> used(r.timeline.size(), false);
    for (size_t k = 0; k < schedule.size(); k++) {
        for (size_t e = 0; e < r.timeline.size(); e++) {
            const SimEvent& ev = r.timeline[e];
            if (!used[e] && ev.type == SimEventType::action && ev.text == firsts[k].what && ev.t + 1e-6 >= firsts[k].at) {
                used[e] = true;
                out[k] = true;
                break;
            }
        }
    }
    return out;
}

// Gives " after A and B", with its leading space, or an empty string if nothing was carried out,
// so callers can append it to any finding. run.carried_out must be at least as long as
// run.schedule.
std::string after_words(const RestartRun& run) {
    std::string words;
    for (size_t i = 0; i < run.schedule.size(); i++) {
        if (!run.carried_out[i]) continue;
        words += words.empty() ? " after " : " and ";
        words += describe_interruption(run.schedule[i]);
    }
    return words;
}

struct RunContext {
    const RestartCheckConfig* config;
    const JobCheck* job;
    OutputSet reference_outputs;
    int reference_status = 0, reference_signal = 0;
    double reference_end = 0;
    bool reference_known = false;  // false while the undisturbed runs go
    double reference_cpu = 0;
};

// One run in its own directory; its findings, and its outputs for the
// comparisons. moments: filled from a run without interruptions.
void execute_run(const RunContext& ctx, RestartRun& run, OutputSet& outputs, ReferenceMoments* moments) {
    const RestartCheckConfig& cfg = *ctx.config;
    double started = dtime();
    run.ran = true;
    SimConfig sc = cfg.sim;
    sc.work_dir = run.dir;
    sc.actions = schedule_actions(run.schedule);
    // The reference is bounded by the given timeout, else by the whole check's time.
    sc.timeout = !ctx.reference_known ? (cfg.sim.timeout > 0 ? cfg.sim.timeout : cfg.time_limit)
                         : run_timeout(ctx.reference_end, run.schedule);
    RunWatch watch(ctx.job->tasks);
    watch.set_confined(cfg.sim.isolate || ctx.job->isolate);
    sc.on_tick = [&watch](ClientSim& sim, double t) { watch.tick(sim, t); };
    sc.on_wrapper_end = [&watch](ClientSim& sim, double t) { watch.wrapper_end(sim, t); };
    SimResult r;
    if (mkdir(run.dir.c_str(), 0700) != 0) {
        run.findings.push_back({0, "can't make " + run.dir + ": " + strerror(errno)});
        return;
    }
    ClientSim sim(sc);
    int rc = sim.prepare() == 0 ? sim.run(r) : -1;
    run.wall = dtime() - started;
    run.exit_status = r.exit_status;
    run.term_signal = r.term_signal;
    run.wrapper_starts = r.runs;
    run.carried_out = carried_out(run.schedule, r);
    if (rc != 0) {
        run.findings.push_back({run.wall, "the run did not complete: " + (r.error.empty() ? sim.error() : r.error) +
                                              after_words(run)});
    }
    watch.check_statuses(r);
    for (const RestartFinding& f : watch.findings()) run.findings.push_back(f);
    outputs = collect_outputs(r.slot_dir, r.outputs, *ctx.job, cfg.ignore);
    drop_ignored_lines(outputs, cfg.ignore_lines);
    run_work(r, run.cpu_used, run.cpu_reported);
    if (!ctx.reference_known) {
        // A reference that does not finish well is nothing to compare
        // with: its own ending and explanations are the check's answer.
        if (rc == 0 && (r.exit_status != 0 || r.term_signal || !r.finish_called)) {
            run.findings.insert(run.findings.begin(), {run.wall, "it did not finish: " + r.meaning});
            for (const std::string& x : r.explanations) run.findings.push_back({run.wall, x});
        }
        if (moments) *moments = watch.moments(r);
        return;
    }
    if (rc == 0) run.warning = redone_work_warning(run.cpu_reported, ctx.reference_cpu, run.cpu_used, run.wrapper_starts);
    if (rc == 0 && (r.exit_status != ctx.reference_status || r.term_signal != ctx.reference_signal)) {
        run.findings.push_back({run.wall, exit_words(r.exit_status, r.term_signal) + " where the reference had " +
                                              exit_words(ctx.reference_status, ctx.reference_signal) +
                                              after_words(run)});
    }
    if (cfg.compare_command.empty()) {
        // Every differing output at once: one rerun shows them all.
        std::vector<std::string> diffs = all_differences(ctx.reference_outputs, outputs);
        for (size_t k = diffs.size(); k-- > 0;) {
            run.findings.insert(run.findings.begin(), {run.wall, diffs[k] + after_words(run)});
        }
    }
}

}  // namespace

// The CPU the run's wrapper starts used (each start's last report less the
// CPU it started from) and the last reported total.
void run_work(const SimResult& r, double& used, double& reported) {
    used = reported = 0;
    double base = -1, last = 0;
    for (const SimEvent& e : r.timeline) {
        if (e.type == SimEventType::start) {
            if (base >= 0) used += std::max(0.0, last - base);
            base = -1;
        } else if (e.type == SimEventType::status) {
            if (base < 0) base = e.checkpoint_cpu;
            last = e.cpu;
            reported = e.cpu;
        }
    }
    if (base >= 0) used += std::max(0.0, last - base);
}

std::string redone_work_warning(double reported, double reference, double used, int wrapper_starts) {
    // Above the reference's by more than a quarter and a second: CPU on a
    // loaded host varies, a program that starts over doubles it.
    const double kRedoneShare = 0.25, kRedoneSlack = 1.0;
    if (wrapper_starts < 2 || reported <= reference * (1 + kRedoneShare) + kRedoneSlack) return "";
    char buf[400];
    snprintf(buf, sizeof buf,
             "warning: the job reported %.1f s of CPU time against the reference's %.1f s (%.1f s used in "
             "all): after a restart the program did its work again instead of resuming from its checkpoint",
             reported, reference, used);
    return buf;
}

// A check without disturbed runs has shown nothing and so does not pass. A run that was never
// started counts as failed, through RestartRun::passed.
bool RestartReport::passed() const {
    if (!error.empty() || runs.empty()) return false;
    for (const RestartRun& r : runs) {
        if (!r.passed()) return false;
    }
    return true;
}

int run_restart_check(const RestartCheckConfig& config, RestartReport& report) {
    double started = dtime();
    report = RestartReport();
    report.job_dir = config.sim.job_dir;
    CheckSettings settings;
    settings.job_dir = config.sim.job_dir;
    settings.wrapper_args = wrapper_command_args(config.sim);
    struct stat job_st;
    if (stat((config.sim.job_dir + "/job.xml").c_str(), &job_st) != 0) {
        report.error = "no job.xml in " + config.sim.job_dir + ": " + strerror(errno);
        return -1;
    }
    JobCheck job = check_job(settings);
    if (job.count(CheckProblem::ERROR) > 0) {
        report.error = "job.xml of " + config.sim.job_dir + " has errors (see --check)";
        return -1;
    }
    std::vector<std::string> patterns = config.ignore;
    for (const LineIgnore& li : config.ignore_lines) {
        patterns.push_back(li.file_pattern);
        patterns.push_back(li.line_pattern);
    }
    for (const std::string& p : patterns) {
        std::string fault = pattern_fault(p);
        if (!fault.empty()) {
            report.error = "bad pattern: " + fault;
            return -1;
        }
    }
    std::vector<Interruption> given;
    if (!config.schedule.empty() && !parse_schedule(config.schedule, given)) {
        report.error = "bad schedule: " + config.schedule;
        return -1;
    }
    // A --dir that does not exist yet is made (its parent must be there).
    if (!config.work_dir.empty() && mkdir(config.work_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        report.error = "can't make " + config.work_dir + ": " + strerror(errno);
        return -1;
    }
    std::string base = (config.work_dir.empty() ? std::string("/tmp") : config.work_dir) + "/nubra_restart_XXXXXX";
    std::vector<char> templ(base.begin(), base.end());
    templ.push_back('\0');
    if (!mkdtemp(templ.data())) {
        report.error = "can't make a directory from " + base + ": " + strerror(errno);
        return -1;
    }
    report.work_dir = templ.data();

    RunContext ctx;
    ctx.config = &config;
    ctx.job = &job;
    // Two undisturbed runs at once: what differs between them is the job's
    // own noise (dates, host names, timings), not a restart's doing.
    report.reference.dir = report.work_dir + "/reference";
    RestartRun second;
    second.dir = report.work_dir + "/reference_2";
    OutputSet second_outputs;
    ReferenceMoments moments;
    std::thread second_thread([&] { execute_run(ctx, second, second_outputs, nullptr); });
    execute_run(ctx, report.reference, ctx.reference_outputs, &moments);
    second_thread.join();
    if (report.reference.findings.empty() && !second.findings.empty()) {
        report.reference.findings = second.findings;  // the second failed where the first did not
    }
    if (!report.reference.findings.empty()) {
        report.error = "the reference run itself failed: " + report.reference.findings.front().text;
        report.wall = dtime() - started;
        return -1;
    }
    std::vector<std::string> noisy;
    if (config.compare_command.empty()) {
        noisy = differing_names(ctx.reference_outputs, second_outputs);
    } else {
        std::string diff = compare_by_command(config.compare_command, ctx.reference_outputs, second_outputs,
                                              second.dir + "/compare");
        if (!diff.empty()) noisy.push_back(diff);
    }
    if (!noisy.empty()) {
        for (const std::string& n : noisy) {
            std::string what = config.compare_command.empty() ? output_words(n) : n;
            report.reference.findings.push_back({0, what + " differs between undisturbed runs; use --ignore-lines or --compare"});
        }
        report.error = "the job's outputs differ between two undisturbed runs (its own noise): "
                       "no interruption can be judged by them";
        report.wall = dtime() - started;
        return -1;
    }
    if (!config.keep_all) remove_tree(second.dir);
    ctx.reference_known = true;
    ctx.reference_cpu = report.reference.cpu_reported;
    ctx.reference_status = report.reference.exit_status;
    ctx.reference_signal = report.reference.term_signal;
    ctx.reference_end = moments.end;

    int total = given.empty() ? std::max(0, config.runs) : 1;
    report.runs.resize(total);
    for (int i = 0; i < total; i++) {
        RestartRun& run = report.runs[i];
        run.index = i + 1;
        run.seed = config.seed + static_cast<unsigned>(i);
        run.schedule = given.empty() ? draw_schedule(run.seed, moments, config.kinds) : given;
        run.carried_out.assign(run.schedule.size(), false);
        char name[32];
        snprintf(name, sizeof name, "/run_%03d", i + 1);
        run.dir = report.work_dir + name;
    }
    if (config.progress) config.progress(0, total, 0);

    std::vector<OutputSet> outputs(total);
    std::atomic<int> next{0};
    std::mutex mu;
    std::condition_variable cv;
    int done = 0, failing = 0;
    auto worker = [&]() {
        for (;;) {
            int i = next++;
            if (i >= total) return;
            RestartRun& run = report.runs[i];
            bool start = dtime() - started < config.time_limit;
            if (start) execute_run(ctx, run, outputs[i], nullptr);
            std::lock_guard<std::mutex> hold(mu);
            done++;
            if (!run.passed()) failing++;
            cv.notify_all();
        }
    };
    std::vector<std::thread> threads;
    int jobs = std::max(1, std::min(config.jobs, total));
    for (int j = 0; j < jobs && total > 0; j++) threads.emplace_back(worker);
    {
        std::unique_lock<std::mutex> hold(mu);
        int shown = 0;
        while (shown < total) {
            cv.wait(hold, [&] { return done > shown; });
            shown = done;
            if (config.progress) config.progress(done, total, failing);
        }
    }
    for (std::thread& t : threads) t.join();

    // A compare command is a process of its own: started only once no
    // simulator is laying out files or starting wrappers.
    if (!config.compare_command.empty()) {
        for (int i = 0; i < total; i++) {
            RestartRun& run = report.runs[i];
            if (!run.ran) continue;
            std::string diff = compare_by_command(config.compare_command, ctx.reference_outputs, outputs[i],
                                                  run.dir + "/compare");
            if (!diff.empty()) run.findings.insert(run.findings.begin(), {run.wall, diff + after_words(run)});
        }
        // The count shown while the runs went knew nothing of the compare
        // command's verdicts: the final one does.
        if (config.progress) {
            int failing_now = 0;
            for (const RestartRun& run : report.runs) failing_now += run.passed() ? 0 : 1;
            config.progress(total, total, failing_now);
        }
    }
    // Failing runs keep their slots, and the reference with them, to be compared.
    if (!config.keep_all) {
        for (const RestartRun& run : report.runs) {
            if (run.passed()) remove_tree(run.dir);
        }
        if (report.passed()) remove_tree(report.work_dir);
    }
    report.wall = dtime() - started;
    return 0;
}
