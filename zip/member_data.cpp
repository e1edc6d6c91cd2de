/*
 * Finds members in a ZIP archive through an open descriptor and streams their data, decompressed
 * and checked, to a callback. The end record gives a layout, the layout turns a central record's
 * position into a MEMBER_DATA, and that drives the reading. Offsets stored in the archive are
 * shifted by the layout's bytes_before, so an archive with other data in front of it still
 * resolves. Reads use pread, so the descriptor's own file position is neither used nor moved.
 */
#include "member_data.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

const size_t END_RECORD = 22, END_COMMENT_MAX = 65535, LOCATOR = 20, ZIP64_END_RECORD = 56;
const size_t CENTRAL_RECORD = 46, LOCAL_HEADER = 30;
const size_t BLOCK = 65536;
const unsigned long long MAX32 = 0xFFFFFFFFULL;
const unsigned long METHOD_STORED = 0, METHOD_DEFLATED = 8;

// The ZIP64 extended-information field: each value is present only when
// its 32-bit field holds the all-ones marker, in this order.
bool apply_zip64_extra(const unsigned char* extra, size_t size, unsigned long long& uncompressed,
                       unsigned long long& compressed, unsigned long long& local_offset) {
    // Decided before any value is overwritten, because the markers alone tell which values the
    // field holds. With only compressed and local_offset marked, compressed is in the first 8
    // bytes and local_offset in the next 8.
    bool need[3] = {uncompressed == MAX32, compressed == MAX32, local_offset == MAX32};
    unsigned long long* fields[3] = {&uncompressed, &compressed, &local_offset};
    if (!need[0] && !need[1] && !need[2]) return true;
    for (size_t pos = 0; pos + 4 <= size;) {
        unsigned tag = (unsigned)archive_le(extra + pos, 2);
        size_t length = (size_t)archive_le(extra + pos + 2, 2);
        // A length that runs past the extra data means damage; going on would read beyond the
        // buffer.
        if (pos + 4 + length > size) return false;
        if (tag == 0x0001) {
            size_t at = pos + 4;
            for (int i = 0; i < 3; i++) {
                if (!need[i]) continue;
                if (at + 8 > pos + 4 + length) return false;
                *fields[i] = archive_le(extra + at, 8);
                at += 8;
            }
            return true;
        }
        pos += 4 + length;
    }
    // A marker was set but no ZIP64 field supplies the real value, so the member cannot be
    // located.
    return false;
}

}  // namespace

// Little-endian value of up to 8 bytes, built from the highest byte down: 2C 01 gives 1, then 1 *
// 256 + 44 = 300.
unsigned long long archive_le(const unsigned char* p, int bytes) {
    unsigned long long value = 0;
    for (int i = bytes - 1; i >= 0; i--) value = value << 8 | p[i];
    return value;
}

// Reads exactly size bytes or fails: short reads are continued, and reaching the end of the file
// first counts as failure. A size of 0 succeeds without reading.
bool archive_read_at(int fd, unsigned long long offset, void* buffer, size_t size) {
    unsigned char* out = (unsigned char*)buffer;
    while (size > 0) {
        ssize_t got = pread(fd, out, size, (off_t)offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= (size_t)got;
        offset += (unsigned long long)got;
    }
    return true;
}

// On -1 the layout may already be partly overwritten, so its values count only after a return of
// 0.
int read_archive_layout(int fd, ARCHIVE_LAYOUT& layout) {
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_size < (off_t)END_RECORD) return -1;
    unsigned long long size = (unsigned long long)status.st_size;
    // The end record is followed by a comment of at most 65,535 bytes, so it must start within the
    // last 65,557 bytes of the file.
    size_t tail_size = (size_t)(size < END_RECORD + END_COMMENT_MAX ? size : END_RECORD + END_COMMENT_MAX);
    unsigned long long tail_start = size - tail_size;
    std::vector<unsigned char> tail(tail_size);
    if (!archive_read_at(fd, tail_start, tail.data(), tail_size)) return -1;
    // Searches backwards from the last place a record fits. The decrement inside the test lets the
    // unsigned pos reach 0 without wrapping: a 22-byte file starts at 1 and tests position 0.
    for (size_t pos = tail_size - END_RECORD + 1; pos-- > 0;) {
        const unsigned char* end = tail.data() + pos;
        if (memcmp(end, "PK\x05\x06", 4) != 0) continue;
        // The comment length must lead exactly to the end of the file, which passes over signature
        // bytes that merely occur inside a comment.
        if (pos + END_RECORD + archive_le(end + 20, 2) != tail_size) continue;
        unsigned long long end_at = tail_start + pos;
        layout.entries = archive_le(end + 10, 2);
        layout.central_size = archive_le(end + 12, 4);
        layout.central_offset = archive_le(end + 16, 4);
        unsigned long long record_at = end_at;
        unsigned char locator[LOCATOR];
        if (end_at >= LOCATOR && archive_read_at(fd, end_at - LOCATOR, locator, LOCATOR) &&
            memcmp(locator, "PK\x06\x07", 4) == 0) {
            unsigned long long zip64_at = archive_le(locator + 8, 8);
            unsigned char record[ZIP64_END_RECORD];
            if (!archive_read_at(fd, zip64_at, record, sizeof(record)) || memcmp(record, "PK\x06\x06", 4) != 0) {
                return -1;
            }
            // The ZIP64 record's values replace all three from the end record, and the central
            // directory is then measured against this record, which stands before the end record.
            layout.entries = archive_le(record + 32, 8);
            layout.central_size = archive_le(record + 40, 8);
            layout.central_offset = archive_le(record + 48, 8);
            record_at = zip64_at;
        }
        // A sum that wraps around comes out below the offset and is refused. Otherwise the gap
        // between the declared and the real end of the directory is what precedes the archive:
        // offset 1000 and size 200 with the record at 1500 give 300 bytes.
        unsigned long long central_end = layout.central_offset + layout.central_size;
        if (central_end < layout.central_offset || central_end > record_at) return -1;
        layout.bytes_before = (long long)(record_at - central_end);
        return 0;
    }
    return -1;
}

// Calls visit for each central record in order, with its real file position (bytes_before
// included). A false from visit ends the walk with -1, just as a damaged record does.
int walk_central_directory(int fd,
                           const std::function<bool(const unsigned char* record, unsigned long long at)>& visit) {
    ARCHIVE_LAYOUT layout;
    if (read_archive_layout(fd, layout) != 0) return -1;
    unsigned long long at = layout.central_offset + (unsigned long long)layout.bytes_before;
    for (unsigned long long i = 0; i < layout.entries; i++) {
        unsigned char record[CENTRAL_RECORD_SIZE];
        if (!archive_read_at(fd, at, record, sizeof record) || memcmp(record, "PK\x01\x02", 4) != 0) return -1;
        if (!visit(record, at)) return -1;
        // The fixed part is followed by the name, extra field and comment, whose three lengths
        // lead to the next record.
        at += CENTRAL_RECORD_SIZE + archive_le(record + 28, 2) + archive_le(record + 30, 2) + archive_le(record + 32, 2);
    }
    return 0;
}

// Here central_pos is the position as the archive counts it, without bytes_before, which is added
// below; a position handed out by walk_central_directory already includes it.
int locate_member_data(int fd, const ARCHIVE_LAYOUT& layout, unsigned long long central_pos,
                       MEMBER_DATA& data) {
    unsigned char record[CENTRAL_RECORD];
    unsigned long long at = central_pos + (unsigned long long)layout.bytes_before;
    if (!archive_read_at(fd, at, record, sizeof(record)) || memcmp(record, "PK\x01\x02", 4) != 0) return -1;
    data.method = (unsigned long)archive_le(record + 10, 2);
    data.crc = (unsigned long)archive_le(record + 16, 4);
    data.compressed = archive_le(record + 20, 4);
    data.uncompressed = archive_le(record + 24, 4);
    size_t name_size = (size_t)archive_le(record + 28, 2), extra_size = (size_t)archive_le(record + 30, 2);
    unsigned long long local_offset = archive_le(record + 42, 4);
    std::vector<unsigned char> extra(extra_size);
    if (extra_size && !archive_read_at(fd, at + CENTRAL_RECORD + name_size, extra.data(), extra_size)) return -1;
    if (!apply_zip64_extra(extra.data(), extra_size, data.uncompressed, data.compressed, local_offset)) return -1;
    unsigned char local[LOCAL_HEADER];
    unsigned long long local_at = local_offset + (unsigned long long)layout.bytes_before;
    if (!archive_read_at(fd, local_at, local, sizeof(local)) || memcmp(local, "PK\x03\x04", 4) != 0) return -1;
    // The local header's own name and extra lengths are used, since its extra field may differ in
    // size from the central one.
    data.data_start = local_at + LOCAL_HEADER + archive_le(local + 26, 2) + archive_le(local + 28, 2);
    return 0;
}

// Returns 0, -1 for damaged or unreadable data, -2 for a method other than stored or deflated, or
// the sink's own nonzero status, which stops the reading at once.
int read_member_data(int fd, const MEMBER_DATA& data, const std::function<int(const char*, size_t)>& sink) {
    if (data.method != METHOD_STORED && data.method != METHOD_DEFLATED) return -2;
    if (data.method == METHOD_STORED && data.compressed != data.uncompressed) return -1;
    std::vector<unsigned char> in(BLOCK), out(BLOCK);
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    bool inflating = data.method == METHOD_DEFLATED;
    // Negative window bits select raw deflate, as ZIP members carry no zlib header or trailer.
    if (inflating && inflateInit2(&stream, -MAX_WBITS) != Z_OK) return -1;
    unsigned long crc = crc32(0L, Z_NULL, 0);
    unsigned long long offset = data.data_start, left = data.compressed, produced = 0;
    int status = 0;
    bool stream_end = !inflating;
    // Output beyond the declared size is refused before it reaches the
    // sink: a member that inflates far past what it claims (a compression
    // bomb) never gets more onto the disk than its headers announced.
    auto take = [&](const unsigned char* bytes, size_t count) {
        // Since produced never passes the declared size, the subtraction cannot wrap. With 100
        // bytes declared and 90 delivered, a further 20 are refused whole and the sink keeps its
        // 90.
        if (count > data.uncompressed - produced) return -1;
        crc = crc32(crc, bytes, (uInt)count);
        produced += count;
        return sink((const char*)bytes, count);
    };
    while (status == 0 && left > 0) {
        size_t chunk = left < BLOCK ? (size_t)left : BLOCK;
        if (!archive_read_at(fd, offset, in.data(), chunk)) {
            status = -1;
            break;
        }
        offset += chunk;
        left -= chunk;
        if (!inflating) {
            status = take(in.data(), chunk);
            continue;
        }
        stream.next_in = in.data();
        stream.avail_in = (uInt)chunk;
        // One input block can inflate to many output buffers, so it is drained before the next
        // read overwrites it.
        while (status == 0 && !stream_end && stream.avail_in > 0) {
            stream.next_out = out.data();
            stream.avail_out = (uInt)out.size();
            int rc = inflate(&stream, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) {
                status = -1;
                break;
            }
            size_t made = out.size() - stream.avail_out;
            if (made) status = take(out.data(), made);
            if (rc == Z_STREAM_END) stream_end = true;
        }
        if (stream_end) break;
    }
    if (inflating) {
        // The last input block may end the stream with output still pending.
        while (status == 0 && !stream_end) {
            stream.next_out = out.data();
            stream.avail_out = (uInt)out.size();
            int rc = inflate(&stream, Z_NO_FLUSH);
            size_t made = out.size() - stream.avail_out;
            // No input is left here, so a call that yields no output and no stream end means
            // truncated data; without this test the loop could spin forever.
            if ((rc != Z_OK && rc != Z_STREAM_END) || (rc == Z_OK && made == 0)) {
                status = -1;
                break;
            }
            if (made) status = take(out.data(), made);
            if (rc == Z_STREAM_END) stream_end = true;
        }
        // Failures in the loops set status and break instead of returning, so that the inflate
        // state is released here.
        inflateEnd(&stream);
    }
    // Size and CRC can be judged only at the end, when the sink already has the bytes: on a
    // nonzero return the caller must discard what it received.
    if (status == 0 && (produced != data.uncompressed || crc != data.crc)) status = -1;
    return status;
}
