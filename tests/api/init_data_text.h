// The init-data record as file text, and preferences read from a text, for
// the tests that build such records. Header only.
#ifndef NUBRA_TESTS_API_INIT_DATA_TEXT_H
#define NUBRA_TESTS_API_INIT_DATA_TEXT_H

#include <cstdio>
#include <string>

#include "init_data.h"
#include "miofile.h"
#include "prefs.h"
#include "xml_parser.h"

namespace init_data_text {

// What write_init_data_file produces for a; empty when no temporary file
// could be made.
inline std::string file_text(APP_INIT_DATA& a) {
    FILE* f = tmpfile();
    if (!f) return "";
    write_init_data_file(f, a);
    std::string text;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// Reads a global_preferences document into prefs (no venue chosen).
inline void parse_prefs(GLOBAL_PREFS& prefs, const std::string& text) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    GLOBAL_PREFS_MASK mask;
    bool found = false;
    prefs.parse(xp, "", found, mask);
}

}  // namespace init_data_text

#endif
