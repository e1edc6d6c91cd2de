// Small backtracking regular-expression engine.
//
// An expression is compiled once into a compact byte program held in one heap
// block (`tag_regexp`), then searched against NUL-terminated byte strings.
// Dialect: alternation "|", groups "( )", greedy "*", "+", "?", anchors "^" and
// "$", ".", sets "[...]" and "[^...]", class escapes "\d" (and the negated
// "\D"), word boundaries "\<" and "\>", and "\x" for a literal x.
//
// Bounds. With m the program's size and n the subject's length, one search
// tries each choice point (alternative or repetition) at most once per
// position of the subject, so it takes time at most proportional to
// m * n * (m + n), and memory for one bit per choice point and position
// plus a backtracking stack of at most some m * n entries. The bits are
// made only by a search that has taken more than 4,096 steps, and the stack
// goes to the heap only past 32 entries: searches of file names allocate
// nothing. The matcher does not recurse. The compiler does, once per
// level of nested groups: it refuses groups nested more than 1000 deep
// (RE_ERR_TOO_BIG) to keep its own recursion bounded.
//
// Every operation checks its arguments, reports a problem as one line
// "REGEXP ERROR: <reason>" on standard error and returns a small negative
// code that re_error() turns into text. Nothing throws.
#ifndef NUBRA_REGEXP_H
#define NUBRA_REGEXP_H

#include <cstddef>

// Result codes shared by all operations.
constexpr int RE_ERR_ARGUMENT = -1;      // null or invalid argument
constexpr int RE_ERR_TOO_BIG = -2;       // program or result too large
constexpr int RE_ERR_NO_MEMORY = -3;     // allocation failed
constexpr int RE_ERR_PARENS = -4;        // unbalanced ()
constexpr int RE_ERR_RANGE = -5;         // invalid range in []
constexpr int RE_ERR_BRACKETS = -6;      // unbalanced []
constexpr int RE_ERR_QUANTIFIER = -7;    // misplaced or invalid *, + or ?
constexpr int RE_ERR_ESCAPE = -8;        // trailing backslash
constexpr int RE_ERR_INTERNAL = -99;     // internal error or damaged program

// The largest compiled program, in bytes.
constexpr int RE_MAX_PROGRAM = 32766;

// Byte offsets of a match or group within the subject; -1 when not set.
// Entry 0 of an array is the whole match, entry k the k-th group.
struct regmatch {
    int match_start;
    int match_end;
};

// A compiled expression: a header of search shortcuts followed by the byte
// program, in one heap block. Its layout is the engine's own.
struct tag_regexp;

// Compiles expression. On success returns 0 and sets *out to a new compiled
// expression (release with re_free). Fails with -1 for a null argument, -2
// when the program would exceed RE_MAX_PROGRAM bytes or groups nest too
// deeply, -3 when the block cannot be allocated, or the syntax error's code
// (-4 to -8, -99). *out is set only on success.
int re_comp_w(tag_regexp** out, const char* expression);

// Searches subject for the leftmost match. matches may be null; otherwise its
// match_count entries are first set to -1, and on a match entry 0 and every
// group that took part (with number below match_count) are filled.
// Returns 1 for a match, 0 for none, -1 for a null or invalid argument, -3
// when the matcher's stack or memo cannot be allocated, -99 for a damaged
// program. Every subject gets its answer within the bounds above.
int re_exec_w(const tag_regexp* re, const char* subject, int match_count, regmatch* matches);

// Returns 1 + the number of groups of re, or -1 for a null or invalid re.
int re_nsubexp(const tag_regexp* re);

// Releases a compiled expression; null is allowed.
void re_free(tag_regexp* re);

// Matches re against subject into matches[0..9]. On a match returns the size
// in bytes (terminating NUL included) of the result of applying templ;
// otherwise what re_exec_w returned. -1 for a null argument or invalid re,
// -3 when the result would be larger than an int can count.
// Template: "&" or "\0" is the whole match, "\1" to "\9" groups 1 to 9,
// "\\" a backslash, "\&" an ampersand; everything else is copied.
int re_subcount_w(const tag_regexp* re, const char* subject, const char* templ,
                  regmatch matches[10]);

// Writes the result of templ for matches (from re_subcount_w on the same
// subject) into dest, which must hold the size re_subcount_w returned.
// Returns 1; -1 for a null argument; -99 when a group no longer lies within
// the subject (the subject changed since matching); dest is then incomplete.
int re_dosub_w(const char* subject, const char* templ, const regmatch* matches, char* dest);

// Matches and substitutes in one step. Sets *dest to null first. Returns 1
// with *dest a new string owned by the caller (release with re_cfree); 0 when
// there is no match; -1 for a null argument or invalid re; -3 when the result
// cannot be allocated; any other code of re_subcount_w or re_dosub_w, with
// *dest left null.
int re_sub_w(const tag_regexp* re, const char* subject, const char* templ, char** dest);

// Writes the text for code into buf, cut to buflen-1 bytes and always
// NUL-terminated, and returns buflen-1. re is not used. With a null buf or
// buflen below 1 nothing is written and -1 is returned.
int re_error(int code, const tag_regexp* re, char* buf, int buflen);

// Allocator of compiled expressions and substitution results (the process
// heap); re_malloc returns null on failure. re_cfree accepts null.
void* re_malloc(size_t size);
void re_cfree(void* p);

// Writes "REGEXP ERROR: <msg>\n" to standard error.
void re_report(const char* msg);

#endif
