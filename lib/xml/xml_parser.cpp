#include "xml_parser.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "error_numbers.h"
#include "str_util.h"

namespace {

// Scratch size of the value and end-tag buffers of the readers.
const int SMALL_BUF = 256;
// Raw-byte window of copy_element.
const int COPY_BUF = 1024;
// Widest escaped form of one byte, "&#255;".
const int MAX_ESCAPE_WIDTH = 6;

// Takes an int so that a byte from next_byte or its -1 can be passed directly, and unlike isspace
// gives the same answer in every locale.
bool is_ascii_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// tag is "/" followed by name.
bool is_end_tag_of(const char* tag, const char* name) {
    return tag[0] == '/' && strcmp(tag + 1, name) == 0;
}

// token is name followed by a single "/".
bool is_self_closing_of(const char* token, const char* name) {
    size_t n = strlen(name);
    // The strncmp comes first because it proves that token has at least n bytes, which keeps the
    // two index reads inside the string. For the name "a" it accepts "a/" but neither "a/b" nor
    // "ab/".
    return strncmp(token, name, n) == 0 && token[n] == '/' && token[n + 1] == 0;
}

}  // namespace

// With an empty token, a typed reader called before get_tag refuses any non-empty name and reads
// nothing.
XML_PARSER::XML_PARSER(MIOFILE* src) : token_is_tag(false), source(src), token_element_closed(false) { token[0] = 0; }

int XML_PARSER::next_byte() {
    int c = source->_getc();
    // A zero byte ends the input as the end of the file does. It is put
    // back so that every later read meets it again: the input stays ended
    // instead of going on behind the zero byte.
    if (c == 0) {
        source->_ungetc(0);
        return -1;
    }
    return c < 0 ? -1 : c;
}

// Keeps only a short sliding window, so a comment may be of any length. The window starts empty,
// so the dashes of the opening "<!--" do not count towards the closing "-->".
int XML_PARSER::scan_comment() {
    char window[34];
    int n = 0;
    for (;;) {
        int c = next_byte();
        if (c < 0) return SCAN_END;
        window[n++] = (char)c;
        window[n] = 0;
        if (strstr(window, "-->")) return SCAN_COMMENT;
        if (n > 32) {
            // Dropping 16 of 33 bytes keeps the last three, so a "-->" split
            // across the shift is still seen.
            memmove(window, window + 16, (size_t)(n - 16));
            // At n = 33 the last 17 bytes have moved to the front, and with its terminator the
            // window does not grow beyond its 34 bytes.
            n -= 16;
            window[n] = 0;
        }
    }
}

// Writes the content over the "![CDATA[" that scan_tag left in buf. The closing "]]>" passes
// through buf too and needs room: with len = 256, cap is 247, so at most 244 bytes of content fit.
int XML_PARSER::scan_cdata(char* buf, int len) {
    // The 8 bytes of "![CDATA[" were counted against the buffer already.
    int cap = len - 8 - 1;
    if (cap < 0) cap = 0;
    int n = 0;
    bool overflow = false;
    char last[3] = {0, 0, 0};
    for (;;) {
        int c = next_byte();
        if (c < 0) {
            buf[n] = 0;
            return SCAN_END;
        }
        if (!overflow && n < cap) {
            buf[n++] = (char)c;
            // Only a '>' can complete "]]>", so the search is run just then. The bytes before n
            // hold no zero, because next_byte ends the input there, and strstr therefore sees all
            // of them.
            if (c == '>') {
                buf[n] = 0;
                char* end = strstr(buf, "]]>");
                if (end) {
                    *end = 0;
                    return SCAN_CDATA;
                }
            }
            continue;
        }
        // Content too long for the buffer: never cut it silently. The section
        // is read to its end so that the source stays at a token boundary,
        // and the overflow is reported.
        if (!overflow) {
            overflow = true;
            buf[n] = 0;
            // The tail of buf seeds the three-byte window, right-aligned when there are fewer than
            // three bytes. If buf filled up right after "]]", the '>' that comes next still ends
            // the section.
            int k = n < 3 ? n : 3;
            for (int i = 0; i < 3; i++) last[i] = 0;
            for (int i = 0; i < k; i++) last[3 - k + i] = buf[n - k + i];
        }
        last[0] = last[1];
        last[1] = last[2];
        last[2] = (char)c;
        if (last[0] == ']' && last[1] == ']' && last[2] == '>') return SCAN_OVERFLOW;
    }
}

// Splits a tag at its first blank into name and attribute text. A slash goes to the name even
// after that blank: <app id="1" /> gives the name "app/" and the attribute text id="1" with its
// trailing blank. This is how both spellings of an empty element reach the form that
// is_self_closing_of tests.
int XML_PARSER::scan_tag(char* buf, int len, char* attr_buf, int attr_len) {
    if (!attr_buf || attr_len < 1) attr_buf = nullptr;
    if (!buf || len < 1) return SCAN_OVERFLOW;
    int n = 0;        // bytes of the name
    int an = 0;       // bytes of the attributes
    int count = 0;    // all bytes handled after "<"
    bool name_ended = false;
    buf[0] = 0;
    for (;;) {
        int c = next_byte();
        if (c < 0) {
            buf[n] = 0;
            return SCAN_END;
        }
        if (c == '>') {
            buf[n] = 0;
            // Written even when the tag has no attributes, so that attr_buf does not keep the text
            // of an earlier tag.
            if (attr_buf) attr_buf[an] = 0;
            return SCAN_TAG;
        }
        count++;
        bool to_name = false;
        if (is_ascii_space(c)) {
            if (!name_ended) {
                name_ended = true;  // the separating blank is stored nowhere
            } else if (attr_buf && an < attr_len - 1) {
                attr_buf[an++] = (char)c;
                attr_buf[an] = 0;
            }
        } else if (c == '/' || !name_ended) {
            to_name = true;
        } else if (attr_buf && an < attr_len - 1) {
            // Attribute text that does not fit is dropped silently, whereas a name that does not
            // fit fails the scan below: a shortened name could compare equal to a different tag.
            attr_buf[an++] = (char)c;
            attr_buf[an] = 0;
        }
        if (to_name) {
            if (n >= len - 1) {
                buf[n] = 0;
                // The rest of the tag is still unread here, so a caller that wants to go on has to
                // find the next "<" itself, as skip_unexpected does.
                return SCAN_OVERFLOW;
            }
            buf[n++] = (char)c;
            buf[n] = 0;
        }
        // count equal to n means that no blank or attribute byte has come in between. The test
        // must run as soon as the third byte is stored, because from there on a '>' no longer ends
        // the construct; the same holds for CDATA at the eighth byte.
        if (count == 3 && n == 3 && memcmp(buf, "!--", 3) == 0) return scan_comment();
        if (count == 8 && n == 8 && memcmp(buf, "![CDATA[", 8) == 0) return scan_cdata(buf, len);
    }
}

int XML_PARSER::scan_nonws(char* buf, int len, char* attr_buf, int attr_len) {
    if (!buf || len < 1) return SCAN_OVERFLOW;
    for (;;) {
        int c;
        do {
            c = next_byte();
            if (c < 0) return SCAN_END;
        } while (is_ascii_space(c));

        if (c == '<') {
            int r = scan_tag(buf, len, attr_buf, attr_len);
            // A comment yields no token, so the search starts over. Inside text it still acts as a
            // divider: "ab<!--c-->cd" comes out as the two tokens "ab" and "cd".
            if (r == SCAN_COMMENT) continue;
            if (r == SCAN_TAG || r == SCAN_CDATA) strip_whitespace(buf);
            return r;
        }

        int n = 0;
        // One byte of text and its terminator need two bytes of buffer.
        if (len < 2) {
            buf[0] = 0;
            return SCAN_OVERFLOW;
        }
        buf[n++] = (char)c;
        for (;;) {
            c = next_byte();
            if (c < 0) {
                buf[n] = 0;
                return SCAN_END;  // text not followed by "<" is not a token
            }
            if (c == '<') {
                // The "<" belongs to the next token. Without putting it back, the next scan would
                // take the tag's name for text.
                source->_ungetc(c);
                break;
            }
            if (n >= len - 1) {
                buf[n] = 0;
                return SCAN_OVERFLOW;
            }
            buf[n++] = (char)c;
        }
        buf[n] = 0;
        strip_whitespace(buf);
        return SCAN_TEXT;
    }
}

// Folds the scan results into one stop flag. End of input and overflow look alike to the caller,
// and in both cases is_tag keeps its earlier value.
bool XML_PARSER::get(char* buf, int len, bool& is_tag, char* attr_buf, int attr_len) {
    int r = scan_nonws(buf, len, attr_buf, attr_len);
    switch (r) {
    case SCAN_TAG:
        is_tag = true;
        return false;
    case SCAN_CDATA:
    case SCAN_TEXT:
        is_tag = false;
        return false;
    default:
        return true;
    }
}

bool XML_PARSER::get_tag(char* attr_buf, int attr_len) {
    // Cleared before the scan, so that even a failed read forgets that the previous element was
    // closed.
    token_element_closed = false;
    bool stop = get(token, (int)sizeof(token), token_is_tag, attr_buf, attr_len);
    // The cut is made after the whole token was read. A text of 300 bytes leaves 246 characters in
    // token, and the source stands behind all 300.
    if (!stop && strlen(token) > XML_TOKEN_CUT) token[XML_TOKEN_CUT] = 0;
    return stop;
}

bool XML_PARSER::match_tag(const char* name) { return name && strcmp(token, name) == 0; }

// Callers pass only a tag they have just taken from the source. On a mismatch the flag stays as it
// was, because setting it would make skip_unexpected leave an open element unskipped.
bool XML_PARSER::closes(const char* tag, const char* name) {
    if (!is_end_tag_of(tag, name)) return false;
    token_element_closed = true;
    return true;
}

// Reads one value token and then insists on the end tag. For <a>x &lt; y</a> the first scan gives
// the raw text, the second gives "/a", and only then is buf decoded to "x < y". With <a></a> the
// first scan already meets the end tag and the value is empty. Blanks are stripped before
// decoding, so one written as &#32; at either end survives.
bool XML_PARSER::read_str_value(const char* name, char* buf, int len) {
    int r = scan_nonws(buf, len, nullptr, 0);
    if (r == SCAN_END || r == SCAN_OVERFLOW) return false;
    if (r == SCAN_TAG) {
        if (closes(buf, name)) {
            buf[0] = 0;
            return true;
        }
        return false;
    }
    char tag[SMALL_BUF];
    int r2 = scan_nonws(tag, SMALL_BUF, nullptr, 0);
    if (r2 == SCAN_END || r2 == SCAN_OVERFLOW) return false;
    if (r2 == SCAN_TAG) {
        token_is_tag = true;
        if (!closes(tag, name)) return false;
        if (r == SCAN_TEXT) xml_unescape(buf);  // CDATA stays verbatim
        return true;
    }
    // Text after a value, such as CDATA followed by plain text, is refused: a value consists of
    // one token.
    token_is_tag = false;
    return false;
}

// The scratch space is as large as the field, so the limit applies to the raw text: with len = 8,
// "a&amp;b" (7 bytes) is read and "ab&amp;c" (8 bytes) is refused, although it decodes to 4
// characters.
bool XML_PARSER::parse_str(const char* name, char* buf, int len) {
    return parse_str_via(name, buf, len, len);
}

bool XML_PARSER::parse_escaped_str(const char* name, char* buf, int len) {
    // A field of 256 bytes gets 1536 bytes of scratch. The division keeps the product from
    // overflowing int; a larger len is used as it is.
    int scratch = len <= INT_MAX / MAX_ESCAPE_WIDTH ? len * MAX_ESCAPE_WIDTH : len;
    return parse_str_via(name, buf, len, scratch);
}

bool XML_PARSER::parse_str_via(const char* name, char* buf, int len, int scratch_len) {
    if (!name) return false;
    if (is_self_closing_of(token, name)) {
        if (buf && len > 0) buf[0] = 0;
        return buf && len > 0;
    }
    if (strcmp(token, name) != 0) return false;
    // Checked before anything is read, so unusable output leaves the source at the start of the
    // value.
    if (!buf || len < 1) return false;
    // The value is read into scratch space and stored only on success, so a
    // failed read leaves the caller's field as it was.
    char small[XML_TOKEN_LEN];
    char* tmp = small;
    if (scratch_len > (int)sizeof(small)) {
        tmp = (char*)malloc((size_t)scratch_len);
        if (!tmp) return false;
    }
    bool ok = read_str_value(name, tmp, scratch_len);
    size_t n = ok ? strlen(tmp) : 0;
    // Matters when the scratch space is larger than the field; with equal sizes read_str_value has
    // already kept n below len.
    if (ok && n >= (size_t)len) ok = false;  // does not fit the field
    if (ok) memcpy(buf, tmp, n + 1);
    if (tmp != small) free(tmp);
    return ok;
}

bool XML_PARSER::parse_string(const char* name, std::string& s) {
    if (!name) return false;
    if (is_self_closing_of(token, name)) {
        s.clear();
        return true;
    }
    if (strcmp(token, name) != 0) return false;
    char* buf = (char*)malloc(XML_STRING_VALUE_LEN);
    if (!buf) return false;
    bool ok = read_str_value(name, buf, XML_STRING_VALUE_LEN);
    if (ok) {
        try {
            s = buf;
        } catch (...) {
            ok = false;
        }
    }
    free(buf);
    return ok;
}

bool XML_PARSER::read_end_tag(const char* name) {
    char tag[SMALL_BUF];
    int r = scan_nonws(tag, SMALL_BUF, nullptr, 0);
    if (r == SCAN_END || r == SCAN_OVERFLOW) return false;
    if (r == SCAN_TAG) {
        token_is_tag = true;
        return closes(tag, name);
    }
    token_is_tag = false;
    return false;
}

int XML_PARSER::read_number_text(const char* name, char* buf) {
    // Only the plain start tag is accepted: for <n/> token is "n/", so the numeric readers refuse
    // it without reading anything.
    if (!name || strcmp(token, name) != 0) return 0;
    int r = scan_nonws(buf, SMALL_BUF, nullptr, 0);
    if (r == SCAN_END || r == SCAN_OVERFLOW) return 0;
    if (r == SCAN_TAG) {
        token_is_tag = true;
        return closes(buf, name) ? 2 : 0;
    }
    token_is_tag = false;
    return 1;
}

// v is written only after both the conversion and the end tag have succeeded, so <n>12<b> leaves
// it alone. The template's definition is in this file, not in the header, so further numeric
// readers have to be defined here as well.
template <typename T, typename CONVERT>
bool XML_PARSER::parse_number(const char* name, T& v, CONVERT convert) {
    char buf[SMALL_BUF];
    int r = read_number_text(name, buf);
    if (r == 0) return false;
    if (r == 2) {
        v = 0;
        return true;
    }
    T val = 0;
    if (!convert(buf, val)) return false;
    if (!read_end_tag(name)) return false;
    v = val;
    return true;
}

bool XML_PARSER::parse_int(const char* name, int& v) {
    return parse_number(name, v, [](const char* text, int& out) {
        char* end;
        // strtol sets errno only on failure, so an old error would otherwise refuse a good number.
        // Base 0 reads "0x10" as 16 and "010" as 8.
        errno = 0;
        long val = strtol(text, &end, 0);
        // long may be wider than int: values outside int are out of range too.
        if (errno || *end || val < INT_MIN || val > INT_MAX) return false;
        out = (int)val;
        return true;
    });
}

bool XML_PARSER::parse_double(const char* name, double& v) {
    return parse_number(name, v, [](const char* text, double& out) {
        char* end;
        errno = 0;
        // An overflowing value such as 1e999 sets errno and is refused. The decimal point is that
        // of the current locale: where it is a comma, "1.5" stops at the point and fails the end
        // check.
        out = strtod(text, &end);
        return !errno && !*end;
    });
}

bool XML_PARSER::parse_ulong(const char* name, unsigned long& v) {
    return parse_number(name, v, [](const char* text, unsigned long& out) {
        char* end;
        errno = 0;
        // How far the range goes depends on the platform's width of unsigned long; errno reports
        // values beyond it.
        out = strtoul(text, &end, 0);
        return !errno && !*end;
    });
}

bool XML_PARSER::parse_ulonglong(const char* name, unsigned long long& v) {
    return parse_number(name, v, [](const char* text, unsigned long long& out) {
        char* end;
        errno = 0;
        out = strtoull(text, &end, 0);
        return !errno && !*end;
    });
}

bool XML_PARSER::parse_bool(const char* name, bool& v) {
    if (!name) return false;
    if (is_self_closing_of(token, name)) {
        v = true;
        return true;
    }
    if (strcmp(token, name) != 0) return false;
    char buf[SMALL_BUF];
    int r = scan_nonws(buf, SMALL_BUF, nullptr, 0);
    if (r == SCAN_END || r == SCAN_OVERFLOW) return false;
    if (r == SCAN_TAG) {
        // An empty element gives no value; its end tag is consumed.
        token_is_tag = true;
        // Called for its effect on the flag: a caller that answers the false result with
        // skip_unexpected then has nothing skipped, and the following elements are kept.
        closes(buf, name);
        return false;
    }
    token_is_tag = false;
    char* end;
    // errno is not looked at because only zero or non-zero counts: an overflowing number is
    // clamped to a non-zero limit and reads as true.
    long val = strtol(buf, &end, 0);
    if (*end) return false;
    if (!read_end_tag(name)) return false;
    v = (val != 0);
    return true;
}

bool XML_PARSER::parse_start(const char* name) {
    char buf[SMALL_BUF];
    for (int i = 0; i < 2; i++) {
        int r = scan_nonws(buf, SMALL_BUF, nullptr, 0);
        if (r == SCAN_END || r == SCAN_OVERFLOW) return false;
        if (r != SCAN_TAG) {
            token_is_tag = false;
            return false;
        }
        token_is_tag = true;
        // Only the first tag may be the declaration. <?xml version="1.0"?> arrives here as "?xml",
        // since the rest counts as attribute text, and the second pass then reads the tag that is
        // compared.
        if (i == 0 && strstr(buf, "?xml")) continue;
        break;
    }
    return name && strcmp(buf, name) == 0;
}

void XML_PARSER::skip_unexpected(const char* tag, bool verbose, const char* where) {
    if (!tag) return;
    if (verbose) {
        fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, where ? where : "");
    }
    if (strchr(tag, '/')) return;
    if (token_element_closed && strcmp(tag, token) == 0) return;
    // Elements still open, innermost last. A list instead of recursion keeps
    // deeply nested input from exhausting the stack.
    std::vector<std::string> open;
    try {
        open.emplace_back(tag);
        while (!open.empty()) {
            int c = next_byte();
            if (c < 0) return;
            if (c != '<') continue;
            char buf[SMALL_BUF];
            int r = scan_tag(buf, SMALL_BUF, nullptr, 0);
            if (r == SCAN_END) return;
            if (r != SCAN_TAG) continue;  // comment, CDATA, overlong tag
            // Only the end tag of the innermost open element closes anything; other end tags and
            // "c/" forms change nothing. After the start tag a, the input <b>x</b><c/></a> takes
            // the list from [a] to [a, b], back to [a], and at </a> to empty.
            if (buf[0] == '/' && open.back() == buf + 1) {
                open.pop_back();
            } else if (!strchr(buf, '/')) {
                open.emplace_back(buf);
            }
        }
    } catch (const std::bad_alloc&) {
        return;
    }
}

void XML_PARSER::skip_unexpected(bool verbose, const char* where) {
    // token is not changed while skipping, so it can be passed as the tag.
    skip_unexpected(token, verbose, where);
}

// Works on raw bytes, not tokens, so nested tags, comments and entities are copied as written. The
// start tag is rebuilt from token and therefore carries no attributes.
int XML_PARSER::copy_element(std::string& out) {
    size_t tl = strlen(token);
    if (tl > 0 && token[tl - 1] == '/') {
        out = std::string("<") + token + ">";
        return 0;
    }
    if (strchr(token, '/')) return ERR_UNEXPECTED_XML_TAG;
    out = std::string("<") + token + ">";
    std::string end_tag = std::string("</") + token + ">";
    char buf[COPY_BUF];
    size_t n = 0;
    // The window includes the end tag: for <a> the four bytes of "</a>" leave 1019 for the content
    // before stripping.
    while (n < COPY_BUF - 1) {
        int c = next_byte();
        if (c < 0) return ERR_UNEXPECTED_XML_TAG;
        buf[n++] = (char)c;
        buf[n] = 0;
        // The size test must come first, because the pointer would otherwise lie before buf. The
        // first run of bytes equal to the end tag ends the copy.
        if (n >= end_tag.size() && memcmp(buf + n - end_tag.size(), end_tag.data(), end_tag.size()) == 0) {
            buf[n - end_tag.size()] = 0;
            strip_whitespace(buf);
            out += buf;
            out += end_tag;
            return 0;
        }
    }
    return ERR_UNEXPECTED_XML_TAG;
}

// Decodes in one pass, with out at or behind in, so no unread byte is overwritten. Decoded
// characters are not looked at again: "&amp;lt;" becomes "&lt;", not "<".
void xml_unescape(char* s) {
    if (!s) return;
    char* out = s;
    const char* in = s;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        if (strncmp(in, "&lt;", 4) == 0) {
            *out++ = '<';
            in += 4;
        } else if (strncmp(in, "&gt;", 4) == 0) {
            *out++ = '>';
            in += 4;
        } else if (strncmp(in, "&quot;", 6) == 0) {
            *out++ = '"';
            in += 6;
        } else if (strncmp(in, "&apos;", 6) == 0) {
            *out++ = '\'';
            in += 6;
        } else if (strncmp(in, "&amp;", 5) == 0) {
            *out++ = '&';
            in += 5;
        } else if (in[1] == '#') {
            // Read the number as atoi does (blanks, sign, digits), keeping
            // only its low 8 bits; unsigned arithmetic cannot overflow.
            const char* p = in + 2;
            const char* q = p;
            while (is_ascii_space((unsigned char)*q)) q++;
            bool negative = false;
            if (*q == '+' || *q == '-') {
                negative = (*q == '-');
                q++;
            }
            const char* d = q;
            unsigned int value = 0;
            while (*d >= '0' && *d <= '9') {
                value = value * 10u + (unsigned)(*d - '0');
                d++;
            }
            if (d == q) {
                d = p;
                value = 0;
            }
            // Negation wraps modulo 2^n, which keeps the low byte right: -1 gives 255. In the same
            // way 321 keeps 65, the letter A.
            if (negative) value = 0u - value;
            char byte = (char)(value & 0xffu);
            *out = byte;
            if (byte == 0) return;  // a zero byte ends the decoded text
            out++;
            // When no ";" follows, decoding goes on right behind the digits, so "&#65B" gives
            // "AB".
            const char* semi = strchr(d, ';');
            in = semi ? semi + 1 : d;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
}

void xml_unescape(std::string& s) {
    // Decoding in place moves the terminator but not the string's length, so the result is taken
    // from a copy up to its first zero byte.
    std::string tmp = s;
    xml_unescape(&tmp[0]);
    s.assign(tmp.c_str());
}
