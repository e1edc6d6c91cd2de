// The general matcher and the search state it shares with the search
// shortcuts of regexp_exec.cpp.
#ifndef NUBRA_REGEXP_MATCH_H
#define NUBRA_REGEXP_MATCH_H

#include <cstddef>
#include <cstdint>

#include "regexp_program.h"

// One entry of the matcher's backtracking stack: a choice point still open
// (an alternative or a repetition that can give bytes back), or a group
// boundary passed on the way, whose offset is recorded when the match
// succeeds.
struct re_frame {
    const unsigned char* node;  // alternative being tried; node after a repetition; group boundary
    const char* pos;            // where the alternatives or the run begin; the boundary's position
    ptrdiff_t count;            // repetition: bytes it takes now
    unsigned char type;         // RE_FRAME_*
    unsigned char min;          // repetition: fewest bytes it may take
    char want;                  // repetition: when not 0, the byte the rest must begin with
};
constexpr unsigned char RE_FRAME_CHOICE = 0;
constexpr unsigned char RE_FRAME_REPEAT = 1;
constexpr unsigned char RE_FRAME_GROUP = 2;

// Frames kept inside the state: searches of file names never go to the heap.
constexpr int RE_INLINE_FRAMES = 32;

// State of one search (all tries of one re_exec_w call).
struct re_exec_state {
    const char* input_pos;      // current position in the subject
    const char* subject_start;
    regmatch* matches;          // the caller's entries, or null
    int match_count;            // number of entries
    const unsigned char* code;  // the program (code[0] is the check value)
    bool linear_off;            // the straight-line plan gave up: the general matcher answers

    // Backtracking stack: inline_frames until it outgrows them, then heap.
    re_frame* frames;
    size_t frame_count;
    size_t frame_capacity;
    re_frame inline_frames[RE_INLINE_FRAMES];

    // Memo of choice points already entered at a position: bit
    // memo_index[node - code] * memo_stride + offset. Made only once the
    // search has taken more steps than searches of ordinary names need.
    long long steps;
    uint16_t* memo_index;       // one block: the index, then the bits
    unsigned char* memo_bits;
    size_t memo_stride;         // subject length + 1
};

// Sets up e for a search of subject with program code.
inline void re_state_init(re_exec_state& e, const unsigned char* code, const char* subject, regmatch* matches,
                          int match_count) {
    e.input_pos = subject;
    e.subject_start = subject;
    e.matches = matches;
    e.match_count = (matches != nullptr && match_count > 0) ? match_count : 0;
    e.code = code;
    e.linear_off = false;
    e.frames = e.inline_frames;
    e.frame_count = 0;
    e.frame_capacity = RE_INLINE_FRAMES;
    e.steps = 0;
    e.memo_index = nullptr;
    e.memo_bits = nullptr;
    e.memo_stride = 0;
}

// Releases the heap stack and the memo of a search that made them.
void re_state_free(re_exec_state& e);

// Releases what a search allocated; searches of ordinary names made nothing.
inline void re_state_release(re_exec_state& e) {
    if (e.frames != e.inline_frames || e.memo_index != nullptr) re_state_free(e);
}

// Runs the program from e.code + 1 at e.input_pos: 1 with e.input_pos at
// the end of the match and the groups recorded, 0 when it does not match
// here, RE_ERR_NO_MEMORY when the stack or memo cannot be allocated,
// RE_ERR_INTERNAL for a damaged program.
int re_match_here(re_exec_state& e);

// How many times in a row the single-byte node matches at e.input_pos;
// leaves e.input_pos after them.
ptrdiff_t re_repeat_run(re_exec_state& e, const unsigned char* node);

#endif
