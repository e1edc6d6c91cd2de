// Test side of the client: a slot directory with init_data.xml and a real
// message block (nubra_mmap_file or a System V segment) that the runtime
// attaches, and helpers for child processes and captured standard error.
#ifndef NUBRA_TESTS_CLIENT_FIXTURE_H
#define NUBRA_TESTS_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "app_ipc.h"
#include "common_test_support.h"
#include "diagnostics.h"
#include "lib/scratch_dir.h"
#include "nubra_api.h"
#include "runtime_state.h"
#include "timer_thread.h"

namespace nubra_test {

enum class BlockKind { MAPPED_FILE, SYSV_SEGMENT };

inline const char* block_kind_name(const testing::TestParamInfo<BlockKind>& info) {
    return info.param == BlockKind::MAPPED_FILE ? "MappedFile" : "SysvSegment";
}

inline void write_text_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

inline std::string read_text_file(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "<missing>";
    int c;
    while ((c = fgetc(f)) != EOF) s += static_cast<char>(c);
    fclose(f);
    return s;
}

using test_support::file_exists;

// A System V key that no segment uses yet.
inline int unused_shm_key() {
    int key = 0x4e000000 | ((getpid() & 0xfffff) << 4);
    while (shmget(key, 0, 0) >= 0) key++;
    return key;
}

// Marks diagnostics as started without redirecting anything, so that the
// runtime leaves the test's standard error alone.
inline void start_quiet_diagnostics() {
    if (!diagnostics_is_initialized()) diagnostics_init(0, "stdout", "stderr");
}

// Waits for child pid at most timeout seconds; the raw wait status, or -1
// (child killed) when it did not end in time.
inline int wait_child(pid_t pid, double timeout) {
    int status = test_support::wait_child(pid, timeout);
    return status == -2 ? -1 : status;
}

// Runs body in a forked child that ends with 99 if body returns; the
// child's id. Process-ending runtime calls are tested this way.
template <typename Body>
pid_t run_in_child(Body body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(99);
    }
    return pid;
}

inline double monotonic_now() { return test_support::monotonic_seconds(); }

// Sends standard error to a file while alive; text() gives what was written.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& path) : path_(path) {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        return read_text_file(path_);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_ = -1;
};

// Puts the runtime's state back as in a fresh process, so that the cases of
// one test program also pass when run together in one process.
inline void reset_runtime_state() {
    using namespace nubra_runtime;
    memset(&options, 0, sizeof(options));
    nubra_status.client_lost = 0;
    nubra_status.suspended = 0;
    nubra_status.quit_requested = 0;
    nubra_status.reread_app_info = 0;
    nubra_status.abort_requested = 0;
    nubra_status.wss = 0;
    nubra_status.max_wss = 0;
    nubra_status.net_suspended = 0;
    standalone = false;
    app_client_shm = nullptr;
    initial_wu_cpu_time = 0;
    last_wu_cpu_time = 0;
    last_checkpoint_cpu_time = 0;
    fraction_done = 0;
    time_until_checkpoint = 0;
    app_min_checkpoint_period = 0;
    ready_to_checkpoint = false;
    in_critical_section = 0;
    suspend_request = false;
    interrupt_count = 0;
    running_interrupt_count = 0;
    heartbeat_giveup_count = 0;
    finishing = false;
    nubra_disable_timer_thread = false;
    worker_thread_exit_flag = false;
    worker_thread_exit_status = 0;
    bytes_sent = 0;
    bytes_received = 0;
    have_new_trickle_up = false;
    have_new_upload_file = false;
    handle_trickle_downs = false;
    have_trickle_down = true;
    want_network = false;
    have_network = true;
    upload_file_status.clear();
    timer_callback = nullptr;
    send_web_graphics_url = false;
    send_remote_desktop_addr = false;
}

// A slot directory (the current directory during the test) with a client
// message block of the kind chosen.
class ClientSlot {
public:
    explicit ClientSlot(BlockKind kind) : kind_(kind) {
        reset_runtime_state();
        if (!dir_.ok() || getcwd(old_cwd_, sizeof(old_cwd_)) == nullptr || chdir(dir_.path().c_str()) != 0) return;
        void* p = nullptr;
        if (kind == BlockKind::MAPPED_FILE) {
            shm_key_ = -1;
            if (create_shmem_mmap(MMAPPED_FILE_NAME, CHANNEL_BLOCK_SIZE, &p) != 0) return;
        } else {
            shm_key_ = unused_shm_key();
            if (create_shmem(shm_key_, CHANNEL_BLOCK_SIZE, 0, &p) != 0) return;
        }
        block_ = static_cast<CHANNEL_BLOCK*>(p);
    }
    ~ClientSlot() {
        if (block_) {
            if (kind_ == BlockKind::MAPPED_FILE) {
                detach_shmem_mmap(block_, CHANNEL_BLOCK_SIZE);
            } else {
                detach_shmem(block_);
                destroy_shmem(shm_key_);
            }
        }
        if (old_cwd_[0] && chdir(old_cwd_) != 0) perror("chdir");
    }
    ClientSlot(const ClientSlot&) = delete;
    ClientSlot& operator=(const ClientSlot&) = delete;

    bool ok() const { return block_ != nullptr; }
    CHANNEL_BLOCK* block() { return block_; }
    int shm_key() const { return shm_key_; }
    std::string path(const std::string& name) const { return dir_ / name; }

    // Writes init_data.xml naming this block; extra holds more elements.
    void write_init_data(const std::string& extra = "") {
        write_text_file(path("init_data.xml"), "<app_init_data>\n<shm_key>" + std::to_string(shm_key_) +
                                                   "</shm_key>\n" + extra + "</app_init_data>\n");
    }

private:
    ScratchDir dir_;
    BlockKind kind_;
    char old_cwd_[1024] = "";
    int shm_key_ = -1;
    CHANNEL_BLOCK* block_ = nullptr;
};

// Options the job wrapper uses: it acts on the client's requests itself.
inline NUBRA_OPTIONS wrapper_options() {
    NUBRA_OPTIONS o = {0, 1, 1, 1, 0, 0, 0, 0};
    return o;
}

// A fixture whose tests start the runtime in this process, without the slot
// lock, against a fresh client slot of each block kind.
class AttachedRuntimeTest : public testing::TestWithParam<BlockKind> {
protected:
    // Writes init_data.xml (init_extra holds more elements) and starts the
    // runtime with the wrapper's options; client_ is then the message block.
    void start_runtime(const std::string& init_extra = "", int act_on_requests = 0) {
        ASSERT_TRUE(slot_.ok());
        slot_.write_init_data(init_extra);
        start_quiet_diagnostics();
        NUBRA_OPTIONS o = wrapper_options();
        o.is_job_main = 0;
        o.act_on_requests = act_on_requests;
        ASSERT_EQ(nubra_init_options_general(o), 0);
        ASSERT_TRUE(nubra_runtime::attached());
        client_ = slot_.block();
    }

    ClientSlot slot_{GetParam()};
    CHANNEL_BLOCK* client_ = nullptr;
};

// Runs the timer's work for n ticks without its sleeps.
inline void run_ticks(int n) {
    for (int i = 0; i < n; i++) timer_tick();
}

// Runs the timer up to and including the next whole second.
inline void run_to_next_second() {
    do {
        timer_tick();
    } while (nubra_runtime::interrupt_count % 10 != 0);
}

}  // namespace nubra_test

#endif
