// XML_PARSER: a small pull parser over a MIOFILE. It hands out tags and text
// runs one at a time, skips comments, returns CDATA as text, and offers typed
// readers for simple elements. No tree, no namespaces, no validation; bytes
// pass through unchanged.
#ifndef NUBRA_XML_PARSER_H
#define NUBRA_XML_PARSER_H

#include <string>

#include "miofile.h"

// Results of the tokenizer's scans.
enum {
    SCAN_COMMENT = 1,   // a comment was skipped
    SCAN_END = 2,       // end of input (end of file/text or a zero byte)
    SCAN_CDATA = 3,     // a CDATA section was read
    SCAN_TAG = 4,       // a tag was read
    SCAN_TEXT = 5,      // text was read
    SCAN_OVERFLOW = 6   // the destination buffer was too small
};

#define XML_TOKEN_LEN 4096
// get_tag cuts longer tokens to this many characters.
#define XML_TOKEN_CUT 246

// Buffer of parse_string: the largest element value it accepts is one
// byte less.
constexpr int XML_STRING_VALUE_LEN = 262144;

class XML_PARSER {
public:
    char token[XML_TOKEN_LEN];  // last tag name or text read by get_tag
    bool token_is_tag;          // token holds a tag (false: text or CDATA)
    MIOFILE* source;            // not owned

    // Binds the parser to its source; token is meaningful after get_tag.
    explicit XML_PARSER(MIOFILE* source);

    // Reads the next token into token and sets token_is_tag. Returns false
    // when a token was read; true (stop reading) at end of input or when a
    // token of 4096 bytes or more overflowed. Tokens longer than 246
    // characters are cut to 246. With attr_buf (capacity attr_len), a tag's
    // attribute text is stored there, cut to attr_len-1 bytes; attr_buf is
    // untouched when the token is text.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);
    // The same into buf (capacity len), without the 246 cut.
    bool get(char* buf, int len, bool& is_tag, char* attr_buf = nullptr, int attr_len = 0);
    // token equals name exactly (end tags carry their "/").
    bool match_tag(const char* name);

    // Typed readers, called right after get_tag produced a start tag. Each
    // returns true when it consumed the element and stored the value; false
    // without consuming anything when token is not the tag asked for; false
    // after consuming when the value is malformed, too long or not followed
    // by the matching end tag (the output is then not written).
    bool parse_str(const char* name, char* buf, int len);   // entity-decoded; <name/> gives ""
    // As parse_str, for a text that its writer escaped: the value as written
    // may take up to six bytes a character ("&#255;"), so it is read whole and
    // refused only when the decoded text does not fit len-1 bytes.
    bool parse_escaped_str(const char* name, char* buf, int len);
    bool parse_string(const char* name, std::string& s);    // values up to XML_STRING_VALUE_LEN - 1 bytes
    bool parse_int(const char* name, int& v);                // base 0, 32-bit range
    bool parse_double(const char* name, double& v);
    bool parse_ulong(const char* name, unsigned long& v);
    bool parse_ulonglong(const char* name, unsigned long long& v);
    bool parse_bool(const char* name, bool& v);              // <name/> is true; else integer != 0

    // Reads the document's first tag, passing over an XML declaration; true
    // when it is name. token is not changed.
    bool parse_start(const char* name);
    // Skips the rest of the element whose start tag (tag) was just read,
    // nested elements included. With verbose, logs the tag and where to
    // standard error. Nothing to skip when tag contains "/", nor when tag is
    // the token and a typed reader has already consumed its end tag (an
    // empty element that the reader refused): skipping would then run on to
    // the end of the input.
    void skip_unexpected(const char* tag, bool verbose, const char* where);
    // Same, for the tag in token.
    void skip_unexpected(bool verbose, const char* where);
    // Copies the element whose start tag is in token into out as text
    // ("<tag>content</tag>", content stripped). 0 on success;
    // ERR_UNEXPECTED_XML_TAG when token is an end tag (out unchanged), or
    // when the end tag is not found within 1023 bytes or before end of input
    // (out then holds only the start tag).
    int copy_element(std::string& out);

    // Tokenizer steps, exposed for the readers above. buf has capacity len;
    // attr_buf (may be null) capacity attr_len.
    // Reads one token: skips white space and comments. Returns a SCAN_ value.
    int scan_nonws(char* buf, int len, char* attr_buf, int attr_len);
    // Scans one tag after its "<" was read.
    int scan_tag(char* buf, int len, char* attr_buf, int attr_len);
    // Skips a comment after its "<!--" was read.
    int scan_comment();
    // Reads a CDATA section's content after its "<![CDATA[" was read.
    int scan_cdata(char* buf, int len);

private:
    // A typed reader consumed the end tag of the element whose start tag is
    // in token; cleared by get_tag.
    bool token_element_closed;

    // Next byte, with a zero byte counted as end of input (-1).
    int next_byte();
    // The value of element name after its start tag, into buf (capacity len;
    // overwritten even on failure), entity-decoded unless it was CDATA.
    bool read_str_value(const char* name, char* buf, int len);
    // parse_str with the value read through scratch_len bytes of scratch.
    bool parse_str_via(const char* name, char* buf, int len, int scratch_len);
    // tag, just consumed by a reader, is the end tag of name; records that
    // the element is closed.
    bool closes(const char* tag, const char* name);
    // Reads the end tag of name into a 256-byte buffer; true when it matches.
    bool read_end_tag(const char* name);
    // Reads the text of a numeric element into buf (256 bytes); 1: text read,
    // 2: empty element (value 0), 0: failure.
    int read_number_text(const char* name, char* buf);
    // The element reading shared by the numeric readers: convert(text, value)
    // turns the text into a value, false when it is not one in range.
    template <typename T, typename CONVERT>
    bool parse_number(const char* name, T& v, CONVERT convert);
};

// Decodes &lt; &gt; &quot; &apos; &amp; and decimal &#N; references in place.
// The result is never longer than the input. A reference to 0 ends the text.
void xml_unescape(char* s);
// The same on a string.
void xml_unescape(std::string& s);

#endif
