// Inside a compiled expression: the search plan that regexp_plan.cpp derives
// from the program when it is compiled, and the block's header. Only the
// engine (and its tests) look here; the folders above see regexp.h.
#ifndef NUBRA_REGEXP_PLAN_H
#define NUBRA_REGEXP_PLAN_H

#include "regexp.h"

// Whole-expression shapes that a search answers without the matcher.
constexpr unsigned char RE_PLAN_NONE = 0;
constexpr unsigned char RE_PLAN_ANYWHERE = 1;  // "lit": the literal anywhere
constexpr unsigned char RE_PLAN_PREFIX = 2;    // "^lit"
constexpr unsigned char RE_PLAN_SUFFIX = 3;    // "lit$"
constexpr unsigned char RE_PLAN_WHOLE = 4;     // "^lit$"
constexpr unsigned char RE_PLAN_ANY_OF = 5;    // "lit1|lit2|...": the first that fits, leftmost
// "A+ lit B+" or "A+ lit B*" (the linear program's three steps) whose
// literal cannot begin inside a run of A: it can then only stand right
// after a whole run, so no byte is ever given back. Answered from bit masks
// of names that end within 64 bytes of their aligned start; longer subjects
// go to the linear program.
constexpr unsigned char RE_PLAN_RUN_LITERAL_RUN = 6;
constexpr int RE_PLAN_MAX_TEXT = 48;           // longest literal text a plan holds
constexpr int RE_PLAN_MAX_RANGES = 4;          // most byte ranges of a start set
constexpr int RE_PLAN_MAX_ALTS = 8;            // most alternatives of RE_PLAN_ANY_OF (bits of a byte)

// One step of a linear program (see re_search_plan).
constexpr int RE_PLAN_MAX_STEPS = 8;
struct re_plan_step {
    unsigned char kind;      // RE_STEP_*
    unsigned char text_off;  // RE_STEP_LITERAL: its text in linear_text
    unsigned char text_len;
    unsigned char set[32];   // the single-byte steps: bit (b & 7) of byte b >> 3
    // RE_STEP_STAR, RE_STEP_PLUS: set as byte ranges [lo, hi], for a scan of
    // many bytes at once; range_count 0 when it takes more than four.
    unsigned char range_count;
    unsigned char range_lo[4], range_hi[4];
    // The same as sixteen copies of lo and of hi - lo for each range, ready
    // to load into vector registers.
    unsigned char range_vec_lo[4][16], range_vec_width[4][16];
};
constexpr unsigned char RE_STEP_ONE = 1;       // one byte of set
constexpr unsigned char RE_STEP_STAR = 2;      // greedy: any number of bytes of set
constexpr unsigned char RE_STEP_PLUS = 3;      // greedy: one or more bytes of set
constexpr unsigned char RE_STEP_LITERAL = 4;   // the text
constexpr unsigned char RE_STEP_AT_START = 5;  // the subject's start
constexpr unsigned char RE_STEP_AT_END = 6;    // the subject's end

// Ways for a search to skip work, derived from the program when it is
// compiled. They never change a result; all zero means none apply.
struct re_search_plan {
    unsigned char literal_kind;                  // RE_PLAN_*: the expression is this shape
    unsigned char literal_count;                 // alternatives of the shape (1 unless ANY_OF)
    unsigned char literal_lens[RE_PLAN_MAX_ALTS];
    char literal_text[RE_PLAN_MAX_TEXT + 1];     // the literals one after another, then NUL
    unsigned char suffix_len;                    // every match ends the subject with suffix
    char suffix[RE_PLAN_MAX_TEXT + 1];
    // When not 0, the expression is one branch that begins with a greedy
    // repetition of the single-byte node at code + lead_repeat: a failed try
    // at a byte of its run rules out the rest of that run.
    unsigned short lead_repeat;
    // RE_PLAN_ANY_OF: bit i of first_alts[b] when alternative i begins with
    // byte b; and, for a scan of many bytes at once, the distinct pairs of
    // first and second bytes that alternatives begin with (second 0 for an
    // alternative of one byte).
    unsigned char first_alts[256];
    unsigned char alt_pair_count;
    unsigned char alt_pair_first[RE_PLAN_MAX_ALTS];
    unsigned char alt_pair_second[RE_PLAN_MAX_ALTS];
    // start_set as at most RE_PLAN_MAX_RANGES byte ranges [lo, hi], for a
    // scan of many bytes at once; range_count 0 when it takes more.
    unsigned char range_count;
    unsigned char range_lo[4], range_hi[4];
    // When not 0, the expression is this many steps in a row without groups
    // or alternatives; a try runs them without the general matcher.
    unsigned char linear_count;
    re_plan_step linear[RE_PLAN_MAX_STEPS];
    char linear_text[RE_PLAN_MAX_TEXT + 1];
    unsigned char has_start_set;                 // every match begins with a byte of start_set
    unsigned char start_set[256];                // 1 for each byte a match can begin with
};

// A compiled expression: this header followed directly by the program.
struct tag_regexp {
    int subexp_count;        // 1 + the number of groups
    char first_char;         // when not 0, every match begins with this byte
    char anchored;           // 1 when a match can only begin at offset 0
    const char* must_text;   // literal every match contains (points into code), or null
    int must_len;            // length of must_text
    re_search_plan plan;     // further search shortcuts
    unsigned char code[1];   // the program; code[0] is the check value
};

#endif
