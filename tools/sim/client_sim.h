// The client simulator: plays the part of the NUBRA client for one job so
// that a job can be run and tested exactly as a client would run it.
//
// It lays out a project directory and a slot directory, writes
// init_data.xml, creates the message block, starts the wrapper in the slot,
// sends heartbeats, reads status messages and trickle-up notices, answers
// upload requests, carries out scripted control actions, and reports how the
// job ended.
#ifndef NUBRA_CLIENT_SIM_H
#define NUBRA_CLIENT_SIM_H

#include "job_check.h"
#include "run_reports.h"

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct CHANNEL_BLOCK;

// Every scripted action of the simulator:
//   suspend, resume, quit, abort, reread_app_info, network_available:
//     the control message of that name;
//   stop_heartbeat, start_heartbeat: stop or resume sending heartbeats;
//   kill: SIGKILL to the wrapper's process group, then a restart in the
//     same slot (as a host crash would);
//   trickle_down: copy the file `arg` into the slot as a trickle-down
//     message and announce it;
//   quit_restart: quit, and start the wrapper again in the same slot once
//     it has ended (unless the job finished);
//   lose_client: stop heartbeats until the wrapper gives up and ends,
//     then send them again and restart it (unless the job finished);
//   sigstop, sigcont: SIGSTOP or SIGCONT to the wrapper process alone.
enum class SimActionKind {
    suspend, resume, quit, abort, reread_app_info, network_available,
    stop_heartbeat, start_heartbeat, kill, trickle_down, quit_restart, lose_client,
    sigstop, sigcont,
};

// One row of the table of actions, from which parsing, the help and the
// timeline's notes are made.
struct SimActionRow {
    SimActionKind kind;
    const char* name;   // as --at and --when take it, and the timeline notes it
    const char* usage;  // the help's words for it: the name, its argument, a note
    bool needs_arg;     // NAME:ARG, the argument not empty
};

// The row of the action called name, or null when there is none.
const SimActionRow* find_sim_action(const std::string& name);

// The name of an action, as find_sim_action takes it.
const char* sim_action_name(SimActionKind kind);

// Every action's usage, in the table's order, separated by ", ".
std::string sim_action_usage();

// One scripted action, carried out once `at` seconds have passed since the
// first start of the wrapper, or, when `when_file` is set, once that path in
// the slot first exists. what is a name of the table above.
struct SimAction {
    double at = 0;
    std::string what;
    std::string arg;
    std::string when_file;
};

// Parses "SECONDS:ACTION[:ARG]" (for example "5:suspend"). Returns false and
// leaves `out` unchanged when the text is not of that form or names an
// action that does not exist.
bool parse_sim_action(const std::string& text, SimAction& out);

// Parses "FILE:ACTION[:ARG]" (for example "c.started:kill"): the action is
// carried out once FILE, a relative path in the slot, first exists. Returns
// false and leaves `out` unchanged for an empty or absolute FILE, a FILE
// with a ".." component, or an action as parse_sim_action refuses it.
bool parse_sim_trigger(const std::string& text, SimAction& out);

struct SimConfig {
    std::string job_dir;       // holds job.xml and the job's files
    // where project/ and slot/ go, made with its missing parents; empty: a
    // new temporary one
    std::string work_dir;
    // empty: nubra_wrapper beside the simulator; a relative path is taken
    // from the working directory of prepare()
    std::string wrapper_path;
    // Command put before the wrapper, such as a user-mode emulator that runs
    // a wrapper built for another processor; empty: the wrapper is started
    // directly. The first word is looked up in PATH.
    std::vector<std::string> emulator;
    std::vector<std::string> wrapper_args;
    bool sysv_shm = false;        // System V segment instead of nubra_mmap_file
    bool give_client_pid = false; // tell the wrapper our process id
    pid_t client_pid = 0;         // with give_client_pid: this id in place of ours
    double checkpoint_period = 60;
    double wu_cpu_time = 0;       // CPU time of earlier runs
    double fraction_done_start = 0;
    double fraction_done_end = 1;
    // CPUs given to the job (init_data.xml's ncpus, default 1). When not 0
    // it is also passed to the wrapper as --nthreads N (so that it becomes
    // $NTHREADS), unless wrapper_args name --nthreads themselves.
    int nthreads = 0;
    double timeout = 0;           // seconds; 0: none
    bool isolate = false;         // run the job confined, as <isolate/> would (--isolate)
    // The host's job policy (--policy): copied to job_policy.xml in the work
    // directory, which is then laid out as a client's data directory with the
    // slot at slots/0; empty: none, the slot at slot/.
    std::string policy_file;
    bool restart_after_temporary_exit = true;
    double max_restart_delay = 5; // a temporary exit's delay is cut to this
    int max_runs = 1000;          // starts of the wrapper, restarts included
    std::vector<SimAction> actions;
    // Called every 0.1 s while the wrapper runs; tests use it to act on
    // conditions rather than on fixed times.
    std::function<void(class ClientSim&, double elapsed)> on_tick;
    // Called after each end of the wrapper (an exit or a kill), before any
    // restart; wrapper_pid() is then 0.
    std::function<void(class ClientSim&, double elapsed)> on_wrapper_end;
};

class ClientSim {
public:
    explicit ClientSim(const SimConfig& config);
    ~ClientSim();
    ClientSim(const ClientSim&) = delete;
    ClientSim& operator=(const ClientSim&) = delete;

    // Lays out the directories, the message block and init_data.xml. Returns
    // 0, or -1 with `error()` saying why in one line.
    int prepare();

    // Runs the job to its end (restarts included). Returns 0 when the
    // simulator itself worked (whatever the wrapper's status), -1 with
    // `error()` set otherwise.
    int run(SimResult& result);

    // Sends a control message ("<suspend/>" ...) on the control channel,
    // waiting up to a second for the channel to be empty. False if it stayed
    // full or no block is attached.
    bool send_control(const std::string& msg);
    // Queues a control message: it is sent as soon as the channel is empty,
    // tried again every tick until then or until the run ends; the "sent"
    // event records when it was delivered.
    void request_control(const std::string& msg);
    void set_heartbeat(bool on) { heartbeat_on_ = on; }
    // SIGKILL to the wrapper's process group and a restart in the same slot.
    void kill_and_restart() { kill_requested_ = true; }

    pid_t wrapper_pid() const { return pid_; }
    // True while on_wrapper_end is called for the simulator's own SIGKILL
    // (a restart follows at once), false for an exit of the wrapper.
    bool ending_by_kill() const { return ending_by_kill_; }
    // The value of NUBRA_SIM_MARK given to every wrapper this simulator
    // starts (and so to the job's processes that keep their environment).
    const std::string& mark() const { return mark_; }
    // Every live process of this job, the wrapper included while it runs:
    // those carrying this simulator's mark or the wrapper's mark for this
    // slot. Found by marks only, never by name; sorted.
    std::vector<int> job_processes() const;
    const std::string& slot_dir() const { return slot_dir_; }
    const std::string& project_dir() const { return project_dir_; }
    const std::string& error() const { return error_; }
    // The last status message seen, or null before the first one.
    const SimEvent* last_status() const;
    int status_count() const { return status_count_; }
    // What the simulator believes the job's state is: "running",
    // "suspended", "ended".
    const std::string& state() const { return state_; }
    const SimResult& partial_result() const { return result_; }

private:
    int layout_slot();
    int create_block();
    int write_init_data();
    int start_wrapper();
    void poll_channels(double t);
    void answer_uploads(double t);
    void do_action(const SimAction& a);
    // A quit or client loss under way is over: the next wrapper meets a
    // live client (heartbeats again) and is not restarted for it.
    void end_client_interruption();
    // Starts the wrapper again in the same slot with a cleared message
    // block, as a client does; first removes the temporary-exit file when
    // clear_temporary_exit. start_wrapper's result.
    int start_again(bool clear_temporary_exit);
    // Copies file into the slot as the next trickle-down message.
    void send_trickle_down(const std::string& file);
    bool action_due(const SimAction& a, double t) const;
    void kill_group();
    void wrapper_ended();
    void finish_result(SimResult& r);
    void deliver_controls();
    void record_sent(const std::string& msg, double requested);
    // CPU seconds and "pid N (name)" of each live job process but the wrapper.
    struct CpuSample {
        double cpu;
        std::string who;
        bool stopped;
    };
    std::map<int, CpuSample> sample_job_cpu() const;
    void sample_suspend_start(double t);
    void close_suspend_sample();
    void collect_lingering();
    double elapsed() const;

    SimConfig cfg_;
    std::string work_dir_, project_dir_, slot_dir_, wrapper_;
    int lay_out_data_dir();
    std::string mark_;
    CHANNEL_BLOCK* block_ = nullptr;
    int shm_key_ = -1;
    pid_t pid_ = 0;
    bool heartbeat_on_ = true;
    bool kill_requested_ = false;
    bool ending_by_kill_ = false;
    bool restart_after_exit_ = false;  // quit_restart or lose_client pending
    bool client_lost_ = false;         // lose_client pending: heartbeats resume at the restart
    bool upload_status_pending_ = false;
    bool trickle_down_pending_ = false;
    double start_time_ = 0;
    int status_count_ = 0;
    int trickle_downs_sent_ = 0;
    std::string state_ = "running";
    std::string error_;
    std::vector<std::string> initial_files_;
    SimResult result_;
    JobCheck job_;  // the job as the wrapper reads it, for the explanations
    struct PendingControl {
        std::string msg;
        double requested;
    };
    std::deque<PendingControl> pending_controls_;
    double suspend_sent_ = -1;  // when the open suspend was sent; -1: none open
    double suspend_base_at_ = -1;  // when its first sample was taken; -1: not yet
    std::map<int, CpuSample> suspend_base_;
};

// The wrapper's arguments for a run: wrapper_args, with --nthreads N in
// front when nthreads is set and wrapper_args do not name --nthreads, and
// --isolate when isolate is set and they do not name it.
std::vector<std::string> wrapper_command_args(const SimConfig& config);

// Reads the values of a status message; false if it holds no
// current_cpu_time element. A missing fraction gives -1.
bool parse_status_message(const char* msg, double& cpu, double& checkpoint_cpu,
                          double& fraction_done);

#endif
