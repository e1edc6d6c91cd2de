// The restart check: a reference run of the job undisturbed, then disturbed
// runs, each in a fresh slot from the same job directory with a schedule of
// interruptions drawn from a seed, checked from outside against the
// reference and against what a restart must never do.
#ifndef NUBRA_RESTART_CHECK_H
#define NUBRA_RESTART_CHECK_H

#include "client_sim.h"
#include "restart_outputs.h"
#include "restart_schedule.h"
#include "restart_watch.h"

#include <functional>
#include <string>
#include <vector>

struct RestartCheckConfig {
    SimConfig sim;                   // job dir, wrapper, threads... (actions, dir and timeout are set per run)
    int runs = 12;                   // disturbed runs
    unsigned seed = 1;               // run i draws with seed + i
    int jobs = 6;                    // runs at once
    std::vector<std::string> kinds;  // kinds to draw from; empty: all
    // A schedule given whole (format_schedule's text): one disturbed run
    // with exactly it, in place of drawn ones.
    std::string schedule;
    std::vector<std::string> compare_command;  // empty: byte for byte
    std::vector<std::string> ignore;           // output names left out (the wrapper's pattern engine)
    std::vector<LineIgnore> ignore_lines;      // lines left out of the outputs they name
    double time_limit = 300;         // no run starts after this many seconds
    std::string work_dir;            // empty: a new directory under /tmp
    bool keep_all = false;           // keep the slots of passing runs too
    // Called, from the thread that calls run_restart_check, when the
    // reference has ended and after each disturbed run.
    std::function<void(int done, int total, int failing)> progress;
};

struct RestartRun {
    int index = 0;                   // 0: the reference; disturbed runs from 1
    unsigned seed = 0;
    std::vector<Interruption> schedule;
    std::vector<bool> carried_out;   // per interruption: the run got that far
    bool ran = false;                // false: not started within the time limit
    int exit_status = -1;
    int term_signal = 0;
    int wrapper_starts = 0;
    double wall = 0;                 // seconds
    std::string dir;                 // its project/ and slot/ (removed when it passed, unless kept)
    std::vector<RestartFinding> findings;  // empty: passed
    // The work the run did: the CPU its wrapper starts used together, and
    // the CPU time its last status reported (the checkpoint's count
    // included); the reference's alike. A reported time far above the
    // reference's says the program started over at a restart instead of
    // resuming from its checkpoint: then warning says so (no failure).
    double cpu_used = 0;
    double cpu_reported = 0;
    std::string warning;
    bool passed() const { return ran && findings.empty(); }
};

struct RestartReport {
    std::string job_dir;
    std::string work_dir;
    RestartRun reference;
    std::vector<RestartRun> runs;
    double wall = 0;
    std::string error;               // the check itself could not be done
    bool passed() const;
};

// Does the whole check. Returns 0 when it could be done (whatever the
// runs found), -1 with report.error set when it could not: no job, a
// pattern that does not compile, a work directory that cannot be made, a
// reference run that did not finish well or broke a rule itself, or
// outputs that differ between two undisturbed runs (the findings are then
// in report.reference: the reference's explanations, or one line per
// output that differs).
int run_restart_check(const RestartCheckConfig& config, RestartReport& report);

// The CPU a run used (each wrapper start's last reported CPU time less the
// time it started from, the checkpoint's) and the last reported CPU time.
void run_work(const SimResult& result, double& used, double& reported);

// "" unless a run restarted (wrapper_starts > 1) reported far more CPU time
// than the reference (a quarter more and a second): then the warning that
// the program did its work again instead of resuming from its checkpoint.
std::string redone_work_warning(double reported, double reference, double used, int wrapper_starts);

// The report for people: one line per failing run with its seed and first
// finding and the command that reruns its schedule, the table of kinds
// tried and failed, and a closing line. program: how to name the simulator
// in the rerun commands.
std::string restart_report_text(const RestartReport& report, const RestartCheckConfig& config,
                                const std::string& program);

// Every run's schedule and findings as a JSON document.
std::string restart_report_json(const RestartReport& report);

#endif
