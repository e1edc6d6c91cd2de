#include "url_util.h"

#include "str_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Copies src into dst of size dst_size, cutting and always terminating.
void copy_bounded(char* dst, size_t dst_size, const char* src) {
    snprintf(dst, dst_size, "%s", src);
}

const char kHexDigits[] = "0123456789ABCDEF";

// Value of one hexadecimal digit; anything below 'A' is read as a decimal
// digit and letters of either case count from 10.
int hex_digit_value(unsigned char c) {
    if (c >= 'A') return ((c & 0xdf) - 'A') + 10;
    return c - '0';
}

}  // namespace

void parse_url(const char* url, PARSED_URL& purl) {
    char buf[256];
    const char* rest = url;
    if (strncmp(url, "http://", 7) == 0) {
        purl.protocol = URL_PROTOCOL_HTTP;
        rest = url + 7;
    } else if (strncmp(url, "https://", 8) == 0) {
        purl.protocol = URL_PROTOCOL_HTTPS;
        rest = url + 8;
    } else if (strncmp(url, "socks://", 8) == 0) {
        purl.protocol = URL_PROTOCOL_SOCKS;
        rest = url + 8;
    } else {
        purl.protocol = URL_PROTOCOL_NONE;
    }
    copy_bounded(buf, sizeof(buf), rest);

    purl.user[0] = 0;
    purl.passwd[0] = 0;
    char* at = strchr(buf, '@');
    if (at) {
        *at = 0;
        char* colon = strchr(buf, ':');
        if (colon) {
            *colon = 0;
            copy_bounded(purl.passwd, sizeof(purl.passwd), colon + 1);
        }
        copy_bounded(purl.user, sizeof(purl.user), buf);
        strcpy_overlap(buf, at + 1);
    }

    char* slash = strchr(buf, '/');
    if (slash) {
        copy_bounded(purl.file, sizeof(purl.file), slash + 1);
        *slash = 0;
    } else {
        purl.file[0] = 0;
    }

    char* colon = strchr(buf, ':');
    if (colon) {
        purl.port = static_cast<int>(atol(colon + 1));
        *colon = 0;
    } else {
        purl.port = purl.protocol == URL_PROTOCOL_HTTPS ? 443 : 80;
    }
    copy_bounded(purl.host, sizeof(purl.host), buf);
}

// Values beyond a byte keep their low eight bits, so the text always gets
// exactly two digits.
void c2x(char* what) {
    const unsigned value = static_cast<unsigned>(atoi(what)) & 0xff;
    what[0] = kHexDigits[value >> 4];
    what[1] = kHexDigits[value & 0xf];
    what[2] = 0;
}

// A "%" with fewer than two characters after it is copied as it stands
// rather than reading past the end of the text.
void unescape_url(char* url, int url_size) {
    int x = 0, y = 0;
    for (; url[y] && x < url_size; ++x, ++y) {
        if (url[y] == '%' && url[y + 1] && url[y + 2]) {
            url[x] = static_cast<char>(
                hex_digit_value(static_cast<unsigned char>(url[y + 1])) * 16 +
                hex_digit_value(static_cast<unsigned char>(url[y + 2])));
            y += 2;
        } else {
            url[x] = url[y];
        }
    }
    url[x] = 0;
}

void unescape_url(std::string& url) {
    char buf[1024];
    copy_bounded(buf, sizeof(buf), url.c_str());
    unescape_url(buf, 1024);
    url = buf;
}

void escape_url(const char* in, char* out, int out_size) {
    if (out_size < 1) return;
    int x = 0, y = 0;
    while (in[x] && y < out_size - 3) {
        const unsigned char c = static_cast<unsigned char>(in[x]);
        if (is_ascii_alnum(c)) {
            out[y++] = static_cast<char>(c);
        } else {
            out[y++] = '%';
            out[y++] = kHexDigits[c >> 4];
            out[y++] = kHexDigits[c & 0xf];
        }
        x++;
    }
    out[y] = 0;
}

void escape_url(std::string& url) {
    char in[1024], out[1024];
    copy_bounded(in, sizeof(in), url.c_str());
    escape_url(in, out, 1024);
    url = out;
}

void escape_url_readable(const char* in, char* out) {
    const char* start = strstr(in, "://");
    const char* p = start ? start + 3 : in;
    size_t y = 0;
    for (; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        out[y++] = (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_') ? static_cast<char>(c)
                                                                            : '_';
    }
    out[y] = 0;
}

// An empty input gives an empty name (there is no last character to drop).
void escape_project_url(const char* in, char* out) {
    escape_url_readable(in, out);
    const size_t n = strlen(out);
    if (n > 0 && out[n - 1] == '_') out[n - 1] = 0;
}

void canonicalize_master_url(char* url, int len) {
    if (len < 1) return;
    char buf[1024];
    bool secure = false;
    const char* p = strstr(url, "://");
    if (p) {
        // A five-letter scheme ("https") ends at the sixth character.
        secure = (p - url) == 5;
        copy_bounded(buf, sizeof(buf), p + 3);
    } else {
        copy_bounded(buf, sizeof(buf), url);
    }
    char* q;
    while ((q = strstr(buf, "//")) != nullptr) strcpy_overlap(q, q + 1);
    const size_t n = strlen(buf);
    if ((n == 0 || buf[n - 1] != '/') && n < 1022) {
        buf[n] = '/';
        buf[n + 1] = 0;
    }
    // buf is a separate copy, so writing into url cannot overlap it.
    snprintf(url, static_cast<size_t>(len), "http%s://%s", secure ? "s" : "", buf);
    url[len - 1] = 0;
}

void canonicalize_master_url(std::string& url) {
    char buf[1024];
    copy_bounded(buf, sizeof(buf), url.c_str());
    canonicalize_master_url(buf, 1024);
    url = buf;
}

bool valid_master_url(const char* url) {
    const char* p;
    if (strncmp(url, "http://", 7) == 0) {
        p = url + 7;
    } else if (strncmp(url, "https://", 8) == 0) {
        p = url + 8;
    } else {
        return false;
    }
    const char* dot = strchr(p, '.');
    if (dot == nullptr || dot == p) return false;
    const char* slash = strchr(dot, '/');
    if (slash == nullptr || slash == dot + 1) return false;
    return url[strlen(url) - 1] == '/';
}
