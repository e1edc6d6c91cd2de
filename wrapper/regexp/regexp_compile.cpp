// Compiler: a recursive-descent parser run twice over the expression, first
// only counting the program's bytes, then emitting it into a block of exactly
// that size.
#include <cstddef>
#include <cstring>

#include "regexp_program.h"

namespace {

// What a parsing step tells its caller about the text it parsed.
constexpr int F_NONEMPTY = 1;       // always matches at least one byte
constexpr int F_SINGLE = 2;         // matches exactly one byte: N_STAR/N_PLUS can repeat it
constexpr int F_STARTS_REPEAT = 4;  // begins with a repetition

// Groups may nest this deep. Each level costs four parser frames, so a
// hostile expression stays far from the stack's end.
constexpr int RE_MAX_NESTING = 1000;

// Bytes that end a literal run.
const char* const META = "^$.[()|?+*\\";

struct comp {
    const char* parse_pos;      // position in the expression text
    int group_count;            // next group number
    unsigned char* emit_pos;    // where the next program byte goes
    unsigned char size_probe;   // emit_pos == &size_probe: only count bytes
    long long code_size;        // bytes counted
    unsigned char* emit_end;    // end of the block being filled
    int error;                  // code of the first failure, 0 while none
    int nesting;                // groups open around parse_pos
};

bool counting(const comp& c) { return c.emit_pos == &c.size_probe; }
bool is_probe(const comp& c, const unsigned char* p) { return p == &c.size_probe; }
bool is_quantifier(char ch) { return ch == '*' || ch == '+' || ch == '?'; }

unsigned char* fail(comp& c, const char* reason, int code) {
    re_report(reason);
    if (c.error == 0) c.error = code;
    return nullptr;
}

// Writes one program byte. The fill pass never writes past the block that
// the counting pass sized; a mismatch is an internal error, not an overrun.
void regc(comp& c, int b) {
    if (counting(c)) {
        c.code_size++;
    } else if (c.emit_pos < c.emit_end) {
        *c.emit_pos++ = static_cast<unsigned char>(b);
    } else if (c.error == 0) {
        fail(c, "internal error: program overrun", RE_ERR_INTERNAL);
    }
}

// Emits a node with no next node; returns where it starts.
unsigned char* regnode(comp& c, int kind) {
    unsigned char* ret = c.emit_pos;
    regc(c, kind);
    regc(c, 0);
    regc(c, 0);
    return counting(c) ? &c.size_probe : ret;
}

// Emits a group's open or close node (wide_kind N_OPEN or N_CLOSE).
unsigned char* group_node(comp& c, int wide_kind, int group) {
    if (group <= 9) return regnode(c, wide_kind + group);
    unsigned char* ret = regnode(c, wide_kind);
    regc(c, group >> 8);
    regc(c, group & 0xFF);
    return ret;
}

// Puts a node of kind in front of the operand already emitted at opnd.
void reginsert(comp& c, int kind, unsigned char* opnd) {
    if (counting(c)) {
        c.code_size += RE_NODE_HEADER;
        return;
    }
    if (c.emit_end - c.emit_pos < RE_NODE_HEADER) {
        fail(c, "internal error: program overrun", RE_ERR_INTERNAL);
        return;
    }
    memmove(opnd + RE_NODE_HEADER, opnd, static_cast<size_t>(c.emit_pos - opnd));
    c.emit_pos += RE_NODE_HEADER;
    opnd[0] = static_cast<unsigned char>(kind);
    opnd[1] = 0;
    opnd[2] = 0;
}

unsigned char* chain_next(const comp& c, unsigned char* p) {
    return is_probe(c, p) ? nullptr : node_next(p);
}

// Sets the next offset of the last node of p's chain to val.
void regtail(comp& c, unsigned char* p, unsigned char* val) {
    if (is_probe(c, p) || c.error != 0) return;
    unsigned char* scan = p;
    for (unsigned char* next; (next = node_next(scan)) != nullptr;) scan = next;
    ptrdiff_t offset = node_kind(scan) == N_LOOP ? scan - val : val - scan;
    scan[1] = static_cast<unsigned char>((offset >> 8) & 0x7F);
    scan[2] = static_cast<unsigned char>(offset & 0xFF);
}

// regtail on the operand chain of an N_CHOICE node; nothing for other kinds.
void regoptail(comp& c, unsigned char* p, unsigned char* val) {
    if (p == nullptr || is_probe(c, p) || node_kind(p) != N_CHOICE) return;
    regtail(c, node_operand(p), val);
}

unsigned char* reg(comp& c, bool paren, int* flagp);

// Bracket set after "[": its members as a NUL-terminated operand.
unsigned char* parse_set(comp& c) {
    int kind = N_IN_SET;
    if (*c.parse_pos == '^') {
        kind = N_NOT_IN_SET;
        c.parse_pos++;
    }
    unsigned char* ret = regnode(c, kind);
    if (*c.parse_pos == ']' || *c.parse_pos == '-') regc(c, *c.parse_pos++);
    while (*c.parse_pos != '\0' && *c.parse_pos != ']') {
        if (*c.parse_pos != '-') {
            regc(c, *c.parse_pos++);
            continue;
        }
        c.parse_pos++;
        if (*c.parse_pos == ']' || *c.parse_pos == '\0') {
            regc(c, '-');
            continue;
        }
        int from = static_cast<unsigned char>(c.parse_pos[-2]);
        int to = static_cast<unsigned char>(c.parse_pos[0]);
        if (from > to) return fail(c, "invalid [] range", RE_ERR_RANGE);
        for (int b = from + 1; b <= to; ++b) regc(c, b);
        c.parse_pos++;
    }
    regc(c, '\0');
    if (*c.parse_pos != ']') return fail(c, "unmatched []", RE_ERR_BRACKETS);
    c.parse_pos++;
    return ret;
}

// Escape after "\": a class, a negated class, a word boundary or a literal.
unsigned char* parse_escape(comp& c, int* flagp) {
    char ch = *c.parse_pos;
    if (ch == '\0') return fail(c, "trailing \\", RE_ERR_ESCAPE);
    c.parse_pos++;
    if (ch == '<' || ch == '>') {
        // Zero-width: no flags, so "*" and "+" refuse it like any empty operand.
        return regnode(c, ch == '<' ? N_WORD_START : N_WORD_END);
    }
    *flagp |= F_NONEMPTY | F_SINGLE;
    const char* letter = strchr(class_table, ch);
    if (letter != nullptr) {
        unsigned char* ret = regnode(c, N_CLASS);
        regc(c, static_cast<int>(letter - class_table));
        return ret;
    }
    if (ch >= 'A' && ch <= 'Z' && (letter = strchr(class_table, ch - 'A' + 'a')) != nullptr) {
        unsigned char* ret = regnode(c, N_CLASS);
        regc(c, ~static_cast<int>(letter - class_table));
        return ret;
    }
    unsigned char* ret = regnode(c, N_LITERAL);
    regc(c, ch);
    regc(c, '\0');
    return ret;
}

// A literal run up to the next special byte; before a quantifier its last
// byte is left for the next atom, so that the quantifier applies to it alone.
unsigned char* parse_literal_run(comp& c, int* flagp) {
    size_t len = strcspn(c.parse_pos, META);
    if (len == 0) return fail(c, "internal error: strcspn 0", RE_ERR_INTERNAL);
    if (len > 1 && is_quantifier(c.parse_pos[len])) len--;
    *flagp |= F_NONEMPTY;
    if (len == 1) *flagp |= F_SINGLE;
    unsigned char* ret = regnode(c, N_LITERAL);
    for (; len > 0; --len) regc(c, *c.parse_pos++);
    regc(c, '\0');
    return ret;
}

unsigned char* regatom(comp& c, int* flagp) {
    *flagp = 0;
    char ch = *c.parse_pos++;
    switch (ch) {
        case '^': return regnode(c, N_AT_START);
        case '$': return regnode(c, N_AT_END);
        case '.':
            *flagp |= F_NONEMPTY | F_SINGLE;
            return regnode(c, N_ANY);
        case '[':
            *flagp |= F_NONEMPTY | F_SINGLE;
            return parse_set(c);
        case '(': {
            int flags = 0;
            unsigned char* ret = reg(c, true, &flags);
            if (ret == nullptr) return nullptr;
            *flagp |= flags & (F_NONEMPTY | F_STARTS_REPEAT);
            return ret;
        }
        case '\0':
        case '|':
        case ')':
            return fail(c, "internal error: \\0|) unexpected", RE_ERR_INTERNAL);
        case '?':
        case '+':
        case '*':
            return fail(c, "?+* follows nothing", RE_ERR_QUANTIFIER);
        case '\\':
            return parse_escape(c, flagp);
        default:
            c.parse_pos--;
            return parse_literal_run(c, flagp);
    }
}

unsigned char* regpiece(comp& c, int* flagp) {
    int flags = 0;
    unsigned char* ret = regatom(c, &flags);
    if (ret == nullptr) return nullptr;
    char op = *c.parse_pos;
    if (!is_quantifier(op)) {
        *flagp = flags;
        return ret;
    }
    if (!(flags & F_NONEMPTY) && op != '?') return fail(c, "*+ operand could be empty", RE_ERR_QUANTIFIER);
    *flagp = op == '*' ? F_STARTS_REPEAT : op == '+' ? (F_NONEMPTY | F_STARTS_REPEAT) : 0;

    if (op == '*' && (flags & F_SINGLE)) {
        reginsert(c, N_STAR, ret);
    } else if (op == '*') {
        // X* as CHOICE(X LOOP-back-to-CHOICE) CHOICE(EMPTY)
        reginsert(c, N_CHOICE, ret);
        regoptail(c, ret, regnode(c, N_LOOP));
        regoptail(c, ret, ret);
        regtail(c, ret, regnode(c, N_CHOICE));
        regtail(c, ret, regnode(c, N_EMPTY));
    } else if (op == '+' && (flags & F_SINGLE)) {
        reginsert(c, N_PLUS, ret);
    } else if (op == '+') {
        // X+ as X CHOICE(LOOP-back-to-X) CHOICE(EMPTY)
        unsigned char* next = regnode(c, N_CHOICE);
        regtail(c, ret, next);
        regtail(c, regnode(c, N_LOOP), ret);
        regtail(c, next, regnode(c, N_CHOICE));
        regtail(c, ret, regnode(c, N_EMPTY));
    } else {
        // X? as CHOICE(X) CHOICE(EMPTY), both leading on
        reginsert(c, N_CHOICE, ret);
        regtail(c, ret, regnode(c, N_CHOICE));
        unsigned char* next = regnode(c, N_EMPTY);
        regtail(c, ret, next);
        regoptail(c, ret, next);
    }
    c.parse_pos++;
    if (is_quantifier(*c.parse_pos)) return fail(c, "nested *?+", RE_ERR_QUANTIFIER);
    return ret;
}

// One alternative: an N_CHOICE node whose operand is the chain of pieces.
unsigned char* regbranch(comp& c, int* flagp) {
    *flagp = 0;
    unsigned char* ret = regnode(c, N_CHOICE);
    unsigned char* chain = nullptr;
    while (*c.parse_pos != '\0' && *c.parse_pos != '|' && *c.parse_pos != ')') {
        int flags = 0;
        unsigned char* latest = regpiece(c, &flags);
        if (latest == nullptr) return nullptr;
        *flagp |= flags & F_NONEMPTY;
        if (chain == nullptr)
            *flagp |= flags & F_STARTS_REPEAT;
        else
            regtail(c, chain, latest);
        chain = latest;
    }
    if (chain == nullptr) regnode(c, N_EMPTY);
    return ret;
}

// The whole expression (paren false) or a group after its "(".
unsigned char* reg(comp& c, bool paren, int* flagp) {
    *flagp = F_NONEMPTY;
    unsigned char* ret = nullptr;
    int group = 0;
    if (paren) {
        if (c.group_count > RE_MAX_GROUP) return fail(c, "Too many ()", RE_ERR_INTERNAL);
        if (c.nesting > RE_MAX_NESTING) return fail(c, "() nested too deeply", RE_ERR_TOO_BIG);
        group = c.group_count++;
        ret = group_node(c, N_OPEN, group);
    }
    c.nesting++;
    int flags = 0;
    unsigned char* br = regbranch(c, &flags);
    while (br != nullptr) {
        if (ret == nullptr)
            ret = br;
        else
            regtail(c, ret, br);
        if (!(flags & F_NONEMPTY)) *flagp &= ~F_NONEMPTY;
        *flagp |= flags & F_STARTS_REPEAT;
        if (*c.parse_pos != '|') break;
        c.parse_pos++;
        br = regbranch(c, &flags);
    }
    c.nesting--;
    if (br == nullptr) return nullptr;

    unsigned char* ender = paren ? group_node(c, N_CLOSE, group) : regnode(c, N_END);
    regtail(c, ret, ender);
    for (unsigned char* p = ret; p != nullptr; p = chain_next(c, p)) regoptail(c, p, ender);

    if (paren) {
        if (*c.parse_pos != ')') return fail(c, "unterminated ()", RE_ERR_PARENS);
        c.parse_pos++;
    } else if (*c.parse_pos != '\0') {
        if (*c.parse_pos == ')') return fail(c, "unmatched ()", RE_ERR_PARENS);
        return fail(c, "internal error: junk on end", RE_ERR_INTERNAL);
    }
    return ret;
}

// One pass over the expression; returns 0 or the failure's code.
int run_pass(comp& c, const char* expression, int* flagp) {
    c.parse_pos = expression;
    c.group_count = 1;
    c.nesting = 0;
    c.error = 0;
    regc(c, RE_MAGIC);
    if (reg(c, false, flagp) == nullptr && c.error == 0) c.error = RE_ERR_INTERNAL;
    return c.error;
}

// Search hints; they only let the search skip starts that cannot match.
void set_hints(tag_regexp* re, int flags) {
    re->first_char = 0;
    re->anchored = 0;
    re->must_text = nullptr;
    re->must_len = 0;
    const unsigned char* first = re->code + 1;
    const unsigned char* after = node_next(first);
    if (after == nullptr || node_kind(after) != N_END) return;  // several alternatives

    const unsigned char* scan = node_operand(first);
    if (node_kind(scan) == N_LITERAL)
        re->first_char = static_cast<char>(node_operand(scan)[0]);
    else if (node_kind(scan) == N_AT_START)
        re->anchored = 1;

    if (!(flags & F_STARTS_REPEAT)) return;
    const char* longest = nullptr;
    size_t len = 0;
    for (; scan != nullptr; scan = node_next(scan)) {
        if (node_kind(scan) != N_LITERAL) continue;
        const char* text = reinterpret_cast<const char*>(node_operand(scan));
        size_t text_len = strlen(text);
        if (text_len >= len) {
            longest = text;
            len = text_len;
        }
    }
    re->must_text = longest;
    re->must_len = static_cast<int>(len);
}

}  // namespace

int re_comp_w(tag_regexp** out, const char* expression) {
    if (out == nullptr) {
        re_report("Invalid out regexp pointer");
        return RE_ERR_ARGUMENT;
    }
    if (expression == nullptr) {
        re_report("Invalid expression");
        return RE_ERR_ARGUMENT;
    }

    comp c{};
    c.emit_pos = &c.size_probe;
    int flags = 0;
    int status = run_pass(c, expression, &flags);
    if (status != 0) return status;
    if (c.code_size > RE_MAX_PROGRAM) {
        re_report("regexp too big");
        return RE_ERR_TOO_BIG;
    }

    size_t code_size = static_cast<size_t>(c.code_size);
    // The header's own code[1] makes the block a byte larger than needed.
    tag_regexp* re = static_cast<tag_regexp*>(re_malloc(sizeof(tag_regexp) + code_size));
    if (re == nullptr) {
        re_report("out of space");
        return RE_ERR_NO_MEMORY;
    }
    c.emit_pos = re->code;
    c.emit_end = re->code + code_size;
    status = run_pass(c, expression, &flags);
    if (status == 0 && c.emit_pos != c.emit_end) {
        re_report("internal error: size mismatch");
        status = RE_ERR_INTERNAL;
    }
    if (status != 0) {
        re_free(re);
        return status;
    }
    re->subexp_count = c.group_count;
    set_hints(re, flags);
    re_build_plan(re);
    *out = re;
    return 0;
}
