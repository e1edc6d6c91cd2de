// Searching: a backtracking matcher over the compiled program.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "regexp_program.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The matcher recurses once for every group boundary, alternative and
// repetition passed on the way to a match, so its depth grows with the
// subject. Past this many nested calls the search fails cleanly instead of
// running off the end of the stack (about 400 KB in an optimised build,
// 1 MB unoptimised or instrumented: well inside a main thread's stack).
constexpr int RE_MAX_DEPTH = 4000;

// Backtracking can take time exponential in the number of repetitions (a
// pattern of many ".*" against a long name). One search gives up after this
// many matcher steps, well under a second, instead of hanging its caller;
// ordinary patterns on file names need a few thousand.
constexpr long long RE_MAX_STEPS = 20000000;

struct exec {
    const char* input_pos;       // current position in the subject
    const char* subject_start;
    regmatch* matches;           // the caller's entries, or null
    int match_count;             // number of entries
    int depth;                   // matcher calls in progress
    long long steps;             // matcher steps taken by this search
};

// Counts one matcher step; true (reported once) when the search has used
// up its budget.
bool out_of_steps(exec& e) {
    if (++e.steps <= RE_MAX_STEPS) return false;
    if (e.steps == RE_MAX_STEPS + 1) re_report("match needs more backtracking than the matcher allows");
    return true;
}

const char* operand_text(const unsigned char* node) {
    return reinterpret_cast<const char*>(node_operand(node));
}

bool in_set(const unsigned char* node, char c) { return strchr(operand_text(node), c) != nullptr; }

// The class table row of a class node, and whether the class is negated.
const bool* class_row(const unsigned char* node, bool& negated) {
    int stored = static_cast<signed char>(node_operand(node)[0]);
    negated = stored < 0;
    int cls = negated ? ~stored : stored;
    return cls < RE_CLASS_COUNT ? re_class_bits.bits[cls] : nullptr;
}

bool class_matches(const unsigned char* node, char c) {
    bool negated;
    const bool* row = class_row(node, negated);
    bool member = row != nullptr && row[static_cast<unsigned char>(c)];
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
        case N_CLASS: {
            bool negated;
            const bool* row = class_row(node, negated);
            if (row == nullptr) {
                if (negated) scan += strlen(scan);  // a class of nothing, negated: every byte
            } else if (negated) {
                while (*scan != '\0' && !row[static_cast<unsigned char>(*scan)]) scan++;
            } else {
                // The subject's end stops the run even for a class that
                // holds the zero byte (the control class does).
                while (*scan != '\0' && row[static_cast<unsigned char>(*scan)]) scan++;
            }
            break;
        }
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
    ptrdiff_t most = regrepeat(e, node_operand(scan));
    if (next != nullptr && node_kind(next) == N_END) {
        // Nothing follows: the longest run is the match.
        if (most < min) return 0;
        e.input_pos = save + most;
        return 1;
    }
    for (ptrdiff_t n = most; n >= min; --n) {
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
        if (out_of_steps(e)) return RE_ERR_NO_MEMORY;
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

int linear_try(exec& e, const re_search_plan& plan);

// One try at position at: 1, 0 or a negative code.
int regtry(exec& e, const tag_regexp* re, const char* at) {
    e.input_pos = at;
    for (int i = 0; e.matches != nullptr && i < e.match_count; ++i) e.matches[i] = {-1, -1};
    int result = re->plan.linear_count != 0 ? linear_try(e, re->plan) : regmatch_(e, re->code + 1);
    if (result == 1 && e.matches != nullptr && e.match_count > 0) {
        e.matches[0].match_start = static_cast<int>(at - e.subject_start);
        e.matches[0].match_end = static_cast<int>(e.input_pos - e.subject_start);
    }
    return result;
}

bool in_start_set(const re_search_plan& plan, char c) {
    return plan.start_set[static_cast<unsigned char>(c)] != 0;
}

#if defined(__SSE2__)
// The first byte at or after s that is in one of the plan's ranges, or the
// terminator: sixteen bytes per step. The loads are aligned, so they never
// cross into a page the subject does not reach (the bytes around the
// subject in the same sixteen are read but ignored), which address
// checkers cannot tell from an overrun.
__attribute__((no_sanitize_address)) const char* scan_ranges(const re_search_plan& plan, const char* s) {
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(s) & 15u;
    const __m128i* block = reinterpret_cast<const __m128i*>(s - misalign);
    unsigned keep = 0xFFFFu << misalign;  // bytes before s do not count
    const __m128i zero = _mm_setzero_si128();
    __m128i lo[RE_PLAN_MAX_RANGES], width[RE_PLAN_MAX_RANGES];
    const int n = plan.range_count;
    for (int r = 0; r < n; ++r) {
        lo[r] = _mm_set1_epi8(static_cast<char>(plan.range_lo[r]));
        width[r] = _mm_set1_epi8(static_cast<char>(plan.range_hi[r] - plan.range_lo[r]));
    }
    if (n == 1) {
        // One range (digits, a letter range): the common case, unrolled.
        for (;; ++block, keep = 0xFFFFu) {
            __m128i x = _mm_load_si128(block);
            __m128i d = _mm_sub_epi8(x, lo[0]);
            __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, zero), _mm_cmpeq_epi8(_mm_min_epu8(d, width[0]), d));
            unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)) & keep;
            if (mask != 0) return reinterpret_cast<const char*>(block) + __builtin_ctz(mask);
        }
    }
    for (;; ++block, keep = 0xFFFFu) {
        __m128i x = _mm_load_si128(block);
        __m128i hit = _mm_cmpeq_epi8(x, zero);
        for (int r = 0; r < n; ++r) {
            // x - lo <= hi - lo, unsigned: min(d, width) == d.
            __m128i d = _mm_sub_epi8(x, lo[r]);
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(d, width[r]), d));
        }
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)) & keep;
        if (mask != 0) return reinterpret_cast<const char*>(block) + __builtin_ctz(mask);
    }
}

// The first c or terminator at or after s, like strchr but without its
// set-up cost on short subjects (the same aligned loads as above).
__attribute__((no_sanitize_address)) const char* scan_byte(const char* s, char c) {
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(s) & 15u;
    const __m128i* block = reinterpret_cast<const __m128i*>(s - misalign);
    unsigned keep = 0xFFFFu << misalign;
    const __m128i zero = _mm_setzero_si128(), wanted = _mm_set1_epi8(c);
    for (;; ++block, keep = 0xFFFFu) {
        __m128i x = _mm_load_si128(block);
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, zero), _mm_cmpeq_epi8(x, wanted));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)) & keep;
        if (mask != 0) return reinterpret_cast<const char*>(block) + __builtin_ctz(mask);
    }
}
#endif

// Whether byte c occurs at or after s.
inline bool has_byte(const char* s, char c) {
#if defined(__SSE2__)
    return *scan_byte(s, c) != '\0';
#else
    return strchr(s, c) != nullptr;
#endif
}

// The first byte at or after s that can begin a match, or the terminator.
inline const char* next_start(const re_search_plan& plan, const char* s) {
#if defined(__SSE2__)
    if (plan.range_count != 0) return scan_ranges(plan, s);
#endif
    while (*s != '\0' && !in_start_set(plan, *s)) ++s;
    return s;
}

// Whether s begins with the len bytes of lit. lit holds no NUL, so the
// comparison stops at the subject's end. Names are short: an inline loop
// beats a library call here.
inline bool begins_with(const char* s, const char* lit, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (s[i] != lit[i]) return false;
    }
    return true;
}

inline bool in_step_set(const re_plan_step& step, unsigned char b) { return (step.set[b >> 3] >> (b & 7)) & 1; }

// Runs the linear program of the plan at e.input_pos, with the same greedy
// order as the general matcher: each repetition takes its longest run and
// gives bytes back one at a time, the latest repetition first. 1 with
// e.input_pos at the end of the match, 0, or RE_ERR_NO_MEMORY when the
// search has used up its steps.
int linear_try(exec& e, const re_search_plan& plan) {
    struct Frame {
        int step;          // the repetition
        const char* from;  // where its run begins
        ptrdiff_t count;   // bytes it takes now
    } frames[RE_PLAN_MAX_STEPS];
    int depth = 0;
    int i = 0;
    const char* p = e.input_pos;
    const int n = plan.linear_count;
    for (;;) {
        bool ok = true;
        while (ok && i < n) {
            if (out_of_steps(e)) return RE_ERR_NO_MEMORY;
            const re_plan_step& step = plan.linear[i];
            switch (step.kind) {
                case RE_STEP_ONE:
                    ok = *p != '\0' && in_step_set(step, static_cast<unsigned char>(*p));
                    if (ok) ++p;
                    break;
                case RE_STEP_LITERAL:
                    ok = begins_with(p, plan.linear_text + step.text_off, step.text_len);
                    if (ok) p += step.text_len;
                    break;
                case RE_STEP_AT_START:
                    ok = p == e.subject_start;
                    break;
                case RE_STEP_AT_END:
                    ok = *p == '\0';
                    break;
                default: {  // RE_STEP_STAR, RE_STEP_PLUS: the set never holds NUL
                    const char* q = p;
                    while (in_step_set(step, static_cast<unsigned char>(*q))) ++q;
                    ptrdiff_t min = step.kind == RE_STEP_PLUS ? 1 : 0;
                    ok = q - p >= min;
                    if (ok) {
                        frames[depth++] = {i, p, q - p};
                        p = q;
                    }
                    break;
                }
            }
            if (ok) ++i;
        }
        if (ok) {
            e.input_pos = p;
            return 1;
        }
        // Give back one byte of the latest repetition that can spare one;
        // when a literal follows, only where its first byte stands.
        for (;;) {
            if (depth == 0) return 0;
            Frame& f = frames[depth - 1];
            ptrdiff_t min = plan.linear[f.step].kind == RE_STEP_PLUS ? 1 : 0;
            const re_plan_step* next = f.step + 1 < n ? &plan.linear[f.step + 1] : nullptr;
            char want = next != nullptr && next->kind == RE_STEP_LITERAL ? plan.linear_text[next->text_off] : 0;
            while (--f.count >= min) {
                if (want == 0 || f.from[f.count] == want) break;
            }
            if (f.count >= min) {
                p = f.from + f.count;
                i = f.step + 1;
                break;
            }
            --depth;
        }
    }
}

void set_whole_match(exec& e, const char* from, size_t len) {
    if (e.matches == nullptr || e.match_count == 0) return;
    e.matches[0].match_start = static_cast<int>(from - e.subject_start);
    e.matches[0].match_end = static_cast<int>(from - e.subject_start + static_cast<ptrdiff_t>(len));
}

// The expression is a literal shape (see re_search_plan): answered without
// the matcher, with the same leftmost, first-alternative match.
int literal_search(exec& e, const re_search_plan& plan) {
    const char* subject = e.subject_start;
    const char* text = plan.literal_text;
    size_t len = plan.literal_lens[0];
    switch (plan.literal_kind) {
        case RE_PLAN_ANYWHERE: {
            // With the length known, the first byte is found by the
            // library's vector scan and only the rest compared here.
            size_t n = strlen(subject);
            if (n < len) return 0;
            const char* last = subject + (n - len);  // the last possible start
            for (const char* s = subject; s <= last; ++s) {
                s = static_cast<const char*>(memchr(s, text[0], static_cast<size_t>(last - s) + 1));
                if (s == nullptr) return 0;
                if (begins_with(s + 1, text + 1, len - 1)) {
                    set_whole_match(e, s, len);
                    return 1;
                }
            }
            return 0;
        }
        case RE_PLAN_PREFIX:
            if (!begins_with(subject, text, len)) return 0;
            set_whole_match(e, subject, len);
            return 1;
        case RE_PLAN_SUFFIX:
        case RE_PLAN_WHOLE: {
            size_t n = strlen(subject);
            if (n < len || (plan.literal_kind == RE_PLAN_WHOLE && n != len)) return 0;
            if (!begins_with(subject + n - len, text, len)) return 0;
            set_whole_match(e, subject + n - len, len);
            return 1;
        }
        case RE_PLAN_ANY_OF:
            // The leftmost start wins, and at one start the first alternative
            // in order (as the matcher tries them).
            for (const char* s = subject; *s != '\0'; ++s) {
                unsigned alts = plan.first_alts[static_cast<unsigned char>(*s)];
                if (alts == 0) continue;
                const char* alt = text;
                for (int i = 0; i < plan.literal_count; alt += plan.literal_lens[i], ++i) {
                    if (((alts >> i) & 1) && begins_with(s + 1, alt + 1, plan.literal_lens[i] - 1u)) {
                        set_whole_match(e, s, plan.literal_lens[i]);
                        return 1;
                    }
                }
            }
            return 0;
        default:
            re_report("corrupted regexp plan");
            return RE_ERR_INTERNAL;
    }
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

    const re_search_plan& plan = re->plan;
    if (plan.literal_kind != RE_PLAN_NONE) return literal_search(e, plan);
    if (plan.suffix_len != 0) {
        size_t n = strlen(subject);
        if (n < plan.suffix_len || memcmp(subject + n - plan.suffix_len, plan.suffix, plan.suffix_len) != 0) {
            return 0;
        }
    }
    const char* from = subject;  // no match begins before this
    if (plan.has_start_set) {
        from = next_start(plan, subject);
        if (*from == '\0') return 0;  // a match consumes its first byte
    }
    if (re->must_text != nullptr) {
        // The literal lies within the match, so after its start.
        if (re->must_len == 1) {
            if (!has_byte(from, re->must_text[0])) return 0;
        } else if (strstr(from, re->must_text) == nullptr) {
            return 0;
        }
    }
    if (re->anchored) return regtry(e, re, subject);
    if (re->first_char != 0) {
        for (const char* s = subject; (s = strchr(s, re->first_char)) != nullptr; ++s) {
            int result = regtry(e, re, s);
            if (result != 0) return result;
        }
        return 0;
    }
    if (plan.has_start_set) {
        // A match consumes its first byte, which is never the terminator.
        // from is a start already; later ones are looked for after each try.
        for (const char* s = from; *s != '\0'; s = next_start(plan, s + 1)) {
            int result = regtry(e, re, s);
            if (result != 0) return result;
            if (plan.lead_repeat != 0) {
                // Every later start within the run reaches only ends that
                // this try has already ruled out.
                e.input_pos = s;
                s += regrepeat(e, re->code + plan.lead_repeat);
                if (*s == '\0') return 0;
            }
        }
        return 0;
    }
    for (const char* s = subject;; ++s) {
        int result = regtry(e, re, s);
        if (result != 0) return result;
        if (*s == '\0') return 0;
    }
}
