// One block of a member's data, compressed on its own so that blocks can be
// compressed on several threads and still form one deflate stream: every
// block but the first is primed with the 32 KiB of data before it as its
// dictionary, every block but the last ends on a byte boundary (a sync
// flush), and only the last one ends the stream. The block layout depends
// on the block size alone, so the stream's bytes do not depend on how many
// threads made them.
#ifndef NUBRA_BLOCK_DEFLATE_H
#define NUBRA_BLOCK_DEFLATE_H

#include <zlib.h>

#include <cstddef>
#include <vector>

// The window of deflate: what a block may refer back to.
const size_t DEFLATE_DICTIONARY_SIZE = 32 * 1024;

struct DEFLATE_BLOCK {
    size_t member = 0;        // index of the member the block belongs to
    bool first = false;       // first block of its member
    bool last = false;        // last block of its member: ends the stream
    bool no_data = false;     // a member without data (a directory): nothing to compress
    // The dictionary (up to DEFLATE_DICTIONARY_SIZE bytes before the block)
    // followed by the block's own bytes.
    std::vector<unsigned char> input;
    size_t dictionary = 0;    // bytes of input that are dictionary
    std::vector<unsigned char> output;  // compressed (or, at level 0, stored) bytes
    unsigned long crc = 0;    // CRC-32 of the block's own bytes
    size_t data_size = 0;     // the block's own bytes (input is released once compressed)
    int status = 0;           // 0, or a KIT_ZIP_* status of the compression
    bool done = false;        // output, crc and status are final (set under the pool's lock)

    size_t size() const { return input.size() - dictionary; }
};

// A reusable raw-deflate stream at level (1..9). 0 or a KIT_ZIP_* status;
// on failure the stream needs no deflate_stream_end.
int deflate_stream_init(z_stream& stream, int level);
void deflate_stream_end(z_stream& stream);

// Fills block.output, block.crc and block.data_size from block.input,
// then releases block.input. level 0 stores the
// bytes as they are (stream unused); otherwise stream (from
// deflate_stream_init at that level) is reset and compresses them.
// Sets block.status: 0, KIT_ZIP_NO_MEMORY, or KIT_ZIP_WRITE_FAILED when
// zlib refuses. Never throws.
void compress_block(z_stream* stream, int level, DEFLATE_BLOCK& block);

#endif
