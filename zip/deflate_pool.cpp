#include "deflate_pool.h"

#include <signal.h>

#include <system_error>

#include "zip_kit.h"

DEFLATE_POOL::DEFLATE_POOL(int level) : level_(level) {}

DEFLATE_POOL::~DEFLATE_POOL() {
    stop();
    if (own_stream_ready_) deflate_stream_end(own_stream_);
}

namespace {

// Blocks, in the calling thread, every signal that is not the direct
// result of a fault, and restores the earlier mask at the end of the scope.
// Threads started meanwhile keep the blocked mask: the process's signals
// (the runtime's interval timer, a terminate request) go on reaching the
// threads that expect them, never a compression worker.
class ASYNC_SIGNALS_BLOCKED {
public:
    ASYNC_SIGNALS_BLOCKED() {
        sigset_t all;
        sigfillset(&all);
        for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
        blocked_ = pthread_sigmask(SIG_BLOCK, &all, &saved_) == 0;
    }
    ~ASYNC_SIGNALS_BLOCKED() {
        if (blocked_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

private:
    sigset_t saved_;
    bool blocked_;
};

}  // namespace

int DEFLATE_POOL::start(int workers) {
    if (workers > 1) {
        ASYNC_SIGNALS_BLOCKED while_starting;
        for (int i = 0; i < workers; i++) {
            try {
                threads_.emplace_back(&DEFLATE_POOL::work, this);
            } catch (const std::system_error&) {
                break;  // the host gives no more threads: go on with those running
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        if (!threads_.empty()) return KIT_OK;
    }
    if (level_ == 0) return KIT_OK;
    int status = deflate_stream_init(own_stream_, level_);
    own_stream_ready_ = status == KIT_OK;
    return status;
}

void DEFLATE_POOL::submit(std::unique_ptr<DEFLATE_BLOCK> block) {
    DEFLATE_BLOCK* raw = block.get();
    if (threads_.empty()) {
        compress_block(own_stream_ready_ ? &own_stream_ : nullptr, level_, *raw);
        raw->done = true;
        order_.push_back(std::move(block));
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        order_.push_back(std::move(block));
        waiting_.push_back(raw);
    }
    work_ready_.notify_one();
}

std::unique_ptr<DEFLATE_BLOCK> DEFLATE_POOL::take_oldest() {
    std::unique_lock<std::mutex> hold(lock_);
    if (order_.empty()) return nullptr;
    block_done_.wait(hold, [this] { return order_.front()->done; });
    std::unique_ptr<DEFLATE_BLOCK> block = std::move(order_.front());
    order_.pop_front();
    return block;
}

void DEFLATE_POOL::stop() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        waiting_.clear();
    }
    work_ready_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
    order_.clear();
}

void DEFLATE_POOL::work() {
    z_stream stream;
    bool ready = level_ == 0 || deflate_stream_init(stream, level_) == KIT_OK;
    for (;;) {
        DEFLATE_BLOCK* block;
        {
            std::unique_lock<std::mutex> hold(lock_);
            work_ready_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_) break;
            block = waiting_.front();
            waiting_.pop_front();
        }
        // A worker without a stream fails its blocks rather than stalling
        // them: the archive then fails as on any other shortage.
        if (ready) {
            compress_block(level_ == 0 ? nullptr : &stream, level_, *block);
        } else {
            block->status = KIT_ZIP_NO_MEMORY;
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            block->done = true;
        }
        block_done_.notify_all();
    }
    if (ready && level_ != 0) deflate_stream_end(stream);
}
