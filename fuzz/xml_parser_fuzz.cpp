// XML_PARSER on arbitrary bytes: the token stream and every typed reader.
// The first byte picks how the document is read, the rest is the document,
// read both from a stream (zero bytes included) and as text in memory.
#include <stdint.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "xml_parser.h"

namespace {

void read_all(XML_PARSER& xp, uint8_t mode) {
    char attrs[64];
    char buf[512];
    std::string s;
    int i = 0;
    unsigned long ul = 0;
    unsigned long long ull = 0;
    double d = 0;
    bool b = false;
    // Bounded: every round either consumes input or ends it.
    for (int rounds = 0; rounds < 100000; rounds++) {
        bool done;
        if (mode & 1) {
            done = xp.get_tag(attrs, (int)sizeof attrs);
        } else {
            bool is_tag = false;
            done = xp.get(buf, (int)sizeof buf, is_tag, (mode & 2) ? attrs : nullptr, (int)sizeof attrs);
            if (!done) {
                size_t n = strnlen(buf, sizeof buf);
                if (n >= sizeof buf) __builtin_trap();  // never unterminated
                snprintf(xp.token, sizeof xp.token, "%s", buf);
                xp.token_is_tag = is_tag;
            }
        }
        if (done) return;
        if (strnlen(xp.token, sizeof xp.token) >= sizeof xp.token) __builtin_trap();
        if (!xp.token_is_tag) continue;
        const char* name = xp.token;
        // Every reader against the tag just read; the first that takes it wins.
        if (xp.parse_str(name, buf, (mode & 4) ? 8 : (int)sizeof buf)) continue;
        if (xp.parse_string(name, s)) continue;
        if (xp.parse_int(name, i)) continue;
        if (xp.parse_double(name, d)) continue;
        if (xp.parse_ulong(name, ul)) continue;
        if (xp.parse_ulonglong(name, ull)) continue;
        if (xp.parse_bool(name, b)) continue;
        if (mode & 8) {
            std::string out;
            xp.copy_element(out);
        } else if (mode & 16) {
            char tag[256];
            snprintf(tag, sizeof tag, "%s", xp.token);
            xp.skip_unexpected(tag, false, "fuzz");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    const uint8_t* doc = data + 1;
    size_t len = size - 1;

    if (FILE* f = fuzz_support::stream_of(doc, len)) {
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        if (mode & 32) xp.parse_start("job_desc");
        read_all(xp, mode);
        fclose(f);
    }

    std::string text(reinterpret_cast<const char*>(doc), len);  // ends at its first zero byte
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    read_all(xp, (uint8_t)(mode ^ 1));

    std::vector<char> copy(text.begin(), text.end());
    copy.push_back(0);
    size_t before = strlen(copy.data());
    xml_unescape(copy.data());
    if (strlen(copy.data()) > before) __builtin_trap();  // never longer
    std::string s = text;
    xml_unescape(s);
    return 0;
}
