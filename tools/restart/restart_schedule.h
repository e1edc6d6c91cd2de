// Schedules of interruptions for the restart check: what kinds exist, how
// a schedule is drawn from a seed and the reference run's moments, how it
// reads and writes as text, and the simulator actions that carry it out.
#ifndef NUBRA_RESTART_SCHEDULE_H
#define NUBRA_RESTART_SCHEDULE_H

#include "client_sim.h"

#include <string>
#include <vector>

// Every kind of interruption, in the order of the report's table:
//   kill           SIGKILL of the wrapper's process group, restart in the slot
//   quit           the client's quit, restart once the wrapper has ended
//   client_loss    heartbeats stop until the wrapper gives up, then a restart
//   suspend_short  suspend, resume 0.5 to 2 s later
//   suspend_long   suspend, resume 4 to 10 s later
//   sigstop        SIGSTOP of the wrapper alone, SIGCONT 1 to 4 s later
enum class RestartKind { kill, quit, client_loss, suspend_short, suspend_long, sigstop };

// One row of the table of kinds, from which drawing, the schedule's text,
// the simulator's actions, the help and the report are made.
struct RestartKindRow {
    RestartKind kind;
    const char* name;              // in schedules, --kinds and the report
    const char* words;             // in descriptions: "a kill"
    double min_length, max_length;  // seconds it lasts, drawn; 0 and 0: none
    SimActionKind begins;          // the simulator's action that begins it
    const SimActionKind* ends;     // the one that ends it length later, or null
};
constexpr int kRestartKindCount = 6;
extern const RestartKindRow kRestartKinds[kRestartKindCount];

// The row of the kind called name, or null when there is none.
const RestartKindRow* find_restart_kind(const std::string& name);
bool is_restart_kind(const std::string& kind);

// Every kind's name, in the table's order, separated by ", ".
std::string restart_kind_names();

// One interruption: its kind, when it begins (seconds after the first start
// of the wrapper), how long it lasts (suspends and stops; 0 otherwise) and
// where in the reference run it was aimed ("in task 2", "between tasks 1
// and 2", "during the output archive", "during a checkpoint of task 1").
struct Interruption {
    std::string kind;
    double at = 0;
    double length = 0;
    std::string place;
};

// Whether the interruption is of kind k.
bool is_kind(const Interruption& i, RestartKind k);

// The reference run's moments that a schedule aims at, seconds after the
// first start of the wrapper.
struct ReferenceMoments {
    struct Span {
        int task = 0;  // from 1, as in the report
        double start = 0, end = 0;
    };
    std::vector<Span> tasks;          // ordinary tasks, in order
    std::vector<double> checkpoints;  // when the wrapper checkpoint changed
    double last_task_end = 0;         // the output archive follows
    double end = 0;                   // the wrapper's exit
};

// Draws one to three interruptions of the given kinds (all kinds when
// empty) from seed; the same seed, moments and kinds give the same
// schedule. Sorted by time.
std::vector<Interruption> draw_schedule(unsigned seed, const ReferenceMoments& ref,
                                        const std::vector<std::string>& kinds);

// The schedule as text, "AT:KIND[/LENGTH]" items separated by commas
// ("3.2:kill,5.0:suspend_short/1.5"); places are not part of it.
std::string format_schedule(const std::vector<Interruption>& s);

// Reads format_schedule's text. False, leaving out unchanged, for an empty
// text, an unknown kind, a negative or malformed number.
bool parse_schedule(const std::string& text, std::vector<Interruption>& out);

// The simulator's actions that carry the schedule out.
std::vector<SimAction> schedule_actions(const std::vector<Interruption>& s);

// "a kill at 3.2 s in task 2".
std::string describe_interruption(const Interruption& i);

#endif
