// Character classes of the class escapes, ASCII only so that results do not
// depend on the locale.
#include "regexp_program.h"

namespace {

bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_control(int c) { return (c >= 0 && c < 32) || c == 127; }
bool is_graphic(int c) { return c > 32 && c < 127; }
bool is_printable(int c) { return c >= 32 && c < 127; }
bool is_punct(int c) { return is_graphic(c) && !is_alnum(c); }
bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_xdigit(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_word_char(int c) { return is_alnum(c) || c == '_'; }

}  // namespace

const char class_table[] = "mabcdglpnsuxw";

bool (*const class_table_f[RE_CLASS_COUNT])(int c) = {
    is_alnum, is_alpha, is_blank, is_control, is_digit, is_graphic, is_lower,
    is_printable, is_punct, is_space, is_upper, is_xdigit, is_word_char,
};

bool re_class_has(int cls, int c) {
    if (cls < 0 || cls >= RE_CLASS_COUNT) return false;
    return class_table_f[cls](c);
}

bool re_is_word(int c) { return is_word_char(c); }
