// Character classes of the class escapes, ASCII only so that results do not
// depend on the locale.
#include "regexp_program.h"

namespace {

// Plain integer range tests, so negative values and bytes from 128 up belong to no class. Being
// constexpr, they serve both the function table and the bit table computed at compile time.
constexpr bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
constexpr bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_blank(int c) { return c == ' ' || c == '\t'; }
// Without the lower bound, negative values would count as control characters; NUL does count.
constexpr bool is_control(int c) { return (c >= 0 && c < 32) || c == 127; }
constexpr bool is_graphic(int c) { return c > 32 && c < 127; }
constexpr bool is_printable(int c) { return c >= 32 && c < 127; }
constexpr bool is_punct(int c) { return is_graphic(c) && !is_alnum(c); }
constexpr bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_xdigit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr bool is_word_char(int c) { return is_alnum(c) || c == '_'; }

}  // namespace

// A letter's index is its class number, which parse_escape stores in the program: \d gives 4 and
// \D gives ~4. The order must match class_table_f and the cases of class_member.
const char class_table[] = "mabcdglpnsuxw";

bool (*const class_table_f[RE_CLASS_COUNT])(int c) = {
    is_alnum, is_alpha, is_blank, is_control, is_digit, is_graphic, is_lower,
    is_printable, is_punct, is_space, is_upper, is_xdigit, is_word_char,
};

namespace {

constexpr bool class_member(int cls, int c) {
    switch (cls) {
        case 0: return is_alnum(c);
        case 1: return is_alpha(c);
        case 2: return is_blank(c);
        case 3: return is_control(c);
        case 4: return is_digit(c);
        case 5: return is_graphic(c);
        case 6: return is_lower(c);
        case 7: return is_printable(c);
        case 8: return is_punct(c);
        case 9: return is_space(c);
        case 10: return is_upper(c);
        case 11: return is_xdigit(c);
        case 12: return is_word_char(c);
        default: return false;
    }
}

constexpr re_class_bits_t make_class_bits() {
    re_class_bits_t t{};
    for (int cls = 0; cls < RE_CLASS_COUNT; ++cls) {
        // Bytes from 128 up keep the false that t{} gave them.
        for (int c = 0; c < 128; ++c) t.bits[cls][c] = class_member(cls, c);
    }
    return t;
}

}  // namespace

// Built by the compiler, so that it is ready even for expressions compiled
// during static initialisation.
constexpr re_class_bits_t re_class_bits = make_class_bits();
// The subtraction drops the terminating NUL. Only the count is checked, not the order.
static_assert(sizeof(class_table) - 1 == RE_CLASS_COUNT, "one letter per class");

// Out-of-range arguments give false before the table is indexed, so a complemented number such as
// ~4 never matches here.
bool re_class_has(int cls, int c) {
    if (cls < 0 || cls >= RE_CLASS_COUNT || c < 0 || c > 255) return false;
    return re_class_bits.bits[cls][c];
}

// 12 is the index of 'w' in class_table, so reordering the letters would break this.
bool re_is_word(int c) { return c >= 0 && c < 256 && re_class_bits.bits[12][c]; }
