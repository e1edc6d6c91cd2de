/*
 * Reads a proxy_info element into a fixed-size record of flags, ports and texts, and writes such a
 * record back as XML. Both readers start from an all-zero record, so a preference missing from the
 * input ends up false, 0 or empty. parse_config runs parse first and then derives the use flags
 * from the names it found. The user names and passwords are unescaped on reading and escaped on
 * writing, so the two sides must change together.
 */
#include "proxy_info.h"

#include <cstring>

#include "error_numbers.h"
#include "miofile.h"
#include "xml_parser.h"
#include "xml_text.h"

PROXY_INFO::PROXY_INFO() {
    clear();
}

void PROXY_INFO::clear() {
    // Zeroing the bytes works because the record holds only flags, integers and character arrays;
    // a member with a constructor or virtual functions would rule this out.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    http_server_port = 80;
    socks_server_port = 80;
    autodetect_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    // Ports become 0 here, not 80: a reader sees exactly what the file gave.
    memset(static_cast<void*>(this), 0, sizeof(*this));
    while (!xp.get_tag()) {
        if (!xp.token_is_tag) continue;
        if (xp.match_tag("/proxy_info")) {
            // Derived only once the end tag is reached, so input that ends early leaves has_server
            // false even when a server name was read.
            has_server = http_server_name[0] != 0 || socks_server_name[0] != 0;
            return 0;
        }
        // The first call that accepts the tag ends the chain; a tag that none accepts is passed
        // over and the loop goes on.
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (xp.parse_str("socks_server_name", socks_server_name, sizeof(socks_server_name))) continue;
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (xp.parse_str("http_server_name", http_server_name, sizeof(http_server_name))) continue;
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (xp.parse_escaped_str("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
        if (xp.parse_escaped_str("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd))) continue;
        if (xp.parse_escaped_str("http_user_name", http_user_name, sizeof(http_user_name))) continue;
        if (xp.parse_escaped_str("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
        if (xp.parse_str("no_proxy", no_proxy, sizeof(no_proxy))) continue;
    }
    return ERR_UNEXPECTED_XML_TAG;
}

int PROXY_INFO::parse_config(XML_PARSER& xp) {
    int retval = parse(xp);
    if (retval) return retval;
    // Flags are only ever turned on here: one set in the input stays on without a name. A SOCKS
    // user name turns on nothing by itself.
    if (http_server_name[0]) use_http_proxy = true;
    if (socks_server_name[0]) use_socks_proxy = true;
    if (http_user_name[0]) use_http_auth = true;
    return 0;
}

int PROXY_INFO::write(MIOFILE& out) {
    // Each source text has at most 255 characters, so 2048 bytes leave room for eight output bytes
    // per character plus the NUL (255 * 8 + 1 = 2041).
    char s5un[2048], s5up[2048], hun[2048], hup[2048];
    xml_escape(socks5_user_name, s5un, sizeof(s5un));
    xml_escape(socks5_user_passwd, s5up, sizeof(s5up));
    xml_escape(http_user_name, hun, sizeof(hun));
    xml_escape(http_user_passwd, hup, sizeof(hup));
    // A false flag is written as no element at all, which parse reads back as false.
    out.printf(
        "<proxy_info>\n"
        "%s%s%s"
        "    <socks_server_name>%s</socks_server_name>\n"
        "    <socks_server_port>%d</socks_server_port>\n"
        "    <http_server_name>%s</http_server_name>\n"
        "    <http_server_port>%d</http_server_port>\n"
        "    <socks5_user_name>%s</socks5_user_name>\n"
        "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
        "    <http_user_name>%s</http_user_name>\n"
        "    <http_user_passwd>%s</http_user_passwd>\n"
        "    <no_proxy>%s</no_proxy>\n",
        use_http_proxy ? "    <use_http_proxy/>\n" : "",
        use_socks_proxy ? "    <use_socks_proxy/>\n" : "",
        use_http_auth ? "    <use_http_auth/>\n" : "",
        socks_server_name, socks_server_port,
        http_server_name, http_server_port,
        s5un, s5up, hun, hup,
        no_proxy);
    if (strlen(autodetect_server_name)) {
        out.printf(
            "    <autodetect_protocol>%d</autodetect_protocol>\n"
            "    <autodetect_server_name>%s</autodetect_server_name>\n"
            "    <autodetect_port>%d</autodetect_port>\n",
            autodetect_protocol, autodetect_server_name, autodetect_port);
    }
    out.printf("</proxy_info>\n");
    return 0;
}
