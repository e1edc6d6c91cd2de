/*
 * Turns durations, byte counts and local times into text, splits command lines, and trims,
 * substitutes or folds strings. Times given as seconds since the epoch go through clamp_seconds
 * and then local_time, which leaves a zeroed tm on failure so that the formatters can go on
 * without checking. Edits that shorten a C string in place move its tail left with strcpy_overlap.
 * The state kept between calls is one thread-local buffer in each of time_to_string and
 * precision_time_to_string, whose result lasts until that thread's next call. Several functions
 * write to a caller's buffer without being told its size, so the caller must provide the fixed
 * minimum.
 */
#include "str_util.h"

#include "error_numbers.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <climits>

namespace {

// ASCII white space only: bytes of 128 or more never count.
bool is_ascii_space(unsigned char c) {
    // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
    // return, whatever the locale.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Seconds brought into the range of long long (and time_t), NaN to 0, so
// that truncating them to an integer is defined.
double clamp_seconds(double t) {
    // Just below the largest long long, about 9.22e18, so timediff_format can also negate a
    // clamped value without overflow.
    const double LIMIT = 9e18;
    // NaN has to be caught first: both comparisons below are false for it, and it would be
    // returned unchanged.
    if (std::isnan(t)) return 0;
    if (t > LIMIT) return LIMIT;
    if (t < -LIMIT) return -LIMIT;
    return t;
}

// Appends printf-formatted text to the NUL-terminated text in buf (size
// bytes), cutting it at the end of the buffer.
void append_bounded(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void append_bounded(char* buf, size_t size, const char* format, ...) {
    size_t used = strlen(buf);
    // With no room beyond the terminator the piece is dropped. buf must already hold terminated
    // text, since strlen finds the place to append.
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    vsnprintf(buf + used, size - used, format, args);
    va_end(args);
}

// Local time of a moment given as seconds since the epoch; false when the
// system cannot convert it (then tm is zeroed).
bool local_time(double t, struct tm& tm) {
    time_t x = static_cast<time_t>(clamp_seconds(t));
    if (localtime_r(&x, &tm) == nullptr) {
        // Callers ignore the result and print tm anyway; zeroed fields give them fixed text, such
        // as 19000100000000 from mysql_timestamp.
        memset(&tm, 0, sizeof(tm));
        return false;
    }
    return true;
}

}  // namespace

int ndays_to_string(double days, int smallest_timescale, char* buf) {
    if (days < 0 || buf == nullptr) return ERR_UNEXPECTED_NULL_POINTER;
    // The range of timediff_format, in days; NaN counts as no time.
    days = clamp_seconds(days * 86400) / 86400;
    const double years = days / 365.25;
    const double d = fmod(days, 365.25);
    const double h = fmod(days * 24, 24);
    const double m = fmod(days * 24 * 60, 60);
    const double s = fmod(days * 24 * 60 * 60, 60);
    const int t = smallest_timescale;

    // One bound for the whole text (the caller's 256 bytes), not one per
    // piece: a piece is never cut while the text still has room.
    const size_t size = 256;
    // append_bounded looks for the end of the existing text, so the buffer must start out as an
    // empty string.
    buf[0] = 0;
    if (t == 4) {
        append_bounded(buf, size, "%.3f yr ", years);
    } else if (years > 1 && t <= 3) {
        append_bounded(buf, size, "%.0f yr ", trunc(years));
    }
    if (t == 3) {
        append_bounded(buf, size, "%.2f day%s ", d, d > 1 ? "s" : "");
    } else if (t <= 2 && d > 1) {
        append_bounded(buf, size, "%d days ", static_cast<int>(d));
    }
    if (t == 2) {
        append_bounded(buf, size, "%.2f hr ", h);
    } else if (t <= 1 && h > 1) {
        append_bounded(buf, size, "%d hr ", static_cast<int>(h));
    }
    if (t == 1) {
        append_bounded(buf, size, "%.2f min ", m);
    } else if (t <= 0 && m > 1) {
        append_bounded(buf, size, "%d min ", static_cast<int>(m));
    }
    if (t == 0) {
        append_bounded(buf, size, "%.2f sec ", s);
    } else if (t < 0 && s > 1) {
        append_bounded(buf, size, "%d sec ", static_cast<int>(s));
    }
    return 0;
}

void secs_to_hmsf(double secs, char* buf) {
    // Clamped so the conversion to unsigned is defined for any input.
    if (!(secs > 0)) secs = 0;
    // UINT_MAX is exact as a double, so the largest result is "1193046h28m15s00", well within the
    // 32 bytes.
    if (secs > static_cast<double>(UINT_MAX)) secs = static_cast<double>(UINT_MAX);
    const unsigned n = static_cast<unsigned>(secs);
    // What is left after the whole seconds is truncated, not rounded: 3661.25 gives n = 3661 and
    // 25 hundredths, printed as "1h01m01s25".
    const unsigned hundredths = static_cast<unsigned>((secs - n) * 100);
    snprintf(buf, 32, "%uh%02um%02us%02u", n / 3600, (n % 3600) / 60, n % 60, hundredths);
}

void nbytes_to_string(double nbytes, double total_bytes, char* str, int len) {
    const double xTera = 1024.0 * 1024 * 1024 * 1024;
    const double xGiga = 1024.0 * 1024 * 1024;
    const double xMega = 1024.0 * 1024;
    const double xKilo = 1024.0;
    char buf[256];
    // The total picks the unit for both numbers so that they can be compared: 512 of 2048 reads
    // "0.50/2.00 KB", although 512 alone would be shown in bytes.
    if (total_bytes != 0) {
        if (total_bytes >= xTera) {
            snprintf(buf, sizeof(buf), "%0.2f/%0.2f TB", nbytes / xTera, total_bytes / xTera);
        } else if (total_bytes >= xGiga) {
            snprintf(buf, sizeof(buf), "%0.2f/%0.2f GB", nbytes / xGiga, total_bytes / xGiga);
        } else if (total_bytes >= xMega) {
            snprintf(buf, sizeof(buf), "%0.2f/%0.2f MB", nbytes / xMega, total_bytes / xMega);
        } else if (total_bytes >= xKilo) {
            snprintf(buf, sizeof(buf), "%0.2f/%0.2f KB", nbytes / xKilo, total_bytes / xKilo);
        } else {
            snprintf(buf, sizeof(buf), "%0.0f/%0.0f bytes", nbytes, total_bytes);
        }
    } else {
        if (nbytes >= xTera) {
            snprintf(buf, sizeof(buf), "%0.2f TB", nbytes / xTera);
        } else if (nbytes >= xGiga) {
            snprintf(buf, sizeof(buf), "%0.2f GB", nbytes / xGiga);
        } else if (nbytes >= xMega) {
            snprintf(buf, sizeof(buf), "%0.2f MB", nbytes / xMega);
        } else if (nbytes >= xKilo) {
            snprintf(buf, sizeof(buf), "%0.2f KB", nbytes / xKilo);
        } else {
            snprintf(buf, sizeof(buf), "%0.0f bytes", nbytes);
        }
    }
    // len is tested before the cast, because a negative value would turn into a huge size_t.
    if (str == nullptr || len < 1) return;
    snprintf(str, static_cast<size_t>(len), "%s", buf);
}

// Thread-local so that two threads formatting times never share a buffer;
// callers still see one buffer per thread that the next call overwrites.
const char* time_to_string(double t) {
    static thread_local char buf[100];
    t = clamp_seconds(t);  // NaN: no moment, as 0
    if (t == 0) {
        snprintf(buf, sizeof(buf), "---");
        return buf;
    }
    struct tm tm;
    local_time(t, tm);
    // When strftime returns 0 the buffer contents are unspecified, so the text is made empty.
    if (strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm) == 0) buf[0] = 0;
    return buf;
}

// Thread-local for the same reason as time_to_string.
const char* precision_time_to_string(double t) {
    static thread_local char buf[100];
    t = clamp_seconds(t);
    // Ten-thousandths are truncated: 5.25 gives 2500. Should the product come out as a full 10000,
    // it is carried into t below, because five digits would not fit the ".ffff" form.
    int fraction = static_cast<int>((t - trunc(t)) * 10000);
    if (fraction == 10000) {
        t += 1;
        fraction = 0;
    }
    struct tm tm;
    local_time(t, tm);
    size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    // Written over strftime's terminator at position n, with the size reduced by the same amount.
    snprintf(buf + n, sizeof(buf) - n, ".%04d", fraction);
    return buf;
}

std::string timediff_format(double secs) {
    const long long n = static_cast<long long>(clamp_seconds(secs));
    // The absolute value only selects the layout; the pieces are taken from the signed n. For
    // example, 90061 gives "1 days 01:01:01".
    const long long a = n < 0 ? -n : n;
    char buf[128];
    if (a < 60) {
        snprintf(buf, sizeof(buf), "00:00:%02lld", n % 60);
    } else if (a < 3600) {
        snprintf(buf, sizeof(buf), "00:%02lld:%02lld", (n / 60) % 60, n % 60);
    } else if (a < 86400) {
        snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld", (n / 3600) % 24, (n / 60) % 60,
                 n % 60);
    } else {
        snprintf(buf, sizeof(buf), "%lld days %02lld:%02lld:%02lld", n / 86400,
                 (n / 3600) % 24, (n / 60) % 60, n % 60);
    }
    return buf;
}

void mysql_timestamp(double t, char* buf) {
    struct tm tm;
    local_time(t, tm);
    char text[64];
    snprintf(text, sizeof(text), "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    size_t n = strlen(text);
    // A year above 9999 makes the text longer than 14 characters; the cut keeps it and its
    // terminator within the caller's 15 bytes.
    if (n > 14) n = 14;
    memcpy(buf, text, n);
    buf[n] = 0;
}

// One pass over p, writing a zero over the character that ends each argument, so p must be
// writable and outlive argv. The text run "a b" c gives three arguments: run, a b and c. A closing
// quote returns to BETWEEN, so a character right after it starts a new argument, and an empty pair
// of quotes yields an empty one.
int parse_command_line(char* p, char** argv) {
    enum { BETWEEN, IN_SINGLE, IN_DOUBLE, IN_UNQUOTED } state = BETWEEN;
    int argc = 0;
    for (; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (state) {
        case BETWEEN:
            if (is_ascii_space(c)) break;
            if (c == '\'') {
                argv[argc++] = p + 1;
                state = IN_SINGLE;
            } else if (c == '"') {
                argv[argc++] = p + 1;
                state = IN_DOUBLE;
            } else {
                argv[argc++] = p;
                state = IN_UNQUOTED;
            }
            break;
        case IN_SINGLE:
            if (c == '\'') {
                *p = 0;
                state = BETWEEN;
            }
            break;
        case IN_DOUBLE:
            if (c == '"') {
                *p = 0;
                state = BETWEEN;
            }
            break;
        // Quotes have no meaning inside an unquoted word and stay in it. A word that reaches the
        // end of p is ended by p's own terminator.
        case IN_UNQUOTED:
            if (is_ascii_space(c)) {
                *p = 0;
                state = BETWEEN;
            }
            break;
        }
    }
    argv[argc] = nullptr;
    return argc;
}

void strip_whitespace(char* str) {
    size_t lead = 0;
    while (str[lead] && is_ascii_space(static_cast<unsigned char>(str[lead]))) lead++;
    // The regions overlap, which strcpy does not allow.
    if (lead) strcpy_overlap(str, str + lead);
    size_t n = strlen(str);
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(str[n - 1]))) {
        str[--n] = 0;
    }
}

void strip_whitespace(std::string& str) {
    size_t lead = 0;
    while (lead < str.size() && is_ascii_space(static_cast<unsigned char>(str[lead]))) lead++;
    str.erase(0, lead);
    size_t n = str.size();
    while (n > 0 && is_ascii_space(static_cast<unsigned char>(str[n - 1]))) n--;
    str.erase(n);
}

// With dest before src, each write lands on a byte that has already been read. A dest inside src
// but after its start would overwrite bytes, the terminator included, before they were copied.
void strcpy_overlap(char* dest, const char* src) {
    size_t i = 0;
    do {
        dest[i] = src[i];
    } while (src[i++]);
}

int string_substitute(const char* haystack, char* out, int out_len, const char* needle,
                      const char* target) {
    if (out_len < 1) return ERR_BUFFER_OVERFLOW;
    const size_t needle_len = strlen(needle);
    const long target_len = static_cast<long>(strlen(target));
    long i = 0, j = 0;
    while (haystack[i]) {
        // Checked before every step, as if target were to be inserted, so an ordinary character
        // can also trigger it: with out_len 10 and a four-byte target, copying stops at j = 5 if
        // input remains. In return, either branch below leaves room for the terminator.
        if (j + target_len >= out_len - 1) {
            out[j] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        // An empty needle would match everywhere without advancing.
        if (needle_len && strncmp(haystack + i, needle, needle_len) == 0) {
            memcpy(out + j, target, static_cast<size_t>(target_len));
            i += static_cast<long>(needle_len);
            j += target_len;
        } else {
            out[j++] = haystack[i++];
        }
    }
    out[j] = 0;
    return 0;
}

void strip_translation(char* p) {
    static const char* const kMarkers[] = {"_(\"", "\")"};
    for (const char* marker : kMarkers) {
        const size_t n = strlen(marker);
        char* q = p;
        while ((q = strstr(q, marker)) != nullptr) {
            // q stays where it is, so the search goes on with the text just moved there. The two
            // markers are removed in separate passes and need not be paired.
            strcpy_overlap(q, q + n);
        }
    }
}

// An empty text also gets its line feed: it then ends in one like any other.
char* lf_terminate(char* p) {
    const size_t n = strlen(p);
    if (n > 0 && p[n - 1] == '\n') return p;
    // Two more than the length: the line feed takes the old terminator's place and a new one
    // follows. After success the old pointer must no longer be used, since realloc may have moved
    // the block.
    char* q = static_cast<char*>(realloc(p, n + 2));
    if (q == nullptr) return nullptr;
    q[n] = '\n';
    q[n + 1] = 0;
    return q;
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    // For a path ending in '/', slash + 1 equals the size, which substr accepts and answers with
    // an empty string.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Words are gathered in line, which moves to out once the next word would pass width. With first
// "a: ", indent 3 and width 10, "one two three" fills "a: one two" to exactly 10 bytes, and
// "three" goes to a second line after three blanks. indent must not be negative, as it becomes an
// unsigned count.
std::string fold_words(const std::string& first, int indent, const std::string& text, int width) {
    std::string out, line = first;
    // True while line holds just first or the indent. The next word is then added with no blank
    // and no width check, so first must bring its own separator, and an overlong word cannot cause
    // endless breaks.
    bool line_empty = true;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        at = end + 1;
        // Consecutive blanks produce empty words; skipping them reduces each run to a single
        // separator.
        if (word.empty()) continue;
        if (!line_empty && (int)(line.size() + 1 + word.size()) > width) {
            out += line + "\n";
            line = std::string(indent, ' ');
            line_empty = true;
        }
        line += (line_empty ? "" : " ") + word;
        line_empty = false;
    }
    return out + line + "\n";
}
