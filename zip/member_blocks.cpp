#include "member_blocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "filesys.h"
#include "zip_kit.h"

MEMBER_BLOCKS::MEMBER_BLOCKS(const std::vector<MEMBER_SOURCE>& members, size_t block_size,
                             INPUT_READ_FN read)
    : members_(members), block_size_(block_size ? block_size : 1), read_(read ? read : ::read) {}

MEMBER_BLOCKS::~MEMBER_BLOCKS() { close_member(); }

void MEMBER_BLOCKS::close_member() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

int MEMBER_BLOCKS::open_member() {
    // The input was a regular file when listed; a FIFO put in its place
    // since must not stop the archive.
    fd_ = nubra_open_regular(members_[member_].path.c_str(), O_RDONLY);
    if (fd_ < 0) {
        error_ = errno;
        return KIT_ZIP_CANT_READ_INPUT;
    }
    tail_.clear();
    return KIT_OK;
}

// Reads up to block_size_ bytes (fewer only at the end of the file) into a
// new block primed with tail_.
int MEMBER_BLOCKS::read_block(std::unique_ptr<DEFLATE_BLOCK>& block) {
    block.reset(new DEFLATE_BLOCK);
    block->member = member_;
    block->dictionary = tail_.size();
    block->input.resize(tail_.size() + block_size_);
    std::copy(tail_.begin(), tail_.end(), block->input.begin());
    size_t filled = 0;
    while (filled < block_size_) {
        ssize_t got = read_(fd_, block->input.data() + block->dictionary + filled, block_size_ - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error_ = errno;
            return KIT_ZIP_CANT_READ_INPUT;
        }
        if (got == 0) break;
        filled += (size_t)got;
    }
    block->input.resize(block->dictionary + filled);
    // The next block's dictionary: the last 32 KiB of the data so far.
    size_t keep = block->input.size() < DEFLATE_DICTIONARY_SIZE ? block->input.size() : DEFLATE_DICTIONARY_SIZE;
    tail_.assign(block->input.end() - (long)keep, block->input.end());
    return KIT_OK;
}

int MEMBER_BLOCKS::next(std::unique_ptr<DEFLATE_BLOCK>& block) {
    block.reset();
    if (failed_) return KIT_ZIP_CANT_READ_INPUT;
    try {
        while (member_ < members_.size()) {
            if (!members_[member_].has_data) {
                block.reset(new DEFLATE_BLOCK);
                block->member = member_++;
                block->first = block->last = block->no_data = true;
                return KIT_OK;
            }
            int status = KIT_OK;
            if (!member_started_) {
                status = open_member();
                if (status == KIT_OK) status = read_block(held_);
                if (status != KIT_OK) {
                    failed_ = true;
                    close_member();
                    return status;
                }
                held_->first = true;
                member_started_ = true;
            }
            // The held block is the last when nothing follows it: a short
            // block (end of file reached), or an empty read after it.
            std::unique_ptr<DEFLATE_BLOCK> following;
            if (held_->size() == block_size_) status = read_block(following);
            if (status != KIT_OK) {
                failed_ = true;
                close_member();
                return status;
            }
            if (following && following->size() > 0) {
                block = std::move(held_);
                held_ = std::move(following);
                return KIT_OK;
            }
            held_->last = true;
            block = std::move(held_);
            close_member();
            member_started_ = false;
            member_++;
            return KIT_OK;
        }
    } catch (const std::bad_alloc&) {
        failed_ = true;
        close_member();
        return KIT_ZIP_NO_MEMORY;
    }
    return KIT_OK;
}
