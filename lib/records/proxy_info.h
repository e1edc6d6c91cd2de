// Network proxy settings handed to an application in init_data.xml
// (element proxy_info). Only read, carried and written back here: nothing
// in this library opens a connection with them.
// The two passwords are credentials: they are written only into the
// init-data format itself and never to a log.
#ifndef NUBRA_PROXY_INFO_H
#define NUBRA_PROXY_INFO_H

class XML_PARSER;
class MIOFILE;

struct PROXY_INFO {
    bool has_server;           // set by parse: an HTTP or SOCKS server name is given
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];        // hosts that bypass the proxy
    bool autodetect_enabled;   // client bookkeeping, not serialized
    int autodetect_protocol;
    char autodetect_server_name[256];
    int autodetect_port;
    bool autodetect_pending;   // client bookkeeping, not serialized
    bool autodetect_done;      // client bookkeeping, not serialized

    // Construction clears the record.
    PROXY_INFO();

    // Empty texts, false flags, ports 80, autodetect protocol 0.
    void clear();

    // Reads the inside of a proxy_info element (start tag already consumed)
    // up to and including </proxy_info>. Zeroes the whole record first (so the
    // ports become 0). Returns 0, or ERR_UNEXPECTED_XML_TAG when the input
    // ends first; fields read up to then keep their values.
    int parse(XML_PARSER& xp);

    // parse(), then turns on use_http_proxy / use_socks_proxy / use_http_auth
    // when the matching server or user name is given. Returns parse's error
    // at once, else 0.
    int parse_config(XML_PARSER& xp);

    // Writes the whole proxy_info element (user names and passwords escaped,
    // autodetect block only when autodetect_server_name is set). Returns 0.
    int write(MIOFILE& out);
};

#endif
