// Cuts the data of an archive's members, one after another, into the
// blocks that block_deflate compresses: each block carries the 32 KiB
// before it as its dictionary, and the block that ends a member is marked
// last. Only one input file is open at a time, and only one block is held
// back (to learn whether the file ends with it), so memory does not grow
// with the member sizes.
#ifndef NUBRA_MEMBER_BLOCKS_H
#define NUBRA_MEMBER_BLOCKS_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "block_deflate.h"
#include "zip_kit.h"

// One member to read: its path, and whether it has data at all (a
// directory has none and gives a single empty no_data block).
struct MEMBER_SOURCE {
    std::string path;
    bool has_data = true;
};

class MEMBER_BLOCKS {
public:
    // block_size: bytes per block (at least 1). read: null for read(2).
    MEMBER_BLOCKS(const std::vector<MEMBER_SOURCE>& members, size_t block_size, INPUT_READ_FN read);
    ~MEMBER_BLOCKS();
    MEMBER_BLOCKS(const MEMBER_BLOCKS&) = delete;
    MEMBER_BLOCKS& operator=(const MEMBER_BLOCKS&) = delete;

    // Sets block to the next block in member order. Returns KIT_OK with a
    // block; KIT_OK with a null block once every member is read;
    // KIT_ZIP_CANT_READ_INPUT when a member cannot be opened (no longer a
    // regular file, gone) or a read fails; KIT_ZIP_NO_MEMORY. After a
    // failure nothing more is read.
    int next(std::unique_ptr<DEFLATE_BLOCK>& block);

    // After a failure of next: the index of the member it stopped at, and
    // the errno of the failed open or read (0 for a lack of memory).
    size_t failed_member() const { return member_ < members_.size() ? member_ : members_.size() - 1; }
    int failed_errno() const { return error_; }

private:
    int open_member();
    int read_block(std::unique_ptr<DEFLATE_BLOCK>& block);
    void close_member();

    const std::vector<MEMBER_SOURCE>& members_;
    const size_t block_size_;
    INPUT_READ_FN read_;
    size_t member_ = 0;       // the member being read
    int fd_ = -1;
    bool member_started_ = false;
    std::vector<unsigned char> tail_;           // last bytes of the member so far: the next dictionary
    std::unique_ptr<DEFLATE_BLOCK> held_;       // read, not yet known whether last
    bool failed_ = false;
    int error_ = 0;
};

#endif
