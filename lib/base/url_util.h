// URL functions: splitting a URL into its parts, percent-escaping and
// unescaping, the canonical form of a project's master URL and the
// file-system-safe form of a URL (the name of a project's directory).
#ifndef NUBRA_URL_UTIL_H
#define NUBRA_URL_UTIL_H

#include <string>

#define URL_PROTOCOL_NONE 0
#define URL_PROTOCOL_HTTP 1
#define URL_PROTOCOL_HTTPS 2
#define URL_PROTOCOL_SOCKS 3

struct PARSED_URL {
    int protocol;     // URL_PROTOCOL_*: scheme recognised at the start
    char user[256];   // user name from the part before "@", else ""
    char passwd[256]; // password after the first ":" of that part, else ""
    char host[256];
    int port;         // from ":port", else 443 for https and 80 otherwise
    char file[256];   // path after the first "/" of the host part, else ""
};

// Splits url into purl. Every part is cut to 255 characters. Never fails.
void parse_url(const char* url, PARSED_URL& purl);

// Replaces the decimal byte value held in what by its two uppercase
// hexadecimal digits; what needs room for 3 bytes. Values beyond 255 keep
// their low eight bits.
void c2x(char* what);

// Decodes "%XY" escapes in place, writing at most url_size characters
// (the output is never longer than the text, so nothing beyond it is
// touched). A "%" with fewer than two characters after it is copied
// unchanged.
void unescape_url(char* url, int url_size);
void unescape_url(std::string& url);

// Copies in to out, keeping ASCII letters and digits and writing every other
// byte as "%XY". Stops when the output position reaches out_size - 3; out is
// always terminated (out_size must be at least 3).
void escape_url(const char* in, char* out, int out_size);
void escape_url(std::string& url);

// Copies in, from after its first "://" if any, to out, keeping letters,
// digits, "-", "." and "_" and writing "_" for every other byte. out must
// have room for strlen(in) + 1 bytes.
void escape_url_readable(const char* in, char* out);

// escape_url_readable, then drops one final "_": the name of a project's
// directory from its master URL. An empty input gives an empty name.
void escape_project_url(const char* in, char* out);

// Rewrites url in place as "http[s]://host/path/": "//" runs collapsed, a
// final "/" added, https kept only for a five-letter scheme. The result is
// cut to len - 1 characters; len must be at least 1.
void canonicalize_master_url(char* url, int len);
void canonicalize_master_url(std::string& url);

// True when url starts with "http://" or "https://", has a "." after the
// scheme that is not its first character, a "/" after that "." that does
// not follow it directly, and ends in "/".
bool valid_master_url(const char* url);

#endif
