// Searching: the search shortcuts of the plan, and the tries of the general
// matcher at each possible start.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "regexp_match.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// A straight-line program gives back bytes of its repetitions one at a time,
// which several repetitions in a row make slow on long runs. Past this many
// steps in one search the general matcher, whose memo bounds the work, takes
// over: it gives the same results.
constexpr long long RE_LINEAR_STEPS = 4096;
constexpr int RE_LINEAR_GAVE_UP = 2;

int linear_try(re_exec_state& e, const re_search_plan& plan, long long& steps);

// One try at position at: 1, 0 or a negative code.
int regtry(re_exec_state& e, const tag_regexp* re, const char* at) {
    e.input_pos = at;
    for (int i = 0; e.matches != nullptr && i < e.match_count; ++i) e.matches[i] = {-1, -1};
    int result = RE_LINEAR_GAVE_UP;
    if (re->plan.linear_count != 0 && !e.linear_off) {
        result = linear_try(e, re->plan, e.steps);
        if (result == RE_LINEAR_GAVE_UP) {
            e.linear_off = true;
            e.steps = 0;
            e.input_pos = at;
        }
    }
    if (result == RE_LINEAR_GAVE_UP) result = re_match_here(e);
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
// The aligned loads below read the bytes around a subject within its own
// sixteen; the address and thread checkers cannot tell them from an overrun
// or from a race with whoever last used those bytes, so neither looks.
#define RE_ALIGNED_OVERREAD __attribute__((no_sanitize_address, no_sanitize_thread))

// The first byte at or after s that is in one of the plan's ranges, or the
// terminator: sixteen bytes per step. The loads are aligned, so they never
// cross into a page the subject does not reach (the bytes around the
// subject in the same sixteen are read but ignored), which address
// checkers cannot tell from an overrun.
RE_ALIGNED_OVERREAD const char* scan_ranges(const re_search_plan& plan, const char* s) {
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

// The first byte at or after s in one of the plan's ranges, when byte c
// occurs at or after it; null otherwise (no match can begin anywhere). One
// pass for the start-set scan and the check of a one-byte must_text.
RE_ALIGNED_OVERREAD const char* scan_ranges_then_byte(const re_search_plan& plan, const char* s,
                                                                       char c) {
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(s) & 15u;
    const __m128i* block = reinterpret_cast<const __m128i*>(s - misalign);
    unsigned keep = 0xFFFFu << misalign;
    const __m128i zero = _mm_setzero_si128(), wanted = _mm_set1_epi8(c);
    __m128i lo[RE_PLAN_MAX_RANGES], width[RE_PLAN_MAX_RANGES];
    const int n = plan.range_count;
    for (int r = 0; r < n; ++r) {
        lo[r] = _mm_set1_epi8(static_cast<char>(plan.range_lo[r]));
        width[r] = _mm_set1_epi8(static_cast<char>(plan.range_hi[r] - plan.range_lo[r]));
    }
    const char* start = nullptr;
    for (;; ++block, keep = 0xFFFFu) {
        __m128i x = _mm_load_si128(block);
        unsigned end = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))) & keep;
        unsigned live = end != 0 ? keep & ((end & (0u - end)) - 1) : keep;  // before the terminator
        unsigned seen = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, wanted))) & live;
        if (start == nullptr) {
            __m128i hit = _mm_setzero_si128();
            for (int r = 0; r < n; ++r) {
                __m128i d = _mm_sub_epi8(x, lo[r]);
                hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(d, width[r]), d));
            }
            unsigned starts = static_cast<unsigned>(_mm_movemask_epi8(hit)) & live;
            if (starts != 0) {
                int at = __builtin_ctz(starts);
                start = reinterpret_cast<const char*>(block) + at;
                seen &= ~((1u << at) - 1);  // only at or after the start
            }
        }
        if (start != nullptr && seen != 0) return start;
        if (end != 0) return nullptr;
    }
}

// The end of the run of bytes at s that lie in one of the step's ranges
// (which never hold the NUL): the same aligned loads as above.
RE_ALIGNED_OVERREAD const char* run_end(const re_plan_step& step, const char* s) {
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(s) & 15u;
    const __m128i* block = reinterpret_cast<const __m128i*>(s - misalign);
    unsigned keep = 0xFFFFu << misalign;
    const int n = step.range_count;
    for (;; ++block, keep = 0xFFFFu) {
        __m128i x = _mm_load_si128(block);
        __m128i in = _mm_setzero_si128();
        for (int r = 0; r < n; ++r) {
            __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(step.range_vec_lo[r]));
            __m128i width = _mm_loadu_si128(reinterpret_cast<const __m128i*>(step.range_vec_width[r]));
            __m128i d = _mm_sub_epi8(x, lo);
            in = _mm_or_si128(in, _mm_cmpeq_epi8(_mm_min_epu8(d, width), d));
        }
        unsigned out = ~static_cast<unsigned>(_mm_movemask_epi8(in)) & keep & 0xFFFFu;  // only this block
        if (out != 0) return reinterpret_cast<const char*>(block) + __builtin_ctz(out);
    }
}

// The first c or terminator at or after s, like strchr but without its
// set-up cost on short subjects (the same aligned loads as above).
RE_ALIGNED_OVERREAD const char* scan_byte(const char* s, char c) {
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

// The first position at or after s, before the terminator, whose block
// mask (hits_of on the sixteen bytes) has its bit set and that check
// accepts; null when there is none. The same aligned loads as above.
template <typename HITS, typename CHECK>
RE_ALIGNED_OVERREAD inline const char* find_candidate(const char* s, HITS hits_of, CHECK check) {
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(s) & 15u;
    const __m128i* block = reinterpret_cast<const __m128i*>(s - misalign);
    unsigned keep = 0xFFFFu << misalign;
    const __m128i zero = _mm_setzero_si128();
    for (;; ++block, keep = 0xFFFFu) {
        __m128i x = _mm_load_si128(block);
        unsigned end = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))) & keep;
        unsigned hits = hits_of(x) & keep;
        if (end != 0) hits &= (end & (0u - end)) - 1;  // only before the terminator
        for (; hits != 0; hits &= hits - 1) {
            const char* p = reinterpret_cast<const char*>(block) + __builtin_ctz(hits);
            if (check(p)) return p;
        }
        if (end != 0) return nullptr;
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
// e.input_pos at the end of the match, 0, or RE_LINEAR_GAVE_UP once steps
// (counted over the search) passes RE_LINEAR_STEPS.
int linear_try(re_exec_state& e, const re_search_plan& plan, long long& steps) {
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
            if (++steps > RE_LINEAR_STEPS) return RE_LINEAR_GAVE_UP;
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
#if defined(__SSE2__)
                    if (step.range_count != 0) {
                        q = run_end(step, p);
                    } else
#endif
                    {
                        while (in_step_set(step, static_cast<unsigned char>(*q))) ++q;
                    }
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

// Where a literal shape reports its match.
struct whole_match_out {
    const char* subject_start;
    regmatch* matches;  // null, or match_count > 0 entries
    int match_count;
};

void set_whole_match(const whole_match_out& e, const char* from, size_t len) {
    if (e.matches == nullptr || e.match_count == 0) return;
    e.matches[0].match_start = static_cast<int>(from - e.subject_start);
    e.matches[0].match_end = static_cast<int>(from - e.subject_start + static_cast<ptrdiff_t>(len));
}

#if defined(__SSE2__)
// Bit i set when byte i of x lies in one of the step's ranges.
inline unsigned range_bits(const re_plan_step& step, __m128i x) {
    __m128i in = _mm_setzero_si128();
    for (int r = 0; r < step.range_count; ++r) {
        __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(step.range_vec_lo[r]));
        __m128i width = _mm_loadu_si128(reinterpret_cast<const __m128i*>(step.range_vec_width[r]));
        __m128i d = _mm_sub_epi8(x, lo);
        in = _mm_or_si128(in, _mm_cmpeq_epi8(_mm_min_epu8(d, width), d));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(in));
}

constexpr int RE_WINDOW_BLOCKS = 4;  // 64 bytes: one bit of a 64-bit mask each

// RE_PLAN_RUN_LITERAL_RUN, "A+ literal B+" (or B*): a match starts a run of A, the
// literal follows the whole run and B takes its whole run after it, so the
// leftmost match is the first run of A that the literal and B follow. Read
// as bit masks of the aligned blocks up to the terminator, with the same
// loads as the scans above; RE_LINEAR_GAVE_UP when the subject does not
// end within the first 64 bytes of them (the caller searches as usual).
RE_ALIGNED_OVERREAD int run_literal_run_search(const whole_match_out& out,
                                               const re_search_plan& plan) {
    const re_plan_step& run = plan.linear[0];
    const re_plan_step& lit = plan.linear[1];
    const re_plan_step& tail = plan.linear[2];
    const char* text = plan.linear_text + lit.text_off;
    const int len = lit.text_len;
    const uintptr_t misalign = reinterpret_cast<uintptr_t>(out.subject_start) & 15u;
    const char* base = out.subject_start - misalign;
    const __m128i zero = _mm_setzero_si128(), first = _mm_set1_epi8(text[0]);
    uint64_t in_run = 0, in_tail = 0, at_first = 0, ends = 0;
    // The loads stay in this function, which the address checker leaves alone.
    auto take = [&](int k, __m128i x) {
        const int shift = 16 * k;
        in_run |= static_cast<uint64_t>(range_bits(run, x)) << shift;
        in_tail |= static_cast<uint64_t>(range_bits(tail, x)) << shift;
        at_first |= static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, first))) << shift;
        ends |= static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))) << shift;
        ends &= ~uint64_t{0} << misalign;  // a terminator before the subject does not count
    };
    int k = 0;
    if ((reinterpret_cast<uintptr_t>(base) & 4095u) <= 4096u - 32u) {
        // Both blocks lie in the subject's page (of at least 4 KiB):
        // reading the second one when the subject ends in the first saves
        // a branch that names of mixed lengths do not predict (its bytes
        // are ignored).
        take(0, _mm_load_si128(reinterpret_cast<const __m128i*>(base)));
        take(1, _mm_load_si128(reinterpret_cast<const __m128i*>(base) + 1));
        k = 2;
    }
    for (; k < RE_WINDOW_BLOCKS && ends == 0; ++k) {
        take(k, _mm_load_si128(reinterpret_cast<const __m128i*>(base) + k));
    }
    if (ends == 0) return RE_LINEAR_GAVE_UP;
    // The subject's bytes: from misalign up to the terminator.
    const uint64_t live = ((ends & (0 - ends)) - 1) & (~uint64_t{0} << misalign);
    in_run &= live;
    in_tail &= live;
    at_first &= live;
    const uint64_t run_starts = in_run & ~(in_run << 1);
    uint64_t good = (in_run << 1) & ~in_run & at_first;  // right after a run, the literal's first byte
    if (tail.kind == RE_STEP_PLUS) good &= in_tail >> len;
    // The match of the first literal that follows a run (at), whether found
    // or not: computed without branches, since whether a name matches is
    // what a mix of names does not predict. With found 0 the figures are
    // of no use but stay in range, and the entry is set to -1.
    auto report = [&](int found, int at) {
        const int start = 63 - __builtin_clzll((run_starts & ((uint64_t{1} << at) - 1)) | 1u);
        const int from = (at + len) & 63;  // before the terminator when found
        const int stop = from + __builtin_ctzll(~(in_tail >> from));
        if (out.matches != nullptr && out.match_count > 0) {
            const int none = found - 1;  // all ones when not found
            const int offset = start - static_cast<int>(misalign);
            out.matches[0].match_start = offset | none;
            out.matches[0].match_end = (offset + stop - start) | none;
        }
        return found;
    };
    if (len == 1) return report(good != 0, __builtin_ctzll(good | (uint64_t{1} << 63)));
    for (; good != 0; good &= good - 1) {
        const int at = __builtin_ctzll(good);
        if (begins_with(base + at + 1, text + 1, static_cast<size_t>(len - 1))) return report(1, at);
    }
    return 0;
}
#endif

// The expression is a literal shape (see re_search_plan): answered without
// the matcher, with the same leftmost, first-alternative match.
int literal_search(const whole_match_out& e, const re_search_plan& plan) {
    const char* subject = e.subject_start;
    const char* text = plan.literal_text;
    size_t len = plan.literal_lens[0];
    switch (plan.literal_kind) {
        case RE_PLAN_ANYWHERE: {
#if defined(__SSE2__)
            // One pass over the subject: positions holding the first two
            // bytes of the literal, then the rest compared there.
            const __m128i first = _mm_set1_epi8(text[0]), second = _mm_set1_epi8(len > 1 ? text[1] : text[0]);
            const char* at = find_candidate(
                subject,
                [&](__m128i x) {
                    unsigned f = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, first)));
                    unsigned n = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, second)));
                    return len > 1 ? f & ((n >> 1) | 0x8000u) : f;  // the 16th byte's follower is in the next block
                },
                [&](const char* p) { return begins_with(p + 1, text + 1, len - 1); });
            if (at == nullptr) return 0;
            set_whole_match(e, at, len);
            return 1;
#endif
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
        case RE_PLAN_ANY_OF: {
            // The leftmost start wins, and at one start the first alternative
            // in order (as the matcher tries them).
#if defined(__SSE2__)
            // Positions that begin with the first two bytes of some
            // alternative; the alternatives are then tried there in order.
            __m128i firsts[RE_PLAN_MAX_ALTS], seconds[RE_PLAN_MAX_ALTS];
            const int pairs = plan.alt_pair_count;
            for (int i = 0; i < pairs; ++i) {
                firsts[i] = _mm_set1_epi8(static_cast<char>(plan.alt_pair_first[i]));
                seconds[i] = _mm_set1_epi8(static_cast<char>(plan.alt_pair_second[i]));
            }
            size_t matched_len = 0;
            const char* at = find_candidate(
                subject,
                [&](__m128i x) {
                    unsigned hits = 0;
                    for (int i = 0; i < pairs; ++i) {
                        unsigned f = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, firsts[i])));
                        unsigned n = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, seconds[i])));
                        hits |= plan.alt_pair_second[i] == 0 ? f : f & ((n >> 1) | 0x8000u);
                    }
                    return hits;
                },
                [&](const char* p) {
                    unsigned alts = plan.first_alts[static_cast<unsigned char>(*p)];
                    const char* alt = text;
                    for (int i = 0; i < plan.literal_count; alt += plan.literal_lens[i], ++i) {
                        if (((alts >> i) & 1) && begins_with(p + 1, alt + 1, plan.literal_lens[i] - 1u)) {
                            matched_len = plan.literal_lens[i];
                            return true;
                        }
                    }
                    return false;
                });
            if (at == nullptr) return 0;
            set_whole_match(e, at, matched_len);
            return 1;
#endif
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
        }
        default:
            re_report("corrupted regexp plan");
            return RE_ERR_INTERNAL;
    }
}

// The leftmost match of re in the subject of e: 1, 0 or a negative code.
int search(re_exec_state& e, const tag_regexp* re, const char* subject) {
    const re_search_plan& plan = re->plan;
    if (plan.suffix_len != 0) {
        size_t n = strlen(subject);
        if (n < plan.suffix_len || memcmp(subject + n - plan.suffix_len, plan.suffix, plan.suffix_len) != 0) {
            return 0;
        }
    }
    const char* from = subject;  // no match begins before this
    bool must_seen = false;
#if defined(__SSE2__)
    if (plan.has_start_set && plan.range_count != 0 && re->must_len == 1) {
        from = scan_ranges_then_byte(plan, subject, re->must_text[0]);
        if (from == nullptr) return 0;
        must_seen = true;
    }
#endif
    if (plan.has_start_set && !must_seen) {
        from = next_start(plan, subject);
        if (*from == '\0') return 0;  // a match consumes its first byte
    }
    if (re->must_text != nullptr && !must_seen) {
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
                s += re_repeat_run(e, re->code + plan.lead_repeat);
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
    const int count = (matches != nullptr && match_count > 0) ? match_count : 0;
    for (int i = 0; i < count; ++i) matches[i] = {-1, -1};
    if (re->plan.literal_kind != RE_PLAN_NONE) {
        if (re->plan.literal_kind != RE_PLAN_RUN_LITERAL_RUN) {
            return literal_search({subject, matches, count}, re->plan);
        }
#if defined(__SSE2__)
        int result = run_literal_run_search({subject, matches, count}, re->plan);
        if (result != RE_LINEAR_GAVE_UP) return result;  // else too long for the masks: searched below
#endif
    }
    re_exec_state e;  // no zeroing of the inline frames: re_state_init sets what is read
    re_state_init(e, re->code, subject, matches, count);
    int result = search(e, re, subject);
    re_state_release(e);
    return result;
}
