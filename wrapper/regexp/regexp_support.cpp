// Allocation, reporting and error texts of the regular-expression engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "regexp_program.h"

void* re_malloc(size_t size) { return malloc(size); }

void re_cfree(void* p) { free(p); }

void re_free(tag_regexp* re) { re_cfree(re); }

// A null message prints as empty text, because passing null to %s is undefined.
void re_report(const char* msg) { fprintf(stderr, "REGEXP ERROR: %s\n", msg ? msg : ""); }

int re_nsubexp(const tag_regexp* re) {
    if (re == nullptr) {
        re_report("NULL argument to re_nsubexp");
        return RE_ERR_ARGUMENT;
    }
    // The first byte of the program is checked before the count is believed, so a block that does
    // not start with RE_MAGIC yields an error instead of a number.
    if (re->code[0] != RE_MAGIC) {
        re_report("corrupted regexp");
        return RE_ERR_ARGUMENT;
    }
    return re->subexp_count;
}

namespace {

const char* error_text(int code) {
    // Zero and positive results, such as the 1 of a successful substitution, are not errors.
    if (code >= 0) return "no errors detected";
    switch (code) {
        case RE_ERR_ARGUMENT: return "invalid argument";
        case RE_ERR_TOO_BIG: return "regular expression too big";
        case RE_ERR_NO_MEMORY: return "out of memory";
        case RE_ERR_PARENS: return "parenteses () not balanced";
        case RE_ERR_RANGE: return "invalid character range";
        case RE_ERR_BRACKETS: return "brackets [] not balanced";
        case RE_ERR_QUANTIFIER: return "quantifier operator invalid";
        case RE_ERR_ESCAPE: return "invalid escape \\ sequence";
        case RE_ERR_INTERNAL: return "internal error!";
        // Null tells re_error to print the number instead.
        default: return nullptr;
    }
}

}  // namespace

// Returns the room in buf without the terminator, not the length of the text, which is cut to fit:
// with buflen 8, "out of memory" becomes "out of " and the result is 7. Codes without a text are
// still a success here.
int re_error(int code, const tag_regexp* /*re*/, char* buf, int buflen) {
    // Without room for even the terminator there is nothing sound to write.
    if (buf == nullptr || buflen < 1) return -1;
    const char* text = error_text(code);
    if (text != nullptr) {
        snprintf(buf, static_cast<size_t>(buflen), "%s", text);
    } else {
        // Negate in unsigned arithmetic so that INT_MIN is printed, not overflowed.
        unsigned int negated = 0u - static_cast<unsigned int>(code);
        // The code is shown by its magnitude: an unlisted -255 prints as 0xff, and INT_MIN as
        // 0x80000000.
        snprintf(buf, static_cast<size_t>(buflen), "unknown error code (0x%x)!", negated);
    }
    return buflen - 1;
}
