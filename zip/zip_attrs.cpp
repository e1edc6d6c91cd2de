/*
 * Converts file times and modes to their ZIP header forms and back, without shared state. Times
 * have two forms: the packed DOS value, in local time with two-second steps, and the extra field,
 * in whole UTC seconds. Modes go through stored_unix_mode when read, so the symlink test and the
 * permission bits agree on when the upper attribute bits count as a Unix mode.
 */
#include "zip_attrs.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstring>

static const unsigned short TIMESTAMP_TAG = 0x5455;
static const unsigned long DOS_DIRECTORY = 0x10;
static const unsigned long DOS_READ_ONLY = 0x01;
static const unsigned UNIX_HOST = 3;
static const unsigned DARWIN_HOST = 19;

unsigned long unix_to_dos_time(time_t t) {
    struct tm local;
    // A time that localtime_r cannot convert also ends up at the 1980 date.
    if (!localtime_r(&t, &local) || local.tm_year < 80) {
        return (1UL << 5 | 1UL) << 16;  // 1980-01-01 00:00:00
    }
    // tm_year counts from 1900, so 207 is 2107, the last year that fits the seven bits counted
    // from 1980. The seconds field 29 stands for 58.
    if (local.tm_year > 207) {
        return ((127UL << 9 | 12UL << 5 | 31UL) << 16) | (23UL << 11 | 59UL << 5 | 29UL);
    }
    // 2024-03-05 14:30:10 gives date 0x5865 (44, 3, 5) and time 0x73C5 (14, 30, 5), packed as
    // 0x586573C5; 14:30:11 gives the same value.
    unsigned long date = (unsigned long)(local.tm_year - 80) << 9 |
                         (unsigned long)(local.tm_mon + 1) << 5 | (unsigned long)local.tm_mday;
    unsigned long time_of_day = (unsigned long)local.tm_hour << 11 |
                                (unsigned long)local.tm_min << 5 | (unsigned long)(local.tm_sec / 2);
    return date << 16 | time_of_day;
}

// Fields are not range-checked; mktime normalises them. A zero value has month 0 and day 0 and
// comes out as 30 November 1979.
time_t dos_to_unix_time(unsigned long dos) {
    struct tm local;
    memset(&local, 0, sizeof(local));
    unsigned long date = dos >> 16, time_of_day = dos & 0xFFFF;
    local.tm_year = (int)((date >> 9) & 0x7F) + 80;
    local.tm_mon = (int)((date >> 5) & 0x0F) - 1;
    local.tm_mday = (int)(date & 0x1F);
    local.tm_hour = (int)((time_of_day >> 11) & 0x1F);
    local.tm_min = (int)((time_of_day >> 5) & 0x3F);
    local.tm_sec = (int)(time_of_day & 0x1F) * 2;
    local.tm_isdst = -1;  // let the zone's rules decide, as the local clock did
    return mktime(&local);
}

std::string make_timestamp_extra(time_t mtime) {
    int64_t seconds = (int64_t)mtime;
    // Clamped before narrowing, since a time past January 2038 would otherwise wrap to a negative
    // one.
    if (seconds > INT32_MAX) seconds = INT32_MAX;
    if (seconds < INT32_MIN) seconds = INT32_MIN;
    uint32_t stored = (uint32_t)(int32_t)seconds;
    unsigned char field[TIMESTAMP_EXTRA_SIZE] = {
        (unsigned char)(TIMESTAMP_TAG & 0xFF), (unsigned char)(TIMESTAMP_TAG >> 8),
        5, 0,  // data size
        1,     // flags: modification time present
        (unsigned char)(stored & 0xFF), (unsigned char)(stored >> 8 & 0xFF),
        (unsigned char)(stored >> 16 & 0xFF), (unsigned char)(stored >> 24)};
    return std::string((const char*)field, sizeof(field));
}

bool parse_timestamp_extra(const unsigned char* extra, size_t size, time_t& mtime) {
    size_t pos = 0;
    while (pos + 4 <= size) {
        unsigned tag = extra[pos] | extra[pos + 1] << 8;
        size_t length = extra[pos + 2] | extra[pos + 3] << 8;
        const unsigned char* data = extra + pos + 4;
        // Checked before data is touched; together with length >= 5 below it keeps data[0] to
        // data[4] inside the block. A 9-byte block with length 5 just fits (4 + 5), while one cut
        // to 8 bytes is refused. mtime stays untouched on every false return.
        if (pos + 4 + length > size) return false;
        if (tag == TIMESTAMP_TAG && length >= 5 && (data[0] & 1)) {
            uint32_t stored = (uint32_t)data[1] | (uint32_t)data[2] << 8 |
                              (uint32_t)data[3] << 16 | (uint32_t)data[4] << 24;
            // Going through int32_t restores the sign, so FF FF FF FF reads as -1, one second
            // before 1970.
            mtime = (time_t)(int32_t)stored;
            return true;
        }
        pos += 4 + length;
    }
    return false;
}

// A regular file with mode 0644 gives 0x81A40000, a directory with 0755 gives 0x41ED0010. Only the
// owner's write bit decides the read-only flag.
unsigned long external_attributes(mode_t mode) {
    unsigned long attributes = (unsigned long)(mode & 0xFFFF) << 16;
    if (S_ISDIR(mode)) attributes |= DOS_DIRECTORY;
    if (!(mode & S_IWUSR)) attributes |= DOS_READ_ONLY;
    return attributes;
}

bool member_made_on_unix(unsigned long version_made_by) {
    unsigned long host = (version_made_by >> 8) & 0xFF;
    return host == UNIX_HOST || host == DARWIN_HOST;
}

// Zero means "no Unix mode": it fails the symlink test and sends member_mode to its DOS rules.
static mode_t stored_unix_mode(unsigned long version_made_by, unsigned long external_fa) {
    if (!member_made_on_unix(version_made_by)) return 0;
    return (mode_t)(external_fa >> 16);
}

bool member_is_symlink(unsigned long version_made_by, unsigned long external_fa) {
    return S_ISLNK(stored_unix_mode(version_made_by, external_fa));
}

mode_t member_mode(unsigned long version_made_by, unsigned long external_fa, bool is_dir,
                   mode_t creation_mask) {
    mode_t stored = stored_unix_mode(version_made_by, external_fa);
    // Tests the whole mode with its file type, so a regular file stored with no permissions
    // (0100000) keeps 0 and does not get the defaults.
    if (stored != 0) return stored & 0777;
    // With mask 022 a file gets 0644 and a directory 0755; a read-only file drops to 0444.
    // Directories ignore the flag, as one without write bits could not take its members.
    mode_t mode = (is_dir ? 0777 : 0666) & ~creation_mask;
    if (!is_dir && (external_fa & DOS_READ_ONLY)) mode &= ~(mode_t)0222;
    return mode;
}
