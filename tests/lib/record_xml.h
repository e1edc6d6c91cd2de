// Reading records from and writing them to in-memory XML, for the tests of
// the host, coprocessor, preference and proxy records.
#ifndef NUBRA_TESTS_RECORD_XML_H
#define NUBRA_TESTS_RECORD_XML_H

#include <string>
#include <vector>

#include "miofile.h"
#include "xml_parser.h"

// A parser over a document held in memory; the text outlives the parser.
struct XmlSource {
    std::string text;
    MIOFILE mf;
    XML_PARSER xp;
    explicit XmlSource(std::string t) : text(std::move(t)), xp(&mf) { mf.init_buf_read(text.c_str()); }
    // Consumes the first tag; true when it is tag (the record's start tag).
    bool open(const char* tag) { return !xp.get_tag() && xp.match_tag(tag); }
    // What the reader left unread.
    std::string rest() const { return mf.read_pos ? mf.read_pos : ""; }
};

// Runs write(out) against a large in-memory buffer and returns the text.
template <typename WRITE>
std::string written_text(WRITE write) {
    std::vector<char> buf(1 << 20);
    MIOFILE out;
    out.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    write(out);
    return std::string(buf.data());
}

#endif
