// The general matcher: backtracking over the compiled program, with the open
// choice points on an explicit stack and a memo of the points already
// entered at each position.
//
// Whether the program matches from a node at a position depends on nothing
// else (there are no back-references, and a group's offsets are only written
// once the whole match has succeeded), so a node reached a second time at
// the same position cannot lead anywhere new: the first time led nowhere,
// since the search goes on. (It cannot still be under way further down the
// stack: the compiler refuses to repeat an operand that can match the empty
// string, so every way back to a loop consumes a byte.) Failing it at once
// keeps the order in which matches are found, and with it every result. The
// memo keeps the choice points and the node after each repetition, which
// is where its give-back loop comes back to; so each of them is tried at
// most once per position.
#include <cstdlib>
#include <cstring>

#include "regexp_match.h"

namespace {

// Searches of ordinary names finish well within this many steps; only then
// is the memo made, so that they allocate nothing.
constexpr long long RE_MEMO_AFTER = 4096;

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

bool is_open(unsigned char kind) { return kind >= N_OPEN && kind <= N_OPEN_9; }
bool is_close(unsigned char kind) { return kind >= N_CLOSE && kind <= N_CLOSE_9; }

// Bytes of the node at p in the program's layout (a repetition's operand
// node follows it and counts as a node of its own); 0 for an unknown kind.
size_t node_size(const unsigned char* p) {
    unsigned char kind = node_kind(p);
    switch (kind) {
        case N_LITERAL:
        case N_IN_SET:
        case N_NOT_IN_SET:
            return RE_NODE_HEADER + strlen(operand_text(p)) + 1;
        case N_CLASS:
            return RE_NODE_HEADER + 1;
        case N_OPEN:
        case N_CLOSE:
            return RE_NODE_HEADER + RE_GROUP_OPERAND;
        default:
            if (kind <= N_WORD_END || is_open(kind) || is_close(kind)) return RE_NODE_HEADER;
            return 0;
    }
}

// Whether node is a choice point when the matcher comes to it.
bool is_choice_point(const unsigned char* node) {
    unsigned char kind = node_kind(node);
    if (kind == N_STAR || kind == N_PLUS) return true;
    const unsigned char* next = node_next(node);
    return kind == N_CHOICE && next != nullptr && node_kind(next) == N_CHOICE;
}

// Numbers the points the memo keeps (the choice points, and the node after
// each repetition, where its give-back loop comes back to) and allocates
// their bits, one per position of the subject, its end included.
int memo_start(re_exec_state& e) {
    // The program's last node is the top level's N_END.
    const unsigned char* end = e.code + 1;
    size_t most_points = 0;
    for (;;) {
        size_t size = node_size(end);
        if (size == 0 || end + size - e.code > RE_MAX_PROGRAM + 1) {
            re_report("regexp corruption");
            return RE_ERR_INTERNAL;
        }
        unsigned char kind = node_kind(end);
        if (kind == N_CHOICE) most_points++;
        if (kind == N_STAR || kind == N_PLUS) most_points += 2;
        if (kind == N_END) break;
        end += size;
    }
    const size_t code_len = static_cast<size_t>(end + RE_NODE_HEADER - e.code);
    const size_t stride = strlen(e.subject_start) + 1;
    const size_t index_bytes = code_len * sizeof(uint16_t);
    if (most_points != 0 && stride > (SIZE_MAX - 7) / most_points) {
        re_report("out of memory for the match memo");
        return RE_ERR_NO_MEMORY;
    }
    const size_t bit_bytes = (most_points * stride + 7) / 8;
    void* block = calloc(1, index_bytes + bit_bytes);
    if (block == nullptr) {
        re_report("out of memory for the match memo");
        return RE_ERR_NO_MEMORY;
    }
    uint16_t* index = static_cast<uint16_t*>(block);
    uint16_t points = 0;
    for (const unsigned char* q = e.code + 1; q <= end; q += node_size(q)) {
        if (!is_choice_point(q)) continue;
        if (index[q - e.code] == 0) index[q - e.code] = ++points;
        const unsigned char* next = node_next(q);
        bool repetition = node_kind(q) == N_STAR || node_kind(q) == N_PLUS;
        if (repetition && next != nullptr && next > e.code && next <= end && index[next - e.code] == 0)
            index[next - e.code] = ++points;
    }
    e.memo_index = index;
    e.memo_bits = static_cast<unsigned char*>(block) + index_bytes;
    e.memo_stride = stride;
    return 0;
}

// The memo's byte and bit for the point numbered point (from 1) at pos.
inline unsigned char& memo_byte(re_exec_state& e, uint16_t point, const char* pos, unsigned char& mask) {
    size_t bit = (point - 1u) * e.memo_stride + static_cast<size_t>(pos - e.subject_start);
    mask = static_cast<unsigned char>(1u << (bit & 7));
    return e.memo_bits[bit >> 3];
}

// Whether the memo holds node at pos: the program from there was tried
// before in this search and, since the search goes on, led nowhere. Marks
// it when mark is set. Always false until the memo is made.
inline bool memo_holds(re_exec_state& e, const unsigned char* node, const char* pos, bool mark) {
    if (e.memo_bits == nullptr) return false;
    uint16_t point = e.memo_index[node - e.code];
    if (point == 0) return false;
    unsigned char mask;
    unsigned char& byte = memo_byte(e, point, pos, mask);
    if (byte & mask) return true;
    if (mark) byte |= mask;
    return false;
}

bool push(re_exec_state& e, const re_frame& f) {
    if (e.frame_count == e.frame_capacity) {
        size_t capacity = e.frame_capacity * 2;
        if (capacity > SIZE_MAX / sizeof(re_frame)) return false;
        re_frame* grown;
        if (e.frames == e.inline_frames) {
            grown = static_cast<re_frame*>(malloc(capacity * sizeof(re_frame)));
            if (grown != nullptr) memcpy(grown, e.frames, e.frame_count * sizeof(re_frame));
        } else {
            grown = static_cast<re_frame*>(realloc(e.frames, capacity * sizeof(re_frame)));
        }
        if (grown == nullptr) return false;
        e.frames = grown;
        e.frame_capacity = capacity;
    }
    e.frames[e.frame_count++] = f;
    return true;
}

int out_of_stack() {
    re_report("out of memory for the matcher's stack");
    return RE_ERR_NO_MEMORY;
}

// Lowers the count of the repetition frame f to the next one the rest can
// follow: at least f.min, with f.want (when set) at its end, and not an end
// the memo already rules out. False when none is left.
inline bool give_back(re_exec_state& e, re_frame& f) {
    for (ptrdiff_t n = f.count - 1; n >= f.min; --n) {
        if (f.want != 0 && f.pos[n] != f.want) continue;
        if (memo_holds(e, f.node, f.pos + n, false)) continue;
        f.count = n;
        return true;
    }
    return false;
}

// Walks the program from scan at e.input_pos, pushing a frame at every
// choice point and group boundary: 1 at the program's end, 0 when a node
// does not match, a negative code otherwise.
int advance(re_exec_state& e, const unsigned char* scan) {
    for (;;) {
        if (scan == nullptr) {
            re_report("corrupted pointers");
            return RE_ERR_INTERNAL;
        }
        if (e.memo_bits == nullptr && ++e.steps > RE_MEMO_AFTER) {
            int status = memo_start(e);
            if (status != 0) return status;
        }
        if (memo_holds(e, scan, e.input_pos, true)) return 0;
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
                // A single alternative is no choice point.
                if (next != nullptr && node_kind(next) == N_CHOICE) {
                    if (!push(e, {scan, e.input_pos, 0, RE_FRAME_CHOICE, 0, 0})) return out_of_stack();
                }
                next = node_operand(scan);
                break;
            case N_STAR:
            case N_PLUS: {
                // Greedy: the longest run first, then one byte less at a time.
                ptrdiff_t min = kind == N_STAR ? 0 : 1;
                const char* from = e.input_pos;
                ptrdiff_t most = re_repeat_run(e, node_operand(scan));
                if (next != nullptr && node_kind(next) == N_END) {
                    // Nothing follows: the longest run is the match.
                    if (most < min) return 0;
                    break;
                }
                char want = next != nullptr && node_kind(next) == N_LITERAL ? operand_text(next)[0] : 0;
                re_frame f = {next, from, most + 1, RE_FRAME_REPEAT, static_cast<unsigned char>(min), want};
                if (!give_back(e, f)) return 0;
                if (!push(e, f)) return out_of_stack();
                e.input_pos = from + f.count;
                break;
            }
            default:
                if (!is_open(kind) && !is_close(kind)) {
                    re_report("regexp corruption");
                    return RE_ERR_INTERNAL;
                }
                // Only the groups the caller has entries for are recorded.
                if (node_group(scan, is_open(kind) ? N_OPEN : N_CLOSE) < e.match_count &&
                    !push(e, {scan, e.input_pos, 0, RE_FRAME_GROUP, 0, 0}))
                    return out_of_stack();
                break;
        }
        scan = next;
    }
}

// Resumes the latest choice point that has a way left: sets scan and
// e.input_pos to it. False when none is left.
bool backtrack(re_exec_state& e, const unsigned char*& scan) {
    while (e.frame_count > 0) {
        re_frame& f = e.frames[e.frame_count - 1];
        if (f.type == RE_FRAME_CHOICE) {
            const unsigned char* alt = node_next(f.node);
            if (alt != nullptr && node_kind(alt) == N_CHOICE) {
                f.node = alt;
                e.input_pos = f.pos;
                scan = node_operand(alt);
                return true;
            }
        } else if (f.type == RE_FRAME_REPEAT) {
            if (give_back(e, f)) {
                e.input_pos = f.pos + f.count;
                scan = f.node;
                return true;
            }
        }
        e.frame_count--;
    }
    return false;
}

// The boundaries on the stack, latest first: a group inside a repetition
// reports its last iteration.
void record_groups(re_exec_state& e) {
    if (e.matches == nullptr) return;
    for (size_t i = e.frame_count; i-- > 0;) {
        const re_frame& f = e.frames[i];
        if (f.type != RE_FRAME_GROUP) continue;
        bool open = is_open(node_kind(f.node));
        int group = node_group(f.node, open ? N_OPEN : N_CLOSE);  // below match_count, as pushed
        int& field = open ? e.matches[group].match_start : e.matches[group].match_end;
        if (field == -1) field = static_cast<int>(f.pos - e.subject_start);
    }
}

}  // namespace

void re_state_free(re_exec_state& e) {
    if (e.frames != e.inline_frames) free(e.frames);
    e.frames = e.inline_frames;
    e.frame_capacity = RE_INLINE_FRAMES;
    free(e.memo_index);
    e.memo_index = nullptr;
    e.memo_bits = nullptr;
}

int re_match_here(re_exec_state& e) {
    e.frame_count = 0;
    const unsigned char* scan = e.code + 1;
    for (;;) {
        int result = advance(e, scan);
        if (result == 1) {
            record_groups(e);
            return 1;
        }
        if (result < 0) return result;
        if (!backtrack(e, scan)) return 0;
    }
}

ptrdiff_t re_repeat_run(re_exec_state& e, const unsigned char* node) {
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
