// The client's side of the channels: control messages sent in order,
// status, trickle and graphics messages read, uploads answered, and the
// scripted actions carried out.
#include "client_sim.h"
#include "sim_internal.h"

#include "app_ipc.h"
#include "filesys.h"
#include "read_file.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>

using sim_internal::fork_lock;
using sim_internal::list_dir;
using sim_internal::sleep_seconds;

// Passes messages between the simulator and the wrapper through the block's channels and notes the
// traffic in result_.timeline. run() calls deliver_controls and then poll_channels on each pass,
// while scripted actions enter through do_action, which queues a control or sets a flag for a
// later step. Controls wait in pending_controls_ and leave in order; notices for the application
// are flags, retried until their channel takes them. state_ follows a suspend or resume only once
// it is delivered.
void ClientSim::record_sent(const std::string& msg, double requested) {
    SimEvent e;
    e.t = elapsed();
    e.type = SimEventType::sent;
    e.text = msg;
    e.requested = requested;
    result_.timeline.push_back(e);
    if (msg == "<suspend/>" && suspend_sent_ < 0) suspend_sent_ = e.t;
    if (msg == "<suspend/>") state_ = "suspended";
    if (msg == "<resume/>") state_ = "running";
}

bool ClientSim::send_control(const std::string& msg) {
    if (!block_) return false;
    double requested = elapsed();
    if (msg == "<resume/>") close_suspend_sample();
    // 20 tries 0.05 s apart make the one second. This bypasses pending_controls_, so the message
    // can overtake queued ones.
    for (int i = 0; i < 20; i++) {
        if (block_->control_request.send_msg(msg.c_str())) {
            record_sent(msg, requested);
            return true;
        }
        sleep_seconds(0.05);
    }
    return false;
}

void ClientSim::request_control(const std::string& msg) {
    pending_controls_.push_back({msg, elapsed()});
    deliver_controls();
}

void ClientSim::deliver_controls() {
    // In order, one at a time: the channel holds one message.
    if (!block_ || pending_controls_.empty()) return;
    const PendingControl& p = pending_controls_.front();
    // The last look at a suspend's CPU comes before the resume can act.
    if (p.msg == "<resume/>" && block_->control_request.has_msg()) return;
    // Reached only with the channel empty, so a resume that is still waiting does not close the
    // sample early.
    if (p.msg == "<resume/>") close_suspend_sample();
    if (!block_->control_request.send_msg(p.msg.c_str())) return;
    // p refers to the queue's front element, so it must be used before the pop.
    record_sent(p.msg, p.requested);
    pending_controls_.pop_front();
}

void ClientSim::answer_uploads(double t) {
    for (const std::string& name : list_dir(slot_dir_)) {
        if (name.compare(0, 10, "nubra_ufr_") != 0) continue;
        // The prefix is 10 characters long: nubra_ufr_out1 gives out1, answered in nubra_ufs_out1.
        std::string logical = name.substr(10);
        std::ofstream st(slot_dir_ + "/nubra_ufs_" + logical);
        st << "<status>0</status>\n";
        st.close();
        unlink((slot_dir_ + "/" + name).c_str());
        SimEvent e;
        e.t = t;
        e.type = SimEventType::upload;
        e.text = logical;
        result_.timeline.push_back(e);
        // One flag covers all files answered in a pass. It is set after the status file is closed,
        // so the notice cannot precede the answer.
        upload_status_pending_ = true;
    }
}

// Takes at most one message from each channel per call.
void ClientSim::poll_channels(double t) {
    char msg[MSG_CHANNEL_TEXT_SIZE];
    if (block_->app_status.get_msg(msg)) {
        SimEvent e;
        e.t = t;
        e.type = SimEventType::status;
        if (parse_status_message(msg, e.cpu, e.checkpoint_cpu, e.fraction_done)) {
            status_count_++;
            result_.timeline.push_back(e);
        }
    }
    if (block_->trickle_up.get_msg(msg)) {
        if (strstr(msg, "<have_new_trickle_up/>")) {
            std::string path = slot_dir_ + "/trickle_up.xml";
            SimEvent e;
            e.t = t;
            e.type = SimEventType::trickle_up;
            // The file is removed only once its text has been read; if reading fails, the event is
            // still recorded.
            if (read_file_string(path.c_str(), e.text) == 0) unlink(path.c_str());
            result_.timeline.push_back(e);
        }
        if (strstr(msg, "<have_new_upload_file/>")) answer_uploads(t);
    }
    if (block_->graphics_info.get_msg(msg)) {
        SimEvent e;
        e.t = t;
        e.type = SimEventType::graphics;
        e.text = msg;
        result_.timeline.push_back(e);
    }
    // Notices for the application wait until its channel is empty.
    if (upload_status_pending_ && block_->trickle_down.send_msg("<upload_file_status/>")) {
        upload_status_pending_ = false;
    }
    // Shares its channel with the upload notice, so when both are pending this one waits until
    // that one has been read.
    if (trickle_down_pending_ && block_->trickle_down.send_msg("<have_trickle_down/>")) {
        trickle_down_pending_ = false;
    }
}

bool ClientSim::action_due(const SimAction& a, double t) const {
    if (a.when_file.empty()) return t >= a.at;
    return nubra_file_or_symlink_exists((slot_dir_ + "/" + a.when_file).c_str());
}

void ClientSim::do_action(const SimAction& a) {
    SimEvent note;
    note.t = elapsed();
    note.type = SimEventType::action;
    note.text = a.arg.empty() ? a.what : a.what + ":" + a.arg;
    result_.timeline.push_back(note);
    const SimActionRow* row = find_sim_action(a.what);
    // An unknown name is noted in the timeline but does nothing.
    if (!row) return;
    switch (row->kind) {
        case SimActionKind::stop_heartbeat: heartbeat_on_ = false; break;
        case SimActionKind::start_heartbeat: heartbeat_on_ = true; break;
        case SimActionKind::kill: kill_requested_ = true; break;
        case SimActionKind::quit_restart:
            restart_after_exit_ = true;
            request_control("<quit/>");
            break;
        case SimActionKind::lose_client:
            restart_after_exit_ = true;
            client_lost_ = true;
            heartbeat_on_ = false;
            break;
        case SimActionKind::sigstop:
        case SimActionKind::sigcont:
            // Without the check, a pid of 0 would signal the simulator's own process group.
            if (pid_ > 0) kill(pid_, row->kind == SimActionKind::sigstop ? SIGSTOP : SIGCONT);
            break;
        case SimActionKind::trickle_down: send_trickle_down(a.arg); break;
        case SimActionKind::suspend:
        case SimActionKind::resume:
        case SimActionKind::quit:
        case SimActionKind::abort:
        case SimActionKind::reread_app_info:
        // The table's name doubles as the element's name: suspend becomes <suspend/>.
        case SimActionKind::network_available: request_control("<" + std::string(row->name) + "/>"); break;
    }
}

void ClientSim::send_trickle_down(const std::string& file) {
    std::string to = slot_dir_ + "/trickle_down_" + std::to_string(++trickle_downs_sent_);
    SimEvent e;
    e.t = elapsed();
    e.type = SimEventType::trickle_down;
    int copied;
    {
        std::shared_lock<std::shared_mutex> writing(fork_lock);
        copied = nubra_copy(file.c_str(), to.c_str());
    }
    if (copied == 0) {
        e.text = to;
        // Set only after a successful copy, so no notice goes out for an absent file. A failed
        // copy still uses up its number.
        trickle_down_pending_ = true;
    } else {
        e.text = "can't copy " + file + " into the slot";
    }
    result_.timeline.push_back(e);
}
