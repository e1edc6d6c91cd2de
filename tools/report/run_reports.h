// The record of a simulated run (its timeline and how it ended) and what is
// made of it: explanations in words, the meaning of an exit status, an SVG
// picture and a JSON document.
#ifndef NUBRA_RUN_REPORTS_H
#define NUBRA_RUN_REPORTS_H

#include <string>
#include <vector>

#include "job_check.h"

// One entry of the timeline of a run.
// What a timeline entry records; its name (sim_event_type_name) is the
// "type" of the report's JSON.
enum class SimEventType {
    action,        // a scripted action carried out
    status,        // a status message of the job
    trickle_up,    // a trickle-up message the job sent
    upload,        // an upload request answered
    trickle_down,  // a trickle-down message given to the job
    sent,          // a control message sent to the job
    graphics,      // a graphics message of the job
    start,         // the wrapper started (again)
    exit,          // the wrapper's process ended
    kill,          // the simulator killed the wrapper's process group
};

// "status", "trickle_up" ...
const char* sim_event_type_name(SimEventType type);

// The type named name; false (type unchanged) for a name not in the table.
bool parse_sim_event_type(const std::string& name, SimEventType& type);

struct SimEvent {
    double t = 0;
    SimEventType type = SimEventType::action;
    std::string text;   // message text, file contents or a note
    double cpu = 0, checkpoint_cpu = 0, fraction_done = -1;
    int status = 0;
    double requested = -1;  // sent: when the message was asked for (it may wait for the channel)
};

// CPU time the job's processes (the wrapper left out) used while the job
// was suspended, sampled by the simulator itself: once the wrapper has had
// time to stop the task, and again just before the resume (or the end).
struct SuspendCpu {
    double from = 0, to = 0;          // seconds of the two samples
    double cpu = 0;                   // seconds of CPU between them
    std::vector<std::string> risers;  // "pid 123 (burn)" of those that ran
};

struct SimResult {
    int exit_status = -1;     // the wrapper's exit status; -1 if none
    int term_signal = 0;      // signal that ended the last run, if any
    bool timed_out = false;
    int runs = 0;
    bool finish_called = false;
    bool temporary_exit = false;
    std::string temporary_exit_text;
    std::string meaning;      // what the exit status means, in words
    std::string slot_dir, project_dir;
    std::vector<std::string> outputs;      // files the job left in the slot
    std::vector<std::string> stderr_tail;  // last lines of stderr.txt
    std::vector<SimEvent> timeline;
    std::string error;        // the simulator's own failure, if any
    std::vector<SuspendCpu> suspend_cpu;
    // Processes of the job (found by mark) still alive once the job had
    // ended, "pid 123 (helper)"; the simulator then kills them. A run that
    // leaves any has failed.
    std::vector<std::string> lingering;
    // What went wrong, or probably did, in words a user can act on.
    std::vector<std::string> explanations;
};

// Explanations of a finished run: the failed task by name with its wait
// status decoded, an abort, a quit, a lost client, a time limit, and
// warnings for what ended well but probably is not. log is stderr.txt.
std::vector<std::string> explain_run(const SimResult& result, const JobCheck& job,
                                     const std::string& log);

// The run as an SVG picture: fraction done and CPU time against wall time,
// with suspends, resumes, checkpoints, kills and restarts marked.
std::string plot_svg(const SimResult& result);

// What a wrapper exit status means, in words ("finished", "aborted", ...),
// given the marker files found in the slot.
std::string describe_exit(int exit_status, int term_signal, bool finish_called,
                          bool temporary_exit, const std::string& temporary_exit_text);

// How a run ended, the one reading that the headline and the explanations
// share (run_ending.cpp).
struct RunEnding {
    enum Kind {
        FINISHED, FINISHED_AFTER_TIME_LIMIT, TEMPORARY_EXIT, ABORTED, QUIT, CLIENT_LOST,
        NO_LOCK, STOPPED, WRAPPER_SIGNAL, KILLED, TASK_FAILED, COMMAND_LINE_REFUSED,
        JOB_FILE_REFUSED, OTHER
    };
    Kind kind = OTHER;
    int signal = 0;  // WRAPPER_SIGNAL, KILLED: the signal
};

// Reads the ending from the exit status, the markers, the timeline's sent
// requests and the wrapper's log (stderr.txt).
RunEnding classify_run_end(const SimResult& result, const std::string& log);

// The headline of a run: describe_exit made exact by the log and timeline
// (a time limit, an abort, a quit, a lost client, the slot's lock, an
// ending signal, a refused command line), never contradicting explain_run.
std::string describe_run_end(const SimResult& result, const std::string& log);

// The result as a JSON document.
std::string sim_result_json(const SimResult& r);

#endif
