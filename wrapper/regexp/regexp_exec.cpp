// Searching: a backtracking matcher over the compiled program.
#include <cstddef>
#include <cstring>

#include "regexp_program.h"

namespace {

// The matcher recurses once for every group boundary, alternative and
// repetition passed on the way to a match, so its depth grows with the
// subject. Past this many nested calls the search fails cleanly instead of
// running off the end of the stack (about 400 KB in an optimised build,
// 1 MB unoptimised or instrumented: well inside a main thread's stack).
constexpr int RE_MAX_DEPTH = 4000;

struct exec {
    const char* input_pos;       // current position in the subject
    const char* subject_start;
    regmatch* matches;           // the caller's entries, or null
    int match_count;             // number of entries
    int depth;                   // matcher calls in progress
};

const char* operand_text(const unsigned char* node) {
    return reinterpret_cast<const char*>(node_operand(node));
}

bool in_set(const unsigned char* node, char c) { return strchr(operand_text(node), c) != nullptr; }

bool class_matches(const unsigned char* node, char c) {
    int stored = static_cast<signed char>(node_operand(node)[0]);
    bool negated = stored < 0;
    bool member = re_class_has(negated ? ~stored : stored, static_cast<unsigned char>(c));
    return negated ? !member : member;
}

// How many times in a row the single-byte node matches at the current
// position; leaves the position after them.
ptrdiff_t regrepeat(exec& e, const unsigned char* node) {
    const char* scan = e.input_pos;
    switch (node_kind(node)) {
        case N_ANY:
            scan += strlen(scan);
            break;
        case N_LITERAL: {
            char c = operand_text(node)[0];
            while (*scan == c && *scan != '\0') scan++;
            break;
        }
        case N_IN_SET:
            while (*scan != '\0' && in_set(node, *scan)) scan++;
            break;
        case N_NOT_IN_SET:
            while (*scan != '\0' && !in_set(node, *scan)) scan++;
            break;
        case N_CLASS:
            while (*scan != '\0' && class_matches(node, *scan)) scan++;
            break;
        default:
            re_report("internal error: bad call of regrepeat");
            break;
    }
    ptrdiff_t count = scan - e.input_pos;
    e.input_pos = scan;
    return count;
}

bool is_open(unsigned char kind) { return kind >= N_OPEN && kind <= N_OPEN_9; }
bool is_close(unsigned char kind) { return kind >= N_CLOSE && kind <= N_CLOSE_9; }

struct depth_guard {
    explicit depth_guard(exec& e) : e_(e) { e_.depth++; }
    ~depth_guard() { e_.depth--; }
    exec& e_;
};

int regmatch_(exec& e, const unsigned char* scan);

// Group boundary: match the rest first, so that the innermost (last)
// iteration of a repeated group records its offsets before earlier ones.
int group_boundary(exec& e, const unsigned char* scan, const unsigned char* next) {
    bool open = is_open(node_kind(scan));
    int group = node_group(scan, open ? N_OPEN : N_CLOSE);
    int offset = static_cast<int>(e.input_pos - e.subject_start);
    int result = regmatch_(e, next);
    if (result == 1 && e.matches != nullptr && group < e.match_count) {
        int& field = open ? e.matches[group].match_start : e.matches[group].match_end;
        if (field == -1) field = offset;
    }
    return result;
}

// Each alternative of the chain starting at scan in turn.
int alternatives(exec& e, const unsigned char* scan) {
    const char* save = e.input_pos;
    do {
        int result = regmatch_(e, node_operand(scan));
        if (result != 0) return result;
        e.input_pos = save;
        scan = node_next(scan);
    } while (scan != nullptr && node_kind(scan) == N_CHOICE);
    return 0;
}

// Greedy single-byte repetition: count the run, then give bytes back.
int repetition(exec& e, const unsigned char* scan, const unsigned char* next) {
    char next_byte = 0;  // when set, the rest can only match where this byte is
    if (next != nullptr && node_kind(next) == N_LITERAL) next_byte = operand_text(next)[0];
    ptrdiff_t min = node_kind(scan) == N_STAR ? 0 : 1;
    const char* save = e.input_pos;
    for (ptrdiff_t n = regrepeat(e, node_operand(scan)); n >= min; --n) {
        e.input_pos = save + n;
        if (next_byte == 0 || *e.input_pos == next_byte) {
            int result = regmatch_(e, next);
            if (result != 0) return result;
        }
    }
    return 0;
}

// Returns 1 when the program from scan matches at the current position,
// 0 when not, a negative code for a damaged program or exhausted depth.
int regmatch_(exec& e, const unsigned char* scan) {
    if (e.depth >= RE_MAX_DEPTH) {
        re_report("match too deep for the matcher's stack limit");
        return RE_ERR_NO_MEMORY;
    }
    depth_guard guard(e);
    while (scan != nullptr) {
        const unsigned char* next = node_next(scan);
        char c = *e.input_pos;
        unsigned char kind = node_kind(scan);
        switch (kind) {
            case N_END:
                return 1;
            case N_AT_START:
                if (e.input_pos != e.subject_start) return 0;
                break;
            case N_AT_END:
                if (c != '\0') return 0;
                break;
            case N_ANY:
                if (c == '\0') return 0;
                e.input_pos++;
                break;
            case N_IN_SET:
            case N_NOT_IN_SET:
                if (c == '\0' || in_set(scan, c) != (kind == N_IN_SET)) return 0;
                e.input_pos++;
                break;
            case N_LITERAL: {
                const char* text = operand_text(scan);
                if (text[0] != c) return 0;
                size_t len = strlen(text);
                if (len > 1 && strncmp(text, e.input_pos, len) != 0) return 0;
                e.input_pos += len;
                break;
            }
            case N_CLASS:
                if (c == '\0' || !class_matches(scan, c)) return 0;
                e.input_pos++;
                break;
            case N_WORD_START:
                if (!re_is_word(static_cast<unsigned char>(c))) return 0;
                if (e.input_pos > e.subject_start && re_is_word(static_cast<unsigned char>(e.input_pos[-1])))
                    return 0;
                break;
            case N_WORD_END:
                if (re_is_word(static_cast<unsigned char>(c))) return 0;
                break;
            case N_EMPTY:
            case N_LOOP:
                break;
            case N_CHOICE:
                if (next != nullptr && node_kind(next) == N_CHOICE) return alternatives(e, scan);
                next = node_operand(scan);  // a single alternative needs no backtracking point
                break;
            case N_STAR:
            case N_PLUS:
                return repetition(e, scan, next);
            default:
                if (is_open(kind) || is_close(kind)) return group_boundary(e, scan, next);
                re_report("regexp corruption");
                return RE_ERR_INTERNAL;
        }
        scan = next;
    }
    re_report("corrupted pointers");
    return RE_ERR_INTERNAL;
}

// One try at position at: 1, 0 or a negative code.
int regtry(exec& e, const tag_regexp* re, const char* at) {
    e.input_pos = at;
    for (int i = 0; e.matches != nullptr && i < e.match_count; ++i) e.matches[i] = {-1, -1};
    int result = regmatch_(e, re->code + 1);
    if (result == 1 && e.matches != nullptr && e.match_count > 0) {
        e.matches[0].match_start = static_cast<int>(at - e.subject_start);
        e.matches[0].match_end = static_cast<int>(e.input_pos - e.subject_start);
    }
    return result;
}

}  // namespace

int re_exec_w(const tag_regexp* re, const char* subject, int match_count, regmatch* matches) {
    if (re == nullptr || subject == nullptr) {
        re_report("NULL argument to regexec");
        return RE_ERR_ARGUMENT;
    }
    if (re->code[0] != RE_MAGIC) {
        re_report("corrupted regexp");
        return RE_ERR_ARGUMENT;
    }
    exec e{};
    e.subject_start = subject;
    e.matches = matches;
    e.match_count = (matches != nullptr && match_count > 0) ? match_count : 0;
    for (int i = 0; i < e.match_count; ++i) matches[i] = {-1, -1};

    if (re->must_text != nullptr && strstr(subject, re->must_text) == nullptr) return 0;
    if (re->anchored) return regtry(e, re, subject);
    if (re->first_char != 0) {
        for (const char* s = subject; (s = strchr(s, re->first_char)) != nullptr; ++s) {
            int result = regtry(e, re, s);
            if (result != 0) return result;
        }
        return 0;
    }
    for (const char* s = subject;; ++s) {
        int result = regtry(e, re, s);
        if (result != 0) return result;
        if (*s == '\0') return 0;
    }
}
