// Layout of a compiled program, shared by the compiler and the matcher.
//
// A program is the check value RE_MAGIC followed by nodes. Each node is one
// byte of kind, a 15-bit offset to the next node (high byte first; 0 for
// none; counted backwards for N_LOOP), then its operand.
#ifndef NUBRA_REGEXP_PROGRAM_H
#define NUBRA_REGEXP_PROGRAM_H

#include "regexp_plan.h"

constexpr unsigned char RE_MAGIC = 0x9C;

enum re_node_kind : unsigned char {
    N_END = 0,         // end of the program: success
    N_AT_START = 1,    // empty string at the start of the subject
    N_AT_END = 2,      // empty string at the end of the subject
    N_ANY = 3,         // any one byte
    N_IN_SET = 4,      // one byte of the operand string
    N_NOT_IN_SET = 5,  // one byte not in the operand string
    N_CHOICE = 6,      // operand sub-program, or else the next N_CHOICE
    N_LOOP = 7,        // nothing; next offset leads back to a loop start
    N_LITERAL = 8,     // the operand string
    N_EMPTY = 9,       // the empty string
    N_STAR = 10,       // zero or more of the single-byte operand node
    N_PLUS = 11,       // one or more of the single-byte operand node
    N_CLASS = 12,      // one byte of the class in the operand byte
    N_WORD_START = 13, // a word begins here
    N_WORD_END = 14,   // no word character follows
    N_OPEN = 20,       // start of group n (2-byte operand) for n >= 10
    N_OPEN_1 = 21,     // N_OPEN_1 + k - 1: start of group k, 1 <= k <= 9
    N_OPEN_9 = 29,
    N_CLOSE = 30,      // end of group n (2-byte operand) for n >= 10
    N_CLOSE_1 = 31,
    N_CLOSE_9 = 39,
};

// Bytes of kind and next offset in front of every operand.
constexpr int RE_NODE_HEADER = 3;

// Group numbers from 10 on are stored in two bytes, high byte first, so that
// every number the compiler accepts (up to RE_MAX_GROUP) survives intact.
constexpr int RE_GROUP_OPERAND = 2;
constexpr int RE_MAX_GROUP = 32766;

inline unsigned char node_kind(const unsigned char* p) { return p[0]; }
inline const unsigned char* node_operand(const unsigned char* p) { return p + RE_NODE_HEADER; }
inline unsigned char* node_operand(unsigned char* p) { return p + RE_NODE_HEADER; }

// The next node after p, or null when p has none.
inline const unsigned char* node_next(const unsigned char* p) {
    int offset = ((p[1] & 0x7F) << 8) | p[2];
    if (offset == 0) return nullptr;
    return node_kind(p) == N_LOOP ? p - offset : p + offset;
}
inline unsigned char* node_next(unsigned char* p) {
    return const_cast<unsigned char*>(node_next(static_cast<const unsigned char*>(p)));
}

// Group number of an open or close node (operand-free kinds for 1 to 9).
inline int node_group(const unsigned char* p, unsigned char wide_kind) {
    if (node_kind(p) != wide_kind) return node_kind(p) - wide_kind;
    const unsigned char* op = node_operand(p);
    return (op[0] << 8) | op[1];
}

// Character classes: a class number is a letter's position in class_table.
// A negated class is stored as ~number (always negative, also for class 0).
constexpr int RE_CLASS_COUNT = 13;
extern const char class_table[];
extern bool (*const class_table_f[RE_CLASS_COUNT])(int c);

// Whether byte c belongs to class number cls (0 <= cls < RE_CLASS_COUNT);
// bytes above 127 belong to no class.
bool re_class_has(int cls, int c);

// The classes as a table: bits[cls][byte], for the matcher's inner loops.
struct re_class_bits_t {
    bool bits[RE_CLASS_COUNT][256];
};
extern const re_class_bits_t re_class_bits;

// A word character: ASCII letter, digit or "_".
bool re_is_word(int c);

// Fills re->plan from its program (and hints); called once by re_comp_w.
void re_build_plan(tag_regexp* re);

#endif
