/*
 * Finds, escapes, copies and edits XML by searching for literal tag text, without the tokenizer of
 * XML_PARSER. Some functions work on a string in memory; the others read a FILE or MIOFILE whose
 * start tag the caller has already consumed, mostly line by line until a line contains the end
 * tag. No state is kept between calls, but a stream's position moves on, so the order of calls on
 * one stream matters. Text returned through a char** is allocated with malloc and belongs to the
 * caller.
 */
#include "xml_text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "str_util.h"
#include "xml_parser.h"

namespace {

// Line buffer of the line-oriented readers whose line length is fixed at 255.
const int LINE_BUF = 256;
// Line buffer of the copy_element_contents forms, which name no line length:
// long enough for any line of the system's XML files.
const int COPY_LINE_BUF = 4096;
// dup_element_contents starts with this much and doubles.
const size_t DUP_CONTENTS_INITIAL = 4000000;

}  // namespace

// Takes the text between the tag's ">" and the next "<", whichever tag that begins. With the start
// tag <n>, the text "<n> 5 &lt; 6 </n>" gives "5 < 6". On false, out is not written.
bool parse_str(const char* text, const char* start_tag, char* out, int len) {
    if (!text || !start_tag || !out || len < 1) return false;
    const char* p = strstr(text, start_tag);
    if (!p) return false;
    // A start tag without its ">" holds no value.
    p = strchr(p, '>');
    if (!p) return false;
    p++;
    const char* q = strchr(p, '<');
    if (!q) return false;
    size_t n = (size_t)(q - p);
    // The cut applies to the raw text, before stripping and decoding: with len = 4, the value
    // 12345 becomes "123".
    if (n > (size_t)len - 1) n = (size_t)len - 1;
    memcpy(out, p, n);
    out[n] = 0;
    strip_whitespace(out);
    xml_unescape(out);
    return true;
}

// The fixed buffer limits the raw value to 1023 bytes; longer ones are cut, not refused.
bool parse_str(const char* text, const char* start_tag, std::string& out) {
    char buf[1024];
    if (!parse_str(text, start_tag, buf, (int)sizeof(buf))) return false;
    out = buf;
    return true;
}

bool parse_bool(const char* text, const char* name, bool& b) {
    if (!text || !name) return false;
    if (!strstr(text, name)) return false;
    std::string self1 = std::string("<") + name + "/>";
    std::string self2 = std::string("<") + name + " />";
    // An empty element counts as true, in either spelling, and is looked for before a start tag
    // with a value.
    if (strstr(text, self1.c_str()) || strstr(text, self2.c_str())) {
        b = true;
        return true;
    }
    std::string start = std::string("<") + name + ">";
    const char* p = strstr(text, start.c_str());
    if (!p) return false;
    errno = 0;
    // In "<b>1</b>" the conversion stops at the "<", so the rest of the text does not matter. A
    // number out of range for long is refused and b keeps its value.
    long val = strtol(p + start.size(), nullptr, 0);
    if (errno) return false;
    b = (val != 0);
    return true;
}

void parse_attr(const char* text, const char* attr, char* out, int len) {
    if (!out || len < 1) return;
    // Emptied first, so that a missing attribute gives "" and not what was there before.
    out[0] = 0;
    if (!text || !attr) return;
    const char* p = strstr(text, attr);
    if (!p) return;
    // The value starts behind the first double quote after the name, so attr may be passed with or
    // without its "=". In id="7" name="x", asking for name gives x. Entities are not decoded.
    const char* q1 = strchr(p + strlen(attr), '"');
    if (!q1) return;
    q1++;
    const char* q2 = strchr(q1, '"');
    if (!q2) return;
    size_t n = (size_t)(q2 - q1);
    if (n > (size_t)len - 1) n = (size_t)len - 1;
    memcpy(out, q1, n);
    out[n] = 0;
}

// Shared by the two escapers: bytes written stop once more than len-8 are
// out, and the longest piece ("&#255;") is 6 bytes, so len is never passed.
static void escape_bytes(const char* in, char* out, int len, bool xml) {
    if (!out || len < 1) return;
    out[0] = 0;
    if (!in) return;
    int n = 0;
    for (const unsigned char* p = (const unsigned char*)in; *p; p++) {
        // Tested before each input byte, so output ends between two escapes and not inside one.
        // With len = 16 the last piece may start at 8 and reach 14, leaving room for the
        // terminator; with len below 8 the result is empty.
        if (n > len - 8) break;
        // As unsigned char, bytes from 128 up compare as 128 to 255; a signed char would make them
        // negative and miss the test below.
        unsigned char c = *p;
        if (xml && c == '&') {
            memcpy(out + n, "&amp;", 5);
            n += 5;
        } else if (xml && c == '<') {
            memcpy(out + n, "&lt;", 4);
            // Must come before the branch for control bytes, which would otherwise drop tab,
            // newline and carriage return.
            n += 4;
        } else if (c >= 128 || (xml && (c == '\t' || c == '\n' || c == '\r'))) {
            n += snprintf(out + n, (size_t)(len - n), "&#%d;", (int)c);
        } else if (xml && c < 32) {
            // other control bytes are not allowed in XML text
        } else {
            out[n++] = (char)c;
        }
    }
    out[n] = 0;
}

void xml_escape(const char* in, char* out, int len) { escape_bytes(in, out, len, true); }

// Leaves "&" and "<" alone, so text that is already markup keeps its tags and entities.
void non_ascii_escape(const char* in, char* out, int len) { escape_bytes(in, out, len, false); }

// p must be null or come from malloc. s must not point into p, because realloc may move that block
// before s is copied. On failure the old text is freed and p is null, so the caller has nothing
// left to release.
int strcatdup(char*& p, const char* s) {
    size_t old_len = p ? strlen(p) : 0;
    size_t add = s ? strlen(s) : 0;
    char* q = (char*)realloc(p, old_len + add + 1);
    if (!q) {
        free(p);
        p = nullptr;
        return ERR_MALLOC_FAILED;
    }
    if (add) memcpy(q + old_len, s, add);
    q[old_len + add] = 0;
    p = q;
    return 0;
}

// Rebuilds the start tag without attributes and replaces the closing line by the bare end tag. For
// a, the lines "  x" and " </a>" give "<a>", "  x" and "</a>", each with a newline. out is set
// only on success.
int dup_element(FILE* f, const char* name, char** out) {
    if (!f || !name || !out) return ERR_UNEXPECTED_NULL_POINTER;
    std::string start = std::string("<") + name + ">\n";
    std::string end_tag = std::string("</") + name + ">";
    char* text = strdup(start.c_str());
    if (!text) return ERR_MALLOC_FAILED;
    // Whole lines, however long: a piece of fixed size could cut the end
    // tag in two and so miss it, and would cut the element's lines.
    char* line = nullptr;
    size_t cap = 0;
    int retval = ERR_UNEXPECTED_XML_TAG;
    while (getline(&line, &cap, f) >= 0) {
        if (strstr(line, end_tag.c_str())) {
            std::string end_line = end_tag + "\n";
            retval = strcatdup(text, end_line.c_str()) ? ERR_MALLOC_FAILED : 0;
            break;
        }
        if (strcatdup(text, line)) {
            retval = ERR_MALLOC_FAILED;
            break;
        }
    }
    // getline may have allocated the line even when it failed, so it is released on every way out
    // of the loop.
    free(line);
    if (retval == 0) {
        *out = text;
    } else {
        free(text);  // null already when growing it failed
    }
    return retval;
}

int dup_element_contents(FILE* f, const char* end_tag, char** out) {
    if (!f || !end_tag || !out) return ERR_UNEXPECTED_NULL_POINTER;
    size_t cap = DUP_CONTENTS_INITIAL;
    char* buf = (char*)malloc(cap);
    if (!buf) return ERR_UNEXPECTED_XML_TAG;
    size_t used = 0;
    buf[0] = 0;
    char line[LINE_BUF];
    while (fgets(line, (int)sizeof(line), f)) {
        if (strstr(line, end_tag)) {
            // The result is copied to a block of exact size, so that the caller does not hold on
            // to the large working buffer.
            char* copy = (char*)malloc(used + 1);
            if (!copy) break;
            memcpy(copy, buf, used + 1);
            free(buf);
            *out = copy;
            return 0;
        }
        size_t n = strlen(line);
        // The extra byte is for the terminator. The first growth goes from 4,000,000 to 8,000,000
        // bytes.
        while (used + n + 1 > cap) {
            // Kept in a second pointer because a failed realloc leaves buf allocated, and it still
            // has to be freed.
            char* bigger = (char*)realloc(buf, cap * 2);
            if (!bigger) {
                free(buf);
                return ERR_UNEXPECTED_XML_TAG;
            }
            buf = bigger;
            cap *= 2;
        }
        memcpy(buf + used, line, n + 1);
        used += n;
    }
    free(buf);
    return ERR_UNEXPECTED_XML_TAG;
}

int copy_element_contents(FILE* f, const char* end_tag, char* out, int len) {
    if (!f || !end_tag || !out || len < 1) return ERR_UNEXPECTED_NULL_POINTER;
    out[0] = 0;
    int retval = 0;
    size_t used = 0;
    char line[COPY_LINE_BUF];
    while (fgets(line, (int)sizeof(line), f)) {
        if (strstr(line, end_tag)) return retval;
        size_t n = strlen(line);
        if (n <= (size_t)len - 1 - used) {
            memcpy(out + used, line, n + 1);
            used += n;
        } else {
            // A line that does not fit is left out, but reading goes on, so the stream ends up
            // behind the element even when the error is returned. Later, shorter lines may still
            // be added.
            retval = ERR_UNEXPECTED_XML_TAG;
        }
    }
    return ERR_UNEXPECTED_XML_TAG;
}

int copy_element_contents(FILE* f, const char* end_tag, std::string& out) {
    if (!f || !end_tag) return ERR_UNEXPECTED_NULL_POINTER;
    out.clear();
    size_t n = strlen(end_tag);
    int c;
    while ((c = fgetc(f)) != EOF) {
        // Unlike the line-based forms, this keeps text that stands before the end tag on the same
        // line. On failure out holds everything read.
        out += (char)c;
        // Checked right after each byte, so nothing after the end tag is
        // consumed and an end tag at the very end of the file is found.
        if (n && out.size() >= n && out.compare(out.size() - n, n, end_tag) == 0) {
            out.erase(out.size() - n);
            return 0;
        }
    }
    return ERR_UNEXPECTED_XML_TAG;
}

int copy_element_contents(MIOFILE& in, const char* end_tag, char* out, int len) {
    if (!end_tag || !out || len < 1) return ERR_UNEXPECTED_NULL_POINTER;
    out[0] = 0;
    size_t used = 0;
    char line[COPY_LINE_BUF];
    while (in.fgets(line, (int)sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        size_t n = strlen(line);
        // A single line must be shorter than len - 1 bytes, and the total may reach len - 1.
        // Unlike the FILE form this stops at once, leaving the source in the middle of the
        // element.
        if (n >= (size_t)len - 1 || n > (size_t)len - 1 - used) return ERR_UNEXPECTED_XML_TAG;
        memcpy(out + used, line, n + 1);
        used += n;
    }
    return ERR_UNEXPECTED_XML_TAG;
}

int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out) {
    if (!end_tag) return ERR_UNEXPECTED_NULL_POINTER;
    out.clear();
    char line[COPY_LINE_BUF];
    // For a source in memory, fgets returns only lines that have a newline, so the line with the
    // end tag needs one too.
    while (in.fgets(line, (int)sizeof(line))) {
        if (strstr(line, end_tag)) return 0;
        out += line;
    }
    fprintf(stderr, "copy_element_contents(): no end tag\n");
    return ERR_UNEXPECTED_XML_TAG;
}

int skip_unrecognized(char* line, MIOFILE& in) {
    if (!line) return ERR_UNEXPECTED_NULL_POINTER;
    char* p = strchr(line, '<');
    if (!p) return ERR_UNEXPECTED_XML_TAG;
    if (strchr(p + 1, '<')) return 0;  // the element closes on this line
    char* q = strchr(p + 1, '>');
    if (!q) return ERR_UNEXPECTED_XML_TAG;
    // q is at least one byte behind p, so q[-1] is at worst the "<" itself.
    if (q[-1] == '/') return 0;
    std::string end_tag = "</" + std::string(p + 1, (size_t)(q - p - 1)) + ">";
    char buf[LINE_BUF];
    // The line with the end tag is consumed whole. When none is found, the input has been read to
    // its end.
    while (in.fgets(buf, (int)sizeof(buf))) {
        if (strstr(buf, end_tag.c_str())) return 0;
    }
    return ERR_UNEXPECTED_XML_TAG;
}

int copy_stream(FILE* in, FILE* out) {
    if (!in || !out) return ERR_UNEXPECTED_NULL_POINTER;
    char buf[1024];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), in);
        if (n && fwrite(buf, 1, n, out) != n) return ERR_FWRITE_FAILED;
        // fread returns less than asked only at the end or on an error. Its bytes are written
        // before this test, so the last partial block is not lost. Neither stream is flushed or
        // closed here.
        if (n < sizeof(buf)) break;
    }
    // A read error must not pass as a complete copy.
    if (ferror(in)) return ERR_FREAD_FAILED;
    return 0;
}

// Replaces the n bytes at pos of text (a buffer of text_size bytes) by
// replacement, keeping everything after them; false, text unchanged, when
// the result would not fit.
static bool splice(char* text, int text_size, char* pos, size_t n, const char* replacement) {
    size_t total = strlen(text);
    size_t rlen = strlen(replacement);
    // Replacing the 2 bytes "xy" in "<a>xy</a>" by "1234" gives 9 - 2 + 4 = 11, so text_size must
    // be at least 12.
    size_t result = total - n + rlen;
    if (text_size < 1 || result > (size_t)text_size - 1) return false;
    char* tail = pos + n;
    // The tail has to move before the replacement is copied, or a longer replacement would
    // overwrite it. memmove is needed because the ranges may overlap, and the extra byte carries
    // the terminator along. replacement must not point into text.
    memmove(pos + rlen, tail, strlen(tail) + 1);
    memcpy(pos, replacement, rlen);
    return true;
}

// Keeps both tags and changes only what lies between the first start tag and the first end tag
// behind it.
int replace_element_contents(char* text, const char* start_tag, const char* end_tag,
                             const char* replacement, int text_size) {
    if (!text || !start_tag || !end_tag || !replacement) return ERR_UNEXPECTED_NULL_POINTER;
    char* p = strstr(text, start_tag);
    if (!p) return ERR_NOT_FOUND;
    p += strlen(start_tag);
    char* q = strstr(p, end_tag);
    if (!q) return ERR_NOT_FOUND;
    if (!splice(text, text_size, p, (size_t)(q - p), replacement)) return ERR_BUFFER_OVERFLOW;
    return 0;
}

// Removes the tags as well: "a<b>1</b>c" becomes "ac". The text can only shrink, so no buffer size
// is needed.
bool remove_element(char* text, const char* start_tag, const char* end_tag) {
    if (!text || !start_tag || !end_tag) return false;
    char* p = strstr(text, start_tag);
    if (!p) return false;
    char* q = strstr(p + strlen(start_tag), end_tag);
    if (!q) return false;
    q += strlen(end_tag);
    memmove(p, q, strlen(q) + 1);
    return true;
}

// Changes the first occurrence only. False means either that old is absent or that the result
// would not fit; text is the same as before in both cases.
bool str_replace(char* text, const char* old, const char* replacement, int text_size) {
    if (!text || !old || !replacement) return false;
    char* p = strstr(text, old);
    if (!p) return false;
    return splice(text, text_size, p, strlen(old), replacement);
}

// Appends n bytes of s to out (holding used bytes, capacity len), cut to fit.
static void append_cut(char* out, size_t& used, int len, const char* s, size_t n) {
    // used must not exceed len - 1 on entry, or the subtraction would wrap; the cut keeps this
    // true for the next call.
    size_t room = (size_t)len - 1 - used;
    if (n > room) n = room;
    memcpy(out + used, s, n);
    used += n;
    out[used] = 0;
}

// A section for the named venue is returned alone; without one, the text outside all venue
// sections is joined. From x<venue name="home">y</venue>z, "home" gives "y" and "work" gives "xz".
void extract_venue(const char* in, const char* venue, char* out, int len) {
    if (!out || len < 1) return;
    out[0] = 0;
    if (!in || !venue) return;
    size_t used = 0;
    std::string tag = std::string("<venue name=\"") + venue + "\">";
    const char* p = strstr(in, tag.c_str());
    if (p) {
        p += tag.size();
        const char* q = strstr(p, "</venue");
        append_cut(out, used, len, p, q ? (size_t)(q - p) : strlen(p));
        return;
    }
    const char* q = in;
    for (;;) {
        const char* v = strstr(q, "<venue");
        if (!v) {
            append_cut(out, used, len, q, strlen(q));
            return;
        }
        append_cut(out, used, len, q, (size_t)(v - q));
        const char* e = strstr(v, "</venue>");
        // An unclosed section is dropped to the end: venue-specific settings
        // must not leak into the general text.
        if (!e) return;
        q = e + strlen("</venue>");
    }
}

// Reads lines from memory without changing them, moving in past each newline. The rest of a line
// that was cut is therefore dropped. For "ab\ncd" the first call gives "ab"; the second returns
// null and leaves in at "cd".
char* sgets(char* out, int len, char*& in) {
    if (!out || len < 1 || !in) return nullptr;
    char* nl = strchr(in, '\n');
    if (!nl) return nullptr;
    size_t n = (size_t)(nl - in);
    if (n > (size_t)len - 1) n = (size_t)len - 1;
    memcpy(out, in, n);
    out[n] = 0;
    in = nl + 1;
    return out;
}
