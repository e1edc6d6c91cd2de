// Laying out a job as a client does: the project directory, the slot with
// its soft-link files, the message block and init_data.xml.
#include "client_sim.h"
#include "sim_internal.h"

#include "app_ipc.h"
#include "filesys.h"
#include "init_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

using sim_internal::list_dir;

namespace {

// Copies the directory tree from into to (made with from's mode); regular
// files only, so that what a link names is copied as a file. depth bounds
// the walk through directory links that loop.
int copy_tree(const std::string& from, const std::string& to, int depth, std::string& error) {
    struct stat st;
    if (stat(from.c_str(), &st) != 0) return 0;
    if (mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) {
        error = "can't make " + to + ": " + strerror(errno);
        return -1;
    }
    if (depth > 16) return 0;
    for (const std::string& name : list_dir(from)) {
        std::string src = from + "/" + name, dst = to + "/" + name;
        if (stat(src.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (copy_tree(src, dst, depth + 1, error) != 0) return -1;
        } else if (S_ISREG(st.st_mode) && nubra_copy(src.c_str(), dst.c_str()) != 0) {
            error = "can't copy " + src + " into the project directory";
            return -1;
        }
    }
    return 0;
}

}  // namespace

namespace sim_internal {

const char* const kFrameworkFiles[] = {
    "init_data.xml", "nubra_mmap_file", "nubra_lockfile", "stderr.txt", "stderr.txt.old",
    "nubra_finish_called", "nubra_temporary_exit", "job.xml", "wrapper_checkpoint.txt",
    "initial_file_list", "trickle_up.xml",
};

bool is_framework_file(const std::string& name) {
    for (const char* f : kFrameworkFiles) {
        if (name == f) return true;
    }
    return name.compare(0, 10, "nubra_ufr_") == 0 || name.compare(0, 10, "nubra_ufs_") == 0;
}

}  // namespace sim_internal

// Copies the job's files into the project directory and lays the slot out
// as a client does: job.xml itself and one soft-link file per other
// top-level file. Subfolders are copied into the project directory only
// (reached as $PROJECT_DIR/sub/file). A slot that already holds job.xml is
// kept as it is (a restart).
int ClientSim::layout_slot() {
    for (const std::string& d : {project_dir_, slot_dir_}) {
        if (!is_dir_follow_symlinks(d.c_str()) && mkdir(d.c_str(), 0755) != 0) {
            error_ = "can't make " + d + ": " + strerror(errno);
            return -1;
        }
    }
    if (nubra_file_or_symlink_exists((slot_dir_ + "/job.xml").c_str())) return 0;
    for (const std::string& name : list_dir(cfg_.job_dir)) {
        std::string from = cfg_.job_dir + "/" + name;
        struct stat st;
        if (stat(from.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (copy_tree(from, project_dir_ + "/" + name, 0, error_) != 0) return -1;
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (name == "job.xml") {
            if (nubra_copy(from.c_str(), (slot_dir_ + "/job.xml").c_str()) != 0) {
                error_ = "can't copy job.xml into the slot";
                return -1;
            }
            continue;
        }
        if (nubra_copy(from.c_str(), (project_dir_ + "/" + name).c_str()) != 0) {
            error_ = "can't copy " + name + " into the project directory";
            return -1;
        }
        std::ofstream link(slot_dir_ + "/" + name);
        link << "<soft_link>" << project_dir_ << "/" << name << "</soft_link>\n";
        if (!link) {
            error_ = "can't write the soft-link file " + name;
            return -1;
        }
    }
    return 0;
}

int ClientSim::create_block() {
    void* p = nullptr;
    if (cfg_.sysv_shm) {
        // A key of our own that no other simulator of this host uses: the
        // process id, and a count of the blocks made in this process (the
        // restart check and the load test run many simulators in one).
        static std::atomic<unsigned> blocks_made{0};
        unsigned nth = blocks_made.fetch_add(1) & 0xff;
        shm_key_ = static_cast<int>(((static_cast<unsigned>(getpid()) << 8) ^ 0x4e55 ^ nth) & 0x7fffffff);
        int rc = create_shmem(shm_key_, sizeof(CHANNEL_BLOCK), 0, &p);
        if (rc != 0) {
            error_ = "can't create the System V message block (" + std::to_string(rc) + ")";
            return -1;
        }
    } else {
        shm_key_ = -1;
        std::string path = slot_dir_ + "/" + MMAPPED_FILE_NAME;
        int rc = create_shmem_mmap(path.c_str(), sizeof(CHANNEL_BLOCK), &p);
        if (rc != 0) {
            error_ = "can't create the message block " + path + " (" + std::to_string(rc) + ")";
            return -1;
        }
    }
    block_ = static_cast<CHANNEL_BLOCK*>(p);
    memset(block_, 0, sizeof(CHANNEL_BLOCK));
    return 0;
}

int ClientSim::write_init_data() {
    APP_INIT_DATA aid;
    aid.clear();
    snprintf(aid.project_dir, sizeof(aid.project_dir), "%s", project_dir_.c_str());
    snprintf(aid.app_name, sizeof(aid.app_name), "%s", "nubra_wrapper");
    snprintf(aid.wu_name, sizeof(aid.wu_name), "%s", "simulated_job");
    snprintf(aid.result_name, sizeof(aid.result_name), "%s", "simulated_job_0");
    aid.slot = 0;
    aid.checkpoint_period = cfg_.checkpoint_period;
    aid.wu_cpu_time = cfg_.wu_cpu_time;
    aid.fraction_done_start = cfg_.fraction_done_start;
    aid.fraction_done_end = cfg_.fraction_done_end;
    aid.ncpus = cfg_.nthreads > 0 ? cfg_.nthreads : 1;
    aid.client_pid = cfg_.give_client_pid ? (cfg_.client_pid ? cfg_.client_pid : getpid()) : 0;
    aid.shm_key = shm_key_;
    std::string path = slot_dir_ + "/init_data.xml";
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        error_ = "can't write " + path + ": " + strerror(errno);
        return -1;
    }
    write_init_data_file(f, aid);
    if (fclose(f) != 0) {
        error_ = "can't write " + path + ": " + strerror(errno);
        return -1;
    }
    return 0;
}

// A client's data directory around the slot: slots/ for the slot and the
// host's job policy, copied with its mode, where the wrapper looks for it.
int ClientSim::lay_out_data_dir() {
    std::string slots = work_dir_ + "/slots";
    if (mkdir(slots.c_str(), 0755) != 0 && errno != EEXIST) {
        error_ = "can't make " + slots + ": " + strerror(errno);
        return -1;
    }
    struct stat st;
    std::string to = work_dir_ + "/job_policy.xml";
    if (stat(cfg_.policy_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = "no such policy file: " + cfg_.policy_file;
        return -1;
    }
    unlink(to.c_str());
    if (nubra_copy(cfg_.policy_file.c_str(), to.c_str()) != 0 || chmod(to.c_str(), st.st_mode & 07777) != 0) {
        error_ = "can't copy the policy file to " + to;
        return -1;
    }
    return 0;
}
