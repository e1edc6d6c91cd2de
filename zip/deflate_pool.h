// Worker threads that compress queued blocks and hand them back in the
// order they were queued. With no workers the caller's thread compresses
// each block as it is queued. The pool owns its threads for its lifetime:
// stop() (also run by the destructor) ends and joins every one of them.
// Workers take no asynchronous signals: those stay with the caller's
// threads.
#ifndef NUBRA_DEFLATE_POOL_H
#define NUBRA_DEFLATE_POOL_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "block_deflate.h"

class DEFLATE_POOL {
public:
    // level: 0 (store) to 9.
    explicit DEFLATE_POOL(int level);
    ~DEFLATE_POOL();
    DEFLATE_POOL(const DEFLATE_POOL&) = delete;
    DEFLATE_POOL& operator=(const DEFLATE_POOL&) = delete;

    // Starts up to workers threads (none for 0 or 1: the caller compresses).
    // A thread or stream that cannot be made leaves fewer workers; the
    // output is the same with any number. Returns 0, or KIT_ZIP_NO_MEMORY
    // when not even the caller's own stream can be made.
    int start(int workers);

    // Number of worker threads running (0: compression on the caller's thread).
    int workers() const { return (int)threads_.size(); }

    // Queues a block (compressed at once without workers).
    void submit(std::unique_ptr<DEFLATE_BLOCK> block);

    // Blocks queued and not yet taken back.
    size_t queued() const { return order_.size(); }

    // Waits for the oldest queued block to be compressed and hands it back;
    // null when nothing is queued.
    std::unique_ptr<DEFLATE_BLOCK> take_oldest();

    // Ends the workers (a block being compressed is finished first, queued
    // ones are dropped) and joins them. Safe to call more than once.
    void stop();

private:
    void work();

    const int level_;
    z_stream own_stream_;            // the caller's, when there are no workers
    bool own_stream_ready_ = false;
    std::mutex lock_;
    std::condition_variable work_ready_, block_done_;
    std::deque<DEFLATE_BLOCK*> waiting_;                  // queued, not taken by a worker
    std::deque<std::unique_ptr<DEFLATE_BLOCK>> order_;    // queued, in submit order
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

#endif
