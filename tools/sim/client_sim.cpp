// The client simulator's run: preparing the slot, the once-a-tenth-second
// loop that plays the client's part, and the result made of the slot.
#include "client_sim.h"
#include "sim_internal.h"

#include "app_ipc.h"
#include "archive_members.h"
#include "filesys.h"
#include "read_file.h"
#include "util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

using sim_internal::absolute;
using sim_internal::find_program;
using sim_internal::fork_lock;
using sim_internal::from_cwd;
using sim_internal::is_framework_file;
using sim_internal::list_dir;
using sim_internal::make_dir_with_parents;
using sim_internal::new_sim_mark;
using sim_internal::sleep_seconds;
using sim_internal::wrapper_beside_self;

// Runs one wrapper process through a job: run() prepares the slot if no block exists yet, starts
// the wrapper, then loops over due actions, heartbeats, messages, and checks for a kill, an exit
// or the timeout. A restart goes through start_again, which keeps the slot and reuses the message
// block. Events gather in result_, which finish_result completes from the slot's files before
// run() copies it to the caller. A reason left in error_ when the loop ends makes run() return -1.
ClientSim::ClientSim(const SimConfig& config) : cfg_(config), mark_(new_sim_mark()) {}

// The process group goes first, since a running wrapper still uses the block. A System V segment
// is detached and then destroyed by its key; a mapped file needs the block's size to be unmapped.
ClientSim::~ClientSim() {
    if (pid_ > 0) {
        kill_group();
    }
    if (block_) {
        if (cfg_.sysv_shm) {
            detach_shmem(block_);
            destroy_shmem(shm_key_);
        } else {
            detach_shmem_mmap(block_, sizeof(CHANNEL_BLOCK));
        }
        block_ = nullptr;
    }
}

double ClientSim::elapsed() const { return dtime() - start_time_; }

// Searches from the newest event back. The pointer leads into result_.timeline, so do not keep it
// while further events are added.
const SimEvent* ClientSim::last_status() const {
    for (auto it = result_.timeline.rbegin(); it != result_.timeline.rend(); ++it) {
        if (it->type == SimEventType::status) return &*it;
    }
    return nullptr;
}

int ClientSim::prepare() {
    if (cfg_.job_dir.empty() || !is_dir_follow_symlinks(cfg_.job_dir.c_str())) {
        error_ = "no such job directory: " + (cfg_.job_dir.empty() ? "(none given)" : cfg_.job_dir);
        return -1;
    }
    if (!nubra_file_or_symlink_exists((cfg_.job_dir + "/job.xml").c_str())) {
        error_ = "the job directory has no job.xml: " + cfg_.job_dir;
        return -1;
    }
    wrapper_ = cfg_.wrapper_path.empty() ? wrapper_beside_self() : from_cwd(cfg_.wrapper_path);
    // Checked before the slot is made. An emulator reads the wrapper as a
    // file (it need not be executable here); started directly it must be.
    if (access(wrapper_.c_str(), cfg_.emulator.empty() ? X_OK : R_OK) != 0) {
        error_ = "no wrapper to start: " + wrapper_ + " (" + strerror(errno) + ")";
        return -1;
    }
    if (!cfg_.emulator.empty() && find_program(cfg_.emulator[0]).empty()) {
        error_ = "no emulator to start: " + cfg_.emulator[0] +
                 (cfg_.emulator[0].find('/') != std::string::npos ? " (not an executable file)"
                                                                  : " (no such program in PATH)");
        return -1;
    }
    if (cfg_.work_dir.empty()) {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/nubra_sim_XXXXXX";
        if (!mkdtemp(tmpl)) {
            error_ = std::string("can't make a work directory: ") + strerror(errno);
            return -1;
        }
        work_dir_ = tmpl;
    } else {
        if (!is_dir_follow_symlinks(cfg_.work_dir.c_str()) && make_dir_with_parents(cfg_.work_dir, error_) != 0) {
            return -1;
        }
        work_dir_ = absolute(cfg_.work_dir);
    }
    project_dir_ = work_dir_ + "/project";
    slot_dir_ = work_dir_ + "/slot";
    if (!cfg_.policy_file.empty()) {
        slot_dir_ = work_dir_ + "/slots/0";
        if (lay_out_data_dir() != 0) return -1;
    }
    {
        // Held shared, so several threads may lay out files at once while a holder of the
        // exclusive lock is kept out. The braces release it before the job check.
        std::shared_lock<std::shared_mutex> writing(fork_lock);
        if (layout_slot() != 0) return -1;
    }
    CheckSettings check;
    check.job_dir = cfg_.job_dir;
    check.project_dir = project_dir_;
    // The check gets the same arguments as the wrapper: with nthreads 4 and no --nthreads in
    // wrapper_args, both see --nthreads 4.
    check.wrapper_args = wrapper_command_args(cfg_);
    job_ = check_job(check);
    if (create_block() != 0) return -1;
    if (write_init_data() != 0) return -1;
    // Listed last, so that everything laid out above counts as input. finish_result leaves these
    // names out of the outputs, even if the job rewrote the files.
    initial_files_ = list_dir(slot_dir_);
    return 0;
}

// Heartbeats come back only if a client loss stopped them; those stopped by stop_heartbeat stay
// off across a restart. client_lost_ must therefore be read before it is cleared.
void ClientSim::end_client_interruption() {
    restart_after_exit_ = false;
    if (client_lost_) heartbeat_on_ = true;
    client_lost_ = false;
}

// Call only when no wrapper is running, as the block is wiped. Without the wipe, the new wrapper
// could read a message meant for the old one, such as a quit. A temporary-exit file left in place
// would make a later exit look temporary too.
int ClientSim::start_again(bool clear_temporary_exit) {
    if (clear_temporary_exit) unlink((slot_dir_ + "/nubra_temporary_exit").c_str());
    memset(block_, 0, sizeof(CHANNEL_BLOCK));
    return start_wrapper();
}

int ClientSim::run(SimResult& result) {
    if (!block_ && prepare() != 0) {
        result.error = error_;
        return -1;
    }
    // Set once and not at restarts, so event times, the actions' times and the timeout all count
    // from the first start.
    start_time_ = dtime();
    if (start_wrapper() != 0) {
        result_.error = error_;
        result = result_;
        return -1;
    }
    std::vector<bool> done(cfg_.actions.size(), false);
    double last_heartbeat = -1;
    for (;;) {
        double t = elapsed();
        for (size_t i = 0; i < cfg_.actions.size(); i++) {
            if (!done[i] && action_due(cfg_.actions[i], t)) {
                done[i] = true;
                do_action(cfg_.actions[i]);
            }
        }
        // Starting from -1, the first heartbeat is due at t = 0. A refused send leaves
        // last_heartbeat as it was, so the next pass tries again instead of waiting another
        // second.
        if (heartbeat_on_ && t - last_heartbeat >= 1.0) {
            if (block_->heartbeat.send_msg("<heartbeat/>")) last_heartbeat = t;
        }
        deliver_controls();
        sample_suspend_start(t);
        poll_channels(t);
        // Called before the kill check, so a kill_and_restart() made in it takes effect in this
        // same pass.
        if (cfg_.on_tick) cfg_.on_tick(*this, t);

        if (kill_requested_) {
            kill_requested_ = false;
            // Must come before the kill, while the job's processes still exist to be measured.
            close_suspend_sample();
            kill_group();
            ending_by_kill_ = true;
            wrapper_ended();
            ending_by_kill_ = false;
            // A quit or client loss under way ended with the killed wrapper:
            // the restarted one meets a live client.
            end_client_interruption();
            SimEvent e;
            e.t = elapsed();
            e.type = SimEventType::kill;
            e.text = "SIGKILL to the wrapper's process group; restarting in the same slot";
            result_.timeline.push_back(e);
            // Being killed on the last allowed start is an error, whereas an exit with no starts
            // left just ends the loop.
            if (result_.runs >= cfg_.max_runs) {
                error_ = "the wrapper was killed after its last allowed start (" +
                         std::to_string(cfg_.max_runs) + ")";
                break;
            }
            if (start_again(false) != 0) break;
            continue;
        }

        int wstatus = 0;
        pid_t r = waitpid(pid_, &wstatus, WNOHANG);
        if (r == pid_) {
            // The process has been reaped and its number may be reused, so nothing may signal it
            // from here on.
            pid_ = 0;
            close_suspend_sample();
            // Picks up what the wrapper sent just before it ended; a restart would wipe it from
            // the block.
            poll_channels(elapsed());
            SimEvent e;
            e.t = elapsed();
            e.type = SimEventType::exit;
            if (WIFEXITED(wstatus)) {
                e.status = WEXITSTATUS(wstatus);
                result_.exit_status = e.status;
                result_.term_signal = 0;
            } else if (WIFSIGNALED(wstatus)) {
                result_.term_signal = WTERMSIG(wstatus);
                result_.exit_status = -1;
                e.text = "signal " + std::to_string(result_.term_signal);
            }
            result_.timeline.push_back(e);
            wrapper_ended();
            bool finished = nubra_file_or_symlink_exists((slot_dir_ + "/nubra_finish_called").c_str());
            // Tested before the temporary exit, so a pending quit_restart or lose_client restarts
            // at once, without a delay and whatever the exit status.
            if (restart_after_exit_ && !finished && result_.runs < cfg_.max_runs) {
                end_client_interruption();
                if (start_again(true) != 0) break;
                continue;
            }
            std::string tmp_exit;
            bool temporary = read_file_string((slot_dir_ + "/nubra_temporary_exit").c_str(), tmp_exit) == 0;
            if (temporary && result_.exit_status == 0 && cfg_.restart_after_temporary_exit &&
                result_.runs < cfg_.max_runs) {
                // Text that does not begin with a number gives 0. With the default limit of 5, a
                // file saying 300 waits 5 s and one saying -3 does not wait.
                double delay = atof(tmp_exit.c_str());
                delay = std::max(0.0, std::min(delay, cfg_.max_restart_delay));
                sleep_seconds(delay);
                if (start_again(true) != 0) break;
                continue;
            }
            break;
        } else if (r < 0 && errno != EINTR) {
            error_ = std::string("waitpid: ") + strerror(errno);
            break;
        }
        if (cfg_.timeout > 0 && t > cfg_.timeout) {
            result_.timed_out = true;
            close_suspend_sample();
            kill_group();
            error_ = "the job did not end within " + std::to_string(static_cast<int>(cfg_.timeout)) +
                     " s; killed it";
            break;
        }
        sleep_seconds(0.1);
    }
    state_ = "ended";
    close_suspend_sample();
    collect_lingering();
    finish_result(result_);
    result = result_;
    return error_.empty() ? 0 : -1;
}

void ClientSim::finish_result(SimResult& r) {
    r.slot_dir = slot_dir_;
    r.project_dir = project_dir_;
    r.finish_called = nubra_file_or_symlink_exists((slot_dir_ + "/nubra_finish_called").c_str());
    r.temporary_exit =
        read_file_string((slot_dir_ + "/nubra_temporary_exit").c_str(), r.temporary_exit_text) == 0;
    r.error = error_;
    r.outputs.clear();
    // What the input archives unpack into the slot is input, not output:
    // their members' top-level names are left out.
    std::vector<std::string> unpacked;
    for (const std::string& archive : job_.unzip_filenames) {
        std::vector<std::string> members;
        archive_member_names(cfg_.job_dir + "/" + archive, members);
        for (std::string m : members) {
            while (m.compare(0, 2, "./") == 0) m.erase(0, 2);
            // Keeps the first path component: "./data/a.txt" has become "data/a.txt" and gives
            // "data". An entry that was only "./" is empty by now and is skipped.
            if (!m.empty()) unpacked.push_back(m.substr(0, m.find('/')));
        }
    }
    // A confined job's temporary directory is the wrapper's, not an output.
    bool confined = cfg_.isolate || job_.isolate;
    for (const std::string& name : list_dir(slot_dir_)) {
        if (is_framework_file(name)) continue;
        if (confined && name == "tmp") continue;
        if (std::find(initial_files_.begin(), initial_files_.end(), name) != initial_files_.end())
            continue;
        if (std::find(unpacked.begin(), unpacked.end(), name) != unpacked.end()) continue;
        r.outputs.push_back(name);
    }
    r.stderr_tail.clear();
    std::string log;
    if (read_file_string((slot_dir_ + "/stderr.txt").c_str(), log) == 0) {
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Of 50 lines this keeps those from index 30 on; a log of 20 lines or fewer is kept whole.
        size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
        r.stderr_tail.assign(lines.begin() + from, lines.end());
    }
    r.meaning = describe_run_end(r, log);
    r.explanations = explain_run(r, job_, log);
    // Has to follow explain_run, whose result replaces the whole list.
    for (const PendingControl& p : pending_controls_) {
        char when[32];
        snprintf(when, sizeof when, "%.1f", p.requested);
        r.explanations.push_back(p.msg + " asked for at " + when +
                                 " s was never delivered: the control channel stayed full");
    }
}
