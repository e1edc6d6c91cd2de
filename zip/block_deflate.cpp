#include "block_deflate.h"

#include <cstring>
#include <new>

#include "zip_kit.h"

// zlib's default memory level, as a single-stream deflate uses.
static const int MEMORY_LEVEL = 8;

int deflate_stream_init(z_stream& stream, int level) {
    memset(&stream, 0, sizeof stream);
    int rc = deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY);
    if (rc == Z_OK) return KIT_OK;
    return rc == Z_MEM_ERROR ? KIT_ZIP_NO_MEMORY : KIT_ZIP_WRITE_FAILED;
}

void deflate_stream_end(z_stream& stream) { deflateEnd(&stream); }

namespace {

int deflate_into(z_stream& stream, DEFLATE_BLOCK& block) {
    if (deflateReset(&stream) != Z_OK) return KIT_ZIP_WRITE_FAILED;
    if (block.dictionary &&
        deflateSetDictionary(&stream, block.input.data(), (uInt)block.dictionary) != Z_OK) {
        return KIT_ZIP_WRITE_FAILED;
    }
    size_t size = block.size();
    // The bound holds for the whole block in one call; the sync flush adds
    // its empty stored block (5 bytes) on top.
    block.output.resize(deflateBound(&stream, (uLong)size) + 16);
    stream.next_in = block.input.data() + block.dictionary;
    stream.avail_in = (uInt)size;
    size_t made = 0;
    int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        stream.next_out = block.output.data() + made;
        stream.avail_out = (uInt)(block.output.size() - made);
        int rc = deflate(&stream, flush);
        made = block.output.size() - stream.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return KIT_ZIP_WRITE_FAILED;
        if (rc == Z_BUF_ERROR && stream.avail_out > 0 && block.last) return KIT_ZIP_WRITE_FAILED;
        // Done with a sync flush once all input is taken and room is left
        // over (a full buffer may hide more pending output).
        if (!block.last && stream.avail_in == 0 && stream.avail_out > 0) break;
        if (stream.avail_out == 0) block.output.resize(block.output.size() * 2);
    }
    block.output.resize(made);
    return KIT_OK;
}

}  // namespace

void compress_block(z_stream* stream, int level, DEFLATE_BLOCK& block) {
    try {
        block.data_size = block.size();
        block.crc = crc32(crc32(0L, Z_NULL, 0), block.input.data() + block.dictionary, (uInt)block.size());
        if (block.no_data) {
            block.status = KIT_OK;
        } else if (level == 0) {
            block.output.assign(block.input.begin() + (long)block.dictionary, block.input.end());
            block.status = KIT_OK;
        } else {
            block.status = stream ? deflate_into(*stream, block) : KIT_ZIP_WRITE_FAILED;
        }
    } catch (const std::bad_alloc&) {
        block.status = KIT_ZIP_NO_MEMORY;
    }
    // The dictionary and data are no longer needed: the memory goes back
    // while the block waits for its turn to be written.
    std::vector<unsigned char>().swap(block.input);
    block.dictionary = 0;
}
