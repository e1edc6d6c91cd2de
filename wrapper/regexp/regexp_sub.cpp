// Substitution: builds a result from a template and the offsets of a match.
#include <climits>
#include <cstring>

#include "regexp_program.h"

namespace {

// Counting mode (dest null): returns the result's length + 1, or -3 when
// that does not fit an int. Writing mode: writes the result and its NUL into
// dest and returns 1, or -99 when a group reaches past the subject's end.
int internal_sub(const char* subject, const char* templ, const regmatch* matches, char* dest) {
    // Only the writing pass reads the subject, and only within its length.
    size_t subject_len = dest != nullptr ? strlen(subject) : 0;
    // Wider than int so that adding one more group, at most INT_MAX bytes, to a length still under
    // the limit cannot overflow before the check below.
    long long length = 0;
    char* out = dest;
    for (const char* src = templ; *src != '\0';) {
        char c = *src++;
        int group = -1;
        // "&" and "\0" both mean the whole match. Just one digit is read, so "\12" is group 1
        // followed by a plain "2".
        if (c == '&')
            group = 0;
        else if (c == '\\' && *src >= '0' && *src <= '9')
            group = *src++ - '0';

        if (group < 0) {
            // A backslash is dropped only in front of another backslash or "&": "a\&b" yields the
            // three bytes "a&b", while in "\n" both characters are kept.
            if (c == '\\' && (*src == '\\' || *src == '&')) c = *src++;
            if (out != nullptr) *out++ = c;
            length++;
        } else {
            int start = matches[group].match_start;
            int end = matches[group].match_end;
            // A group that took no part in the match, or matched nothing, adds nothing to the
            // result and is no error.
            if (start < 0 || end < 0 || start >= end) continue;
            size_t len = static_cast<size_t>(end - start);
            if (out != nullptr) {
                // Checking the end is enough, since start is already known to be non-negative and
                // below it.
                if (static_cast<size_t>(end) > subject_len) {
                    re_report("damaged match string");
                    return RE_ERR_INTERNAL;
                }
                memcpy(out, subject + start, len);
                out += len;
            }
            length += static_cast<long long>(len);
        }
        // The value returned is length + 1, so 2147483646 is the longest result that still fits.
        if (length >= INT_MAX) {
            re_report("substitution result too big");
            return RE_ERR_NO_MEMORY;
        }
    }
    if (out != nullptr) {
        *out = '\0';
        return 1;
    }
    return static_cast<int>(length + 1);
}

}  // namespace

// Runs the match itself and leaves the offsets in matches, which re_dosub_w then needs together
// with the same subject and template. Any result of the match other than 1 is handed back as it
// is.
int re_subcount_w(const tag_regexp* re, const char* subject, const char* templ, regmatch matches[10]) {
    if (re == nullptr || subject == nullptr || templ == nullptr || matches == nullptr) {
        re_report("NULL parameter to regsub");
        return RE_ERR_ARGUMENT;
    }
    if (re->code[0] != RE_MAGIC) {
        re_report("damaged regexp");
        return RE_ERR_ARGUMENT;
    }
    int result = re_exec_w(re, subject, 10, matches);
    if (result != 1) return result;
    return internal_sub(subject, templ, matches, nullptr);
}

// dest must hold as many bytes as re_subcount_w returned for these arguments; its size is not
// passed, so it cannot be checked here.
int re_dosub_w(const char* subject, const char* templ, const regmatch* matches, char* dest) {
    if (subject == nullptr || templ == nullptr || matches == nullptr || dest == nullptr) {
        re_report("NULL parameter to regsub");
        return RE_ERR_ARGUMENT;
    }
    return internal_sub(subject, templ, matches, dest);
}

// Counts, allocates exactly that much, then writes. On success the caller owns *dest, a block from
// re_malloc; on every other return after a non-null dest it is null.
int re_sub_w(const tag_regexp* re, const char* subject, const char* templ, char** dest) {
    if (dest != nullptr) *dest = nullptr;
    if (re == nullptr || subject == nullptr || templ == nullptr || dest == nullptr) {
        re_report("NULL parameter to regsub");
        return RE_ERR_ARGUMENT;
    }
    if (re->code[0] != RE_MAGIC) {
        re_report("damaged regexp");
        return RE_ERR_ARGUMENT;
    }
    regmatch matches[10];
    int size = re_subcount_w(re, subject, templ, matches);
    // An empty result still counts 1 for its NUL, so zero or less means there is nothing to build.
    if (size <= 0) return size;
    char* result = static_cast<char*>(re_malloc(static_cast<size_t>(size)));
    if (result == nullptr) {
        re_report("out of memory allocating substitute destination");
        return RE_ERR_NO_MEMORY;
    }
    int status = re_dosub_w(subject, templ, matches, result);
    if (status != 1) {
        // *dest has not been set yet, so the caller never sees the half-written block.
        re_cfree(result);
        return status;
    }
    *dest = result;
    return 1;
}
