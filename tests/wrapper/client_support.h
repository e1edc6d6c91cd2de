// Test support: the client's side of one slot, played by the test through a
// real nubra_mmap_file: the message block and init_data.xml, watched by the
// test's process id (no heartbeats needed). Header only.
#ifndef NUBRA_TESTS_WRAPPER_CLIENT_SUPPORT_H
#define NUBRA_TESTS_WRAPPER_CLIENT_SUPPORT_H

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app_ipc.h"
#include "common_test_support.h"

namespace client_support {

class CLIENT {
public:
    CHANNEL_BLOCK* block = nullptr;

    // dir: the slot directory.
    explicit CLIENT(const std::string& dir) {
        void* p = nullptr;
        if (create_shmem_mmap((dir + "/nubra_mmap_file").c_str(), CHANNEL_BLOCK_SIZE, &p) == 0) {
            block = static_cast<CHANNEL_BLOCK*>(p);
        }
        test_support::write_file(dir + "/init_data.xml",
                                 "<app_init_data>\n<shm_key>-1</shm_key>\n<client_pid>" +
                                     std::to_string(getpid()) + "</client_pid>\n</app_init_data>\n");
    }
    ~CLIENT() {
        if (block) detach_shmem_mmap(block, CHANNEL_BLOCK_SIZE);
    }
    CLIENT(const CLIENT&) = delete;
    CLIENT& operator=(const CLIENT&) = delete;

    // Puts a request on the process-control channel, waiting (bounded)
    // until the channel is free.
    bool send_control(const char* msg) {
        return test_support::wait_for([&] { return block->control_request.send_msg(msg); }, 10);
    }

    // The latest status message, "" when none arrived since the last call.
    std::string take_status() {
        char buf[MSG_CHANNEL_TEXT_SIZE];
        if (!block->app_status.get_msg(buf)) return "";
        return buf;
    }

    // Waits for a status message whose fraction_done satisfies pred.
    template <typename PRED>
    bool wait_for_fraction(PRED pred, double timeout, std::string& last) {
        return test_support::wait_for(
            [&] {
                std::string msg = take_status();
                if (msg.empty()) return false;
                last = msg;
                size_t at = msg.find("<fraction_done>");
                return at != std::string::npos &&
                       pred(atof(msg.c_str() + at + strlen("<fraction_done>")));
            },
            timeout);
    }
};

}  // namespace client_support

#endif
