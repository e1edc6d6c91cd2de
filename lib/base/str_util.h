// Small text and time functions of the common library: duration, byte-count
// and date formatting, command-line splitting, trimming and substitution.
// None of them allocate except lf_terminate and the string-object forms.
#ifndef NUBRA_STR_UTIL_H
#define NUBRA_STR_UTIL_H

#include <string>

// Writes a duration given in days as "N yr N days N hr N min N sec " pieces
// into buf (room for 256 bytes; each piece is cut to 47 characters).
// smallest_timescale: 4 years,
// 3 days, 2 hours, 1 minutes, 0 seconds, negative whole seconds; the piece
// of that scale is shown with decimals, larger ones truncated and only when
// greater than 1, smaller ones not at all.
// Returns 0, or ERR_UNEXPECTED_NULL_POINTER when days < 0 or buf is null.
int ndays_to_string(double days, int smallest_timescale, char* buf);

// Writes seconds as "%uh%02um%02us%02u" (hours, minutes, seconds,
// hundredths) into buf, which needs room for 32 bytes. Values below 0 count
// as 0 and values beyond the unsigned range as its maximum.
void secs_to_hmsf(double secs, char* buf);

// Writes a byte count in binary units ("1.50 KB", "100 bytes"), or, when
// total_bytes is not 0, "count/total unit" with the unit chosen by the total.
// The text is cut to fit len bytes (always terminated when len > 0).
void nbytes_to_string(double nbytes, double total_bytes, char* str, int len);

// Local time of t as "%d-%b-%Y %H:%M:%S", or "---" for 0. Returns a static
// buffer that the next call overwrites (not for concurrent use).
const char* time_to_string(double t);

// Local time of t as "%Y-%m-%d %H:%M:%S.ffff" (ten-thousandths). Static
// buffer as above.
const char* precision_time_to_string(double t);

// Elapsed seconds as "HH:MM:SS" or "D days HH:MM:SS"; negative values keep
// the C remainder signs (-61 gives "00:-1:-1").
std::string timediff_format(double secs);

// Local time of t as "YYYYMMDDhhmmss" into buf, which needs room for 15
// bytes (the text is cut there).
void mysql_timestamp(double t, char* buf);

// Splits p in place into arguments: white space separates, a single- or
// double-quoted piece is one argument (no escapes, an unterminated quote
// runs to the end). argv receives pointers into p followed by a null; it
// must have room for every argument plus the null (not bounded here).
// Returns the number of arguments.
int parse_command_line(char* p, char** argv);

// text's words (split at blanks) after first, folded into lines of at
// most width bytes, each line after the first beginning with indent
// blanks; a word longer than a line stands alone. Each line ends in "\n".
std::string fold_words(const std::string& first, int indent, const std::string& text, int width);

// The last component of path: what follows its last '/', the whole path
// when it has none ("" for a path ending in '/').
std::string base_name(const std::string& path);

// Removes leading and trailing ASCII white space in place; a byte of 128 or
// more is never white space.
void strip_whitespace(char* str);
void strip_whitespace(std::string& str);

// Copies src to dest byte by byte forwards, terminator included; dest may
// lie inside src before it (moving text to the left).
void strcpy_overlap(char* dest, const char* src);

// Copies haystack to out replacing every occurrence of needle (left to
// right, no overlap, replaced text not searched again) by target.
// Returns 0, or ERR_BUFFER_OVERFLOW as soon as the output position plus the
// length of target reaches out_len - 1; out is then terminated where the
// copy stopped. out_len must be at least 1. An empty needle matches nothing.
int string_substitute(const char* haystack, char* out, int out_len,
                      const char* needle, const char* target);

// Removes translation markers in place: every `_("` and every `")`.
void strip_translation(char* p);

// Makes sure the heap text p (from malloc) ends in a line feed, growing it
// with realloc if needed. Returns the text, possibly moved; returns null if
// the realloc fails (p is then still valid and owned by the caller).
char* lf_terminate(char* p);

#endif
