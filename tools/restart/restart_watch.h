// What the restart check watches from outside while a run goes on: the
// wrapper's checkpoint file, the task processes the wrapper has started,
// the processes left after each end of the wrapper, and the status
// messages' fraction done and CPU time.
#ifndef NUBRA_RESTART_WATCH_H
#define NUBRA_RESTART_WATCH_H

#include "client_sim.h"
#include "job_check.h"
#include "restart_schedule.h"

#include <map>
#include <string>
#include <vector>

// One thing a run did wrong, at t seconds after the first start.
struct RestartFinding {
    double t = 0;
    std::string text;
};

class RunWatch {
public:
    // tasks: the job's tasks as the job check reads them (daemons included;
    // they are left out of the task checks).
    explicit RunWatch(const std::vector<CheckedTask>& tasks);

    // Every tick: reads the checkpoint file and the wrapper's children.
    void tick(ClientSim& sim, double t);
    // After each end of the wrapper: no process of the job may be left.
    // Those found 2 s later are reported and killed, so that they do not
    // disturb the rest of the run. After the simulator's own SIGKILL of an
    // unconfined job, what the kill left (double-forked helpers, as the
    // README says) is instead left to the restarted wrapper, which must
    // end it within kLeftoverSeconds and say so in its log.
    void wrapper_end(ClientSim& sim, double t);
    // Whether the job runs confined (its processes end with the wrapper).
    void set_confined(bool confined) { confined_ = confined; }
    // After the run: fraction done within [0, 1] and never falling within
    // one start of the wrapper; reported CPU time never falling within one.
    void check_statuses(const SimResult& r);

    const std::vector<RestartFinding>& findings() const { return findings_; }
    // The moments of a run without interruptions, for drawing schedules.
    ReferenceMoments moments(const SimResult& r) const;

private:
    // Index among the ordinary tasks (from 0) of the wrapper's child by the
    // origin mark the wrapper gave it ("task N"); -1 for a daemon's, an
    // unmarked process or a task beyond the job's.
    int task_of(int pid) const;
    void add(double t, const std::string& text);
    void read_checkpoint(ClientSim& sim, double t);

    // Checks what a kill left, once the wrapper has started again.
    void check_leftovers(ClientSim& sim, double t, bool run_over);

    struct Leftover {
        int pid;
        unsigned long long start;
        std::string comm;
    };
    bool confined_ = false;
    std::vector<Leftover> leftovers_;  // left by the last kill, not yet ended
    double leftovers_since_ = 0;       // when the wrapper was restarted over them
    bool leftover_seen_after_restart_ = false;
    int ordinary_count_ = 0;
    // Per ordinary task: when the checkpoint was first seen to count it
    // complete, in clock ticks since boot (process start times' clock).
    std::vector<unsigned long long> completed_at_;
    std::map<int, int> live_;  // child pid -> ordinary task index
    std::map<int, std::pair<double, double>> spans_;  // task index -> first and last seen
    int max_completed_ = 0;
    double max_checkpoint_cpu_ = 0;
    std::string last_checkpoint_;
    std::vector<double> checkpoint_changes_;
    std::vector<RestartFinding> findings_;
};

#endif
