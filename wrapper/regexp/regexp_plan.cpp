// Search plans: shortcuts a search may take, read off a compiled program.
// A plan may only let a search skip work; whatever it cannot prove stays
// with the matcher.
#include <cstring>

#include "regexp_program.h"

namespace {

void add_byte(re_search_plan& plan, unsigned char b) { plan.start_set[b] = 1; }

// The bytes a single-byte node (or the first byte of a literal) can match;
// false for nodes that match almost any byte (no use as a filter).
bool add_node_bytes(re_search_plan& plan, const unsigned char* node) {
    const unsigned char* op = node_operand(node);
    switch (node_kind(node)) {
        case N_LITERAL:
            add_byte(plan, op[0]);
            return true;
        case N_IN_SET:
            for (; *op; ++op) add_byte(plan, *op);
            return true;
        case N_CLASS: {
            int stored = static_cast<signed char>(op[0]);
            for (int b = 1; b < 256; ++b) {
                bool member = re_class_has(stored < 0 ? ~stored : stored, b);
                if (member != (stored < 0)) add_byte(plan, (unsigned char)b);
            }
            return true;
        }
        default:
            return false;
    }
}

enum FirstResult { CONSUMES, NULLABLE, UNKNOWN };

// Adds to the start set the bytes that the program from node can begin
// with. NULLABLE when it can reach the end without consuming a byte,
// UNKNOWN when it cannot tell (or the walk grows too long).
FirstResult first_bytes(re_search_plan& plan, const unsigned char* node, int& budget) {
    while (node != nullptr) {
        if (--budget < 0) return UNKNOWN;
        const unsigned char* next = node_next(node);
        unsigned char kind = node_kind(node);
        switch (kind) {
            case N_END:
                return NULLABLE;
            case N_AT_START:
            case N_AT_END:
            case N_WORD_START:
            case N_WORD_END:
            case N_EMPTY:
                break;  // zero width: the next node decides
            case N_LITERAL:
            case N_IN_SET:
            case N_CLASS:
                return add_node_bytes(plan, node) ? CONSUMES : UNKNOWN;
            case N_STAR:
                if (!add_node_bytes(plan, node_operand(node))) return UNKNOWN;
                break;  // may repeat zero times
            case N_PLUS:
                return add_node_bytes(plan, node_operand(node)) ? CONSUMES : UNKNOWN;
            case N_CHOICE: {
                if (next == nullptr || node_kind(next) != N_CHOICE) {
                    next = node_operand(node);
                    break;
                }
                FirstResult all = CONSUMES;
                for (; node != nullptr && node_kind(node) == N_CHOICE; node = node_next(node)) {
                    FirstResult r = first_bytes(plan, node_operand(node), budget);
                    if (r == UNKNOWN) return UNKNOWN;
                    if (r == NULLABLE) all = NULLABLE;
                }
                return all;
            }
            default:
                if ((kind >= N_OPEN && kind <= N_OPEN_9) || (kind >= N_CLOSE && kind <= N_CLOSE_9)) break;
                return UNKNOWN;  // N_ANY, N_NOT_IN_SET, N_LOOP: no useful filter
        }
        node = next;
    }
    return UNKNOWN;
}

// Appends the text of the literal nodes starting at *node; false when it
// does not fit. *node is left at the first other node.
bool take_literals(const unsigned char** node, char* text, int& len) {
    while (*node != nullptr && node_kind(*node) == N_LITERAL) {
        const char* lit = reinterpret_cast<const char*>(node_operand(*node));
        int n = static_cast<int>(strlen(lit));
        if (len + n > RE_PLAN_MAX_TEXT) return false;
        memcpy(text + len, lit, (size_t)n);
        len += n;
        *node = node_next(*node);
    }
    return true;
}

void skip_empty(const unsigned char** node) {
    while (*node != nullptr && node_kind(*node) == N_EMPTY) *node = node_next(*node);
}

// A branch of the form [^] literal... [$] followed by the end of the program.
bool literal_branch(const unsigned char* node, bool& at_start, bool& at_end, char* text, int& len) {
    skip_empty(&node);
    at_start = node != nullptr && node_kind(node) == N_AT_START;
    if (at_start) node = node_next(node);
    skip_empty(&node);
    int start = len;
    if (!take_literals(&node, text, len) || len == start) return false;
    skip_empty(&node);
    at_end = node != nullptr && node_kind(node) == N_AT_END;
    if (at_end) node = node_next(node);
    skip_empty(&node);
    return node != nullptr && node_kind(node) == N_END;
}

void plan_literals(re_search_plan& plan, const unsigned char* first) {
    const unsigned char* after = node_next(first);
    bool single = after == nullptr || node_kind(after) != N_CHOICE;
    char text[RE_PLAN_MAX_TEXT + 1];
    int len = 0;
    if (single) {
        bool at_start = false, at_end = false;
        if (!literal_branch(node_operand(first), at_start, at_end, text, len)) return;
        plan.literal_kind = at_start ? (at_end ? RE_PLAN_WHOLE : RE_PLAN_PREFIX)
                                     : (at_end ? RE_PLAN_SUFFIX : RE_PLAN_ANYWHERE);
        plan.literal_count = 1;
        plan.literal_lens[0] = (unsigned char)len;
    } else {
        int count = 0;
        for (const unsigned char* br = first; br != nullptr && node_kind(br) == N_CHOICE; br = node_next(br)) {
            bool at_start = false, at_end = false;
            int before = len;
            if (count == RE_PLAN_MAX_ALTS) return;
            if (!literal_branch(node_operand(br), at_start, at_end, text, len)) return;
            if (at_start || at_end) return;
            plan.literal_lens[count++] = (unsigned char)(len - before);
        }
        plan.literal_kind = RE_PLAN_ANY_OF;
        plan.literal_count = (unsigned char)count;
        int offset = 0;
        for (int i = 0; i < count; offset += plan.literal_lens[i], ++i) {
            unsigned char first = static_cast<unsigned char>(text[offset]);
            unsigned char second = plan.literal_lens[i] > 1 ? static_cast<unsigned char>(text[offset + 1]) : 0;
            bool known = false;
            for (int k = 0; k < plan.alt_pair_count; ++k) {
                known = known || (plan.alt_pair_first[k] == first && plan.alt_pair_second[k] == second);
            }
            if (!known) {
                plan.alt_pair_first[plan.alt_pair_count] = first;
                plan.alt_pair_second[plan.alt_pair_count++] = second;
            }
            plan.first_alts[first] |= (unsigned char)(1u << i);
        }
    }
    memcpy(plan.literal_text, text, (size_t)len);
    plan.literal_text[len] = '\0';
}

// A single branch of plain nodes that ends in literal... $: every match
// ends the subject with that text.
void plan_suffix(re_search_plan& plan, const unsigned char* first) {
    const unsigned char* after = node_next(first);
    if (after != nullptr && node_kind(after) == N_CHOICE) return;
    char text[RE_PLAN_MAX_TEXT + 1];
    int len = 0;
    for (const unsigned char* node = node_operand(first); node != nullptr;) {
        switch (node_kind(node)) {
            case N_LITERAL:
                if (!take_literals(&node, text, len)) return;  // too long to hold
                continue;
            case N_AT_END: {
                const unsigned char* next = node_next(node);
                skip_empty(&next);
                if (len > 0 && next != nullptr && node_kind(next) == N_END) {
                    memcpy(plan.suffix, text, (size_t)len);
                    plan.suffix[len] = '\0';
                    plan.suffix_len = (unsigned char)len;
                }
                return;
            }
            case N_AT_START:
            case N_ANY:
            case N_IN_SET:
            case N_NOT_IN_SET:
            case N_CLASS:
            case N_STAR:
            case N_PLUS:
            case N_WORD_START:
            case N_WORD_END:
                len = 0;  // only the literals right before "$" count
                break;
            case N_EMPTY:
                break;
            default:
                return;  // groups, alternatives, loops, the end: no suffix
        }
        node = node_next(node);
    }
}

// The bytes 1 to 255 for which has(b) holds as at most RE_PLAN_MAX_RANGES
// ranges [lo, hi]; their number, 0 when it takes more.
template <typename HAS>
unsigned char as_ranges(HAS has, unsigned char* lo, unsigned char* hi) {
    int count = 0;
    for (int b = 1; b < 256; ++b) {
        if (!has(b) || (b > 1 && has(b - 1))) continue;
        if (count == RE_PLAN_MAX_RANGES) return 0;
        int last = b;
        while (last < 255 && has(last + 1)) ++last;
        lo[count] = (unsigned char)b;
        hi[count] = (unsigned char)last;
        ++count;
    }
    return (unsigned char)count;
}

// The start set as a few ranges of bytes, when it is that simple.
void plan_ranges(re_search_plan& plan) {
    plan.range_count = as_ranges([&](int b) { return plan.start_set[b] != 0; }, plan.range_lo, plan.range_hi);
}

void set_bit(unsigned char* set, int b) { set[b >> 3] |= (unsigned char)(1u << (b & 7)); }

// The bytes a single-byte node matches, as a bit set (never the NUL).
bool single_byte_set(const unsigned char* node, unsigned char* set) {
    const unsigned char* op = node_operand(node);
    memset(set, 0, 32);
    switch (node_kind(node)) {
        case N_ANY:
            for (int b = 1; b < 256; ++b) set_bit(set, b);
            return true;
        case N_LITERAL:
            if (op[0] == 0 || op[1] != 0) return false;
            set_bit(set, op[0]);
            return true;
        case N_IN_SET:
            for (; *op; ++op) set_bit(set, *op);
            return true;
        case N_NOT_IN_SET:
            for (int b = 1; b < 256; ++b) {
                if (strchr(reinterpret_cast<const char*>(op), b) == nullptr) set_bit(set, b);
            }
            return true;
        case N_CLASS: {
            int stored = static_cast<signed char>(op[0]);
            for (int b = 1; b < 256; ++b) {
                if (re_class_has(stored < 0 ? ~stored : stored, b) != (stored < 0)) set_bit(set, b);
            }
            return true;
        }
        default:
            return false;
    }
}

// One branch of plain nodes (no groups, alternatives, loops or word
// boundaries), as the steps of a linear program.
void plan_linear(re_search_plan& plan, const unsigned char* first) {
    const unsigned char* after = node_next(first);
    if (after != nullptr && node_kind(after) == N_CHOICE) return;
    re_search_plan built;
    memset(&built, 0, sizeof built);
    int count = 0, text_len = 0;
    for (const unsigned char* node = node_operand(first); node != nullptr;) {
        unsigned char kind = node_kind(node);
        if (kind == N_END) {
            if (count == 0) return;
            memcpy(plan.linear, built.linear, sizeof plan.linear);
            memcpy(plan.linear_text, built.linear_text, sizeof plan.linear_text);
            plan.linear_count = (unsigned char)count;
            return;
        }
        if (kind == N_EMPTY) {
            node = node_next(node);
            continue;
        }
        if (count == RE_PLAN_MAX_STEPS) return;
        re_plan_step& step = built.linear[count++];
        switch (kind) {
            case N_AT_START: step.kind = RE_STEP_AT_START; break;
            case N_AT_END: step.kind = RE_STEP_AT_END; break;
            case N_LITERAL: {
                int start = text_len;
                if (!take_literals(&node, built.linear_text, text_len)) return;
                step.kind = RE_STEP_LITERAL;
                step.text_off = (unsigned char)start;
                step.text_len = (unsigned char)(text_len - start);
                continue;  // take_literals moved node on
            }
            case N_ANY:
            case N_IN_SET:
            case N_NOT_IN_SET:
            case N_CLASS:
                step.kind = RE_STEP_ONE;
                if (!single_byte_set(node, step.set)) return;
                break;
            case N_STAR:
            case N_PLUS:
                step.kind = kind == N_STAR ? RE_STEP_STAR : RE_STEP_PLUS;
                if (!single_byte_set(node_operand(node), step.set)) return;
                step.range_count = as_ranges([&](int b) { return (step.set[b >> 3] >> (b & 7)) & 1; },
                                             step.range_lo, step.range_hi);
                for (int r = 0; r < step.range_count; ++r) {
                    memset(step.range_vec_lo[r], step.range_lo[r], 16);
                    memset(step.range_vec_width[r], step.range_hi[r] - step.range_lo[r], 16);
                }
                break;
            default:
                return;
        }
        node = node_next(node);
    }
}

// Marks the linear program "A+ literal B+" (or B*) whose literal cannot
// begin inside a run of A: every try then has a single way to go.
void plan_run_literal_run(re_search_plan& plan) {
    if (plan.linear_count != 3) return;
    const re_plan_step& run = plan.linear[0];
    const re_plan_step& lit = plan.linear[1];
    const re_plan_step& tail = plan.linear[2];
    if (run.kind != RE_STEP_PLUS || run.range_count == 0 || lit.kind != RE_STEP_LITERAL) return;
    if ((tail.kind != RE_STEP_PLUS && tail.kind != RE_STEP_STAR) || tail.range_count == 0) return;
    unsigned char first = static_cast<unsigned char>(plan.linear_text[lit.text_off]);
    if ((run.set[first >> 3] >> (first & 7)) & 1) return;
    plan.literal_kind = RE_PLAN_RUN_LITERAL_RUN;
}

}  // namespace

void re_build_plan(tag_regexp* re) {
    re_search_plan& plan = re->plan;
    memset(&plan, 0, sizeof plan);
    const unsigned char* first = re->code + 1;
    if (node_kind(first) != N_CHOICE) return;
    int budget = 256;
    re_search_plan trial;
    memset(&trial, 0, sizeof trial);
    if (first_bytes(trial, first, budget) == CONSUMES) {
        memcpy(plan.start_set, trial.start_set, sizeof plan.start_set);
        plan.has_start_set = 1;
        plan_ranges(plan);
    }
    plan_literals(plan, first);
    if (plan.literal_kind != RE_PLAN_NONE) return;
    plan_suffix(plan, first);
    plan_linear(plan, first);
    plan_run_literal_run(plan);
    const unsigned char* after = node_next(first);
    const unsigned char* lead = node_operand(first);
    if ((after == nullptr || node_kind(after) != N_CHOICE) &&
        (node_kind(lead) == N_PLUS || node_kind(lead) == N_STAR)) {
        plan.lead_repeat = static_cast<unsigned short>(node_operand(lead) - re->code);
    }
}
