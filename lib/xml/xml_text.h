// Line- and string-oriented XML helpers that work on raw text rather than on
// a token stream: element values out of short messages, flags, attributes,
// escaping, copying or duplicating elements from files, in-place surgery.
// Absence is reported by false or an empty output, structure errors by
// ERR_UNEXPECTED_XML_TAG; nothing is printed unless stated.
#ifndef NUBRA_XML_TEXT_H
#define NUBRA_XML_TEXT_H

#include <cstdio>
#include <string>

#include "miofile.h"

// Value of the element that begins with start_tag (given with its angle
// brackets, e.g. "<soft_link>"): the text after the first ">" at or after
// start_tag up to the next "<", cut to len-1 bytes, stripped of outer white
// space, entity-decoded. False (out untouched) when start_tag is absent, no
// ">" or "<" follows, or out/len is unusable.
bool parse_str(const char* text, const char* start_tag, char* out, int len);
// The same through a 1024-byte buffer (values cut to 1023 bytes).
bool parse_str(const char* text, const char* start_tag, std::string& out);
// Flag element name (bare name): "<name/>" or "<name />" give b = true;
// "<name>N" gives b = (strtol(N) != 0). False (b untouched) when name is
// absent, neither form is present, or the number is out of range.
bool parse_bool(const char* text, const char* name, bool& b);
// The text between the first pair of double quotes after attr (a substring
// search), cut to len-1 bytes; empty when attr or the quotes are absent.
void parse_attr(const char* text, const char* attr, char* out, int len);
// Escapes "&" and "<", writes bytes 128..255, tab, newline and CR as "&#N;",
// drops other control bytes. Stops once more than len-8 bytes are written;
// the result always fits in len bytes.
void xml_escape(const char* in, char* out, int len);
// Size of an xml_escape output buffer that holds the whole escaped form of
// any text stored in a field of field_size bytes ("&#255;" is the widest).
constexpr int xml_escaped_size(int field_size) { return field_size * 6 + 8; }
// Bytes 128..255 as "&#N;", all others copied; same cut-off as xml_escape.
void non_ascii_escape(const char* in, char* out, int len);

// After the start tag of name was read from f: *out receives a new heap text
// (free with free()) "<name>\n", the following lines (whole, of any
// length), "</name>\n" (the rest of the end tag's line is dropped). ERR_UNEXPECTED_XML_TAG at end of file,
// ERR_MALLOC_FAILED when memory runs out; *out untouched on failure.
int dup_element(FILE* f, const char* name, char** out);
// Lines of f before the first one containing end_tag, as new heap text.
// ERR_UNEXPECTED_XML_TAG at end of file or when memory runs out.
int dup_element_contents(FILE* f, const char* end_tag, char** out);
// Appends s to the heap text p (null counts as empty). ERR_MALLOC_FAILED
// when growing fails; p is then freed and null.
int strcatdup(char*& p, const char* s);

// Lines of f before the line holding end_tag, appended to out (capacity len)
// while each fits; a line that does not fit is skipped and makes the result
// ERR_UNEXPECTED_XML_TAG. End of file: ERR_UNEXPECTED_XML_TAG.
int copy_element_contents(FILE* f, const char* end_tag, char* out, int len);
// Bytes of f before end_tag (nothing after it is consumed).
// ERR_UNEXPECTED_XML_TAG at end of file.
int copy_element_contents(FILE* f, const char* end_tag, std::string& out);
// Lines of in before the line holding end_tag; a line of len-1 bytes or more,
// or longer than the room left, stops with ERR_UNEXPECTED_XML_TAG, as does end
// of input.
int copy_element_contents(MIOFILE& in, const char* end_tag, char* out, int len);
// Lines of in before the line holding end_tag; at end of input writes
// "copy_element_contents(): no end tag\n" to stderr, ERR_UNEXPECTED_XML_TAG.
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out);
// Skips the element whose start tag is on line, reading further lines from
// in until its end tag. 0 when skipped, ERR_UNEXPECTED_XML_TAG when line holds
// no tag or input ends first.
int skip_unrecognized(char* line, MIOFILE& in);
// Copies in to out. ERR_FWRITE_FAILED on a short write, ERR_FREAD_FAILED on a
// read error, else 0.
int copy_stream(FILE* in, FILE* out);

// In-place surgery on text, a buffer of text_size bytes holding a
// NUL-terminated string. None writes past text_size.
// Replaces what lies between start_tag and the next end_tag. 0 on success;
// ERR_NOT_FOUND when a tag is missing, ERR_BUFFER_OVERFLOW when the result
// would not fit; text unchanged on failure.
int replace_element_contents(char* text, const char* start_tag, const char* end_tag,
                             const char* replacement, int text_size);
// Removes everything from start_tag through the first end_tag after it
// (the text only shrinks). False when either is missing.
bool remove_element(char* text, const char* start_tag, const char* end_tag);
// Replaces the first occurrence of old. False (text unchanged) when old is
// absent or the result would not fit.
bool str_replace(char* text, const char* old, const char* replacement, int text_size);
// When in holds <venue name="VENUE">, out is the text after that tag up to
// the first "</venue"; otherwise out is in without its "<venue ...</venue>"
// sections. out (capacity len) is always NUL-terminated and cut to len-1.
void extract_venue(const char* in, const char* venue, char* out, int len);
// Next line of the in-memory text in, without its newline, cut to len-1
// bytes; in moves past the newline. Null when no newline is left.
char* sgets(char* out, int len, char*& in);

#endif
