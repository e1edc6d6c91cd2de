// The regular-expression compiler and matcher: the input is a pattern, a
// zero byte, a subject, a zero byte and a substitution template (missing
// parts are empty). Matches must lie inside the subject.
#include <stdint.h>

#include <cstring>
#include <string>

#include "regexp.h"

namespace {

// The next zero-terminated part of the input.
std::string take(const uint8_t*& data, size_t& size) {
    size_t n = 0;
    while (n < size && data[n] != 0) n++;
    std::string part(reinterpret_cast<const char*>(data), n);
    size_t used = n < size ? n + 1 : n;
    data += used;
    size -= used;
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string pattern = take(data, size);
    std::string subject = take(data, size);
    std::string templ = take(data, size);

    tag_regexp* re = nullptr;
    int retval = re_comp_w(&re, pattern.c_str());
    char message[128];
    re_error(retval, re, message, (int)sizeof message);
    if (retval != 0) {
        if (re) __builtin_trap();  // set only on success
        return 0;
    }
    regmatch matches[10];
    int found = re_exec_w(re, subject.c_str(), 10, matches);
    if (found == 1) {
        for (const regmatch& m : matches) {
            if (m.match_start == -1) continue;
            if (m.match_start < 0 || m.match_end < m.match_start || (size_t)m.match_end > subject.size()) __builtin_trap();
        }
    }
    re_nsubexp(re);
    char* result = nullptr;
    re_sub_w(re, subject.c_str(), templ.c_str(), &result);
    re_cfree(result);
    re_free(re);
    return 0;
}
