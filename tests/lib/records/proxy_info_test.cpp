// Proxy settings: reading, deriving the use flags, writing with escaped
// credentials.
#include "proxy_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "error_numbers.h"
#include "lib/record_xml.h"

namespace {

// Consumes the opening proxy_info tag and then runs one of the two readers, both of which start
// behind that tag. The config argument selects parse_config, which derives the use flags from the
// names; plain parse takes them only from their own elements.
int parse_proxy(const std::string& doc, PROXY_INFO& pi, bool config = false) {
    XmlSource src(doc);
    // Returns before touching the record when the opening tag is not there, so the caller's values
    // stay as they were.
    if (!src.open("proxy_info")) return -1;
    return config ? pi.parse_config(src.xp) : pi.parse(src.xp);
}

// Gives a text, a flag and a port other values first, so the checks show that clear resets them
// and not merely that construction did. All three ports go back to 80, not 0.
TEST(ProxyInfo, ClearGivesPortsEightyAndEmptyTexts) {
    PROXY_INFO pi;
    strcpy(pi.http_server_name, "x");
    pi.use_http_proxy = true;
    pi.http_server_port = 3128;
    pi.clear();
    EXPECT_STREQ(pi.http_server_name, "");
    EXPECT_FALSE(pi.use_http_proxy);
    EXPECT_EQ(pi.http_server_port, 80);
    EXPECT_EQ(pi.socks_server_port, 80);
    EXPECT_EQ(pi.autodetect_port, 80);
    EXPECT_EQ(pi.autodetect_protocol, 0);
}

TEST(ProxyInfo, ServerNameAloneSetsHasServerButNotTheUseFlag) {
    PROXY_INFO pi;
    ASSERT_EQ(parse_proxy("<proxy_info><http_server_name>proxy.lan</http_server_name></proxy_info>", pi), 0);
    EXPECT_TRUE(pi.has_server);
    EXPECT_FALSE(pi.use_http_proxy);
    EXPECT_EQ(pi.http_server_port, 0);  // parse zeroes the record, so no 80
    EXPECT_STREQ(pi.http_server_name, "proxy.lan");

    // The same text through parse_config now turns on use_http_proxy. The SOCKS and authentication
    // flags stay off because their names are absent.
    ASSERT_EQ(parse_proxy("<proxy_info><http_server_name>proxy.lan</http_server_name></proxy_info>", pi, true), 0);
    EXPECT_TRUE(pi.use_http_proxy);
    EXPECT_FALSE(pi.use_socks_proxy);
    EXPECT_FALSE(pi.use_http_auth);
}

// Each flag depends on its own name only: a user name turns on use_http_auth even though no HTTP
// server is given.
TEST(ProxyInfo, ParseConfigDerivesFlagsFromNames) {
    PROXY_INFO pi;
    ASSERT_EQ(parse_proxy("<proxy_info><socks_server_name>s</socks_server_name>"
                          "<http_user_name>u</http_user_name></proxy_info>", pi, true), 0);
    EXPECT_TRUE(pi.use_socks_proxy);
    EXPECT_TRUE(pi.use_http_auth);
    EXPECT_FALSE(pi.use_http_proxy);
}

// Values are stored as they are read, so they remain after a failure. has_server is worked out
// only at the closing tag and is therefore still false although a server name was read.
TEST(ProxyInfo, InputEndingEarlyFailsAndKeepsWhatWasRead) {
    PROXY_INFO pi;
    EXPECT_EQ(parse_proxy("<proxy_info><http_server_name>h</http_server_name><use_http_proxy/>", pi),
              ERR_UNEXPECTED_XML_TAG);
    EXPECT_STREQ(pi.http_server_name, "h");
    EXPECT_TRUE(pi.use_http_proxy);
    EXPECT_FALSE(pi.has_server);
    EXPECT_EQ(parse_proxy("<proxy_info>", pi, true), ERR_UNEXPECTED_XML_TAG);
}

// Flags are written as empty elements and only when true, so use_socks_proxy is missing, while
// empty names still get a line. In the credentials an ampersand or a less-than sign is escaped,
// turning p<w&d into p&lt;w&amp;d.
TEST(ProxyInfo, WritesExactTextWithEscapedCredentials) {
    PROXY_INFO pi;
    pi.use_http_proxy = true;
    pi.use_http_auth = true;
    strcpy(pi.http_server_name, "proxy.lan");
    pi.http_server_port = 3128;
    strcpy(pi.http_user_name, "me&you");
    strcpy(pi.http_user_passwd, "p<w&d");
    strcpy(pi.socks5_user_passwd, "s&");
    strcpy(pi.no_proxy, "localhost");
    std::string text = written_text([&](MIOFILE& out) { pi.write(out); });
    EXPECT_EQ(text,
              "<proxy_info>\n"
              "    <use_http_proxy/>\n"
              "    <use_http_auth/>\n"
              "    <socks_server_name></socks_server_name>\n"
              "    <socks_server_port>80</socks_server_port>\n"
              "    <http_server_name>proxy.lan</http_server_name>\n"
              "    <http_server_port>3128</http_server_port>\n"
              "    <socks5_user_name></socks5_user_name>\n"
              "    <socks5_user_passwd>s&amp;</socks5_user_passwd>\n"
              "    <http_user_name>me&amp;you</http_user_name>\n"
              "    <http_user_passwd>p&lt;w&amp;d</http_user_passwd>\n"
              "    <no_proxy>localhost</no_proxy>\n"
              "</proxy_info>\n");
}

TEST(ProxyInfo, EscapedPasswordsReadBackUnchanged) {
    PROXY_INFO pi;
    pi.use_socks_proxy = true;
    strcpy(pi.socks_server_name, "socks.lan");
    pi.socks_server_port = 1080;
    strcpy(pi.socks5_user_name, "a<b");
    strcpy(pi.socks5_user_passwd, "x&y<z>");
    // The password is itself the text of an escape. It has to be written as &amp;amp; and
    // unescaped exactly once; skipping the escaping or undoing it twice would give back a bare
    // ampersand.
    strcpy(pi.http_user_passwd, "&amp;");
    std::string text = written_text([&](MIOFILE& out) { pi.write(out); });
    PROXY_INFO back;
    ASSERT_EQ(parse_proxy(text, back), 0);
    EXPECT_STREQ(back.socks5_user_name, "a<b");
    EXPECT_STREQ(back.socks5_user_passwd, "x&y<z>");
    EXPECT_STREQ(back.http_user_passwd, "&amp;");
    EXPECT_STREQ(back.socks_server_name, "socks.lan");
    EXPECT_EQ(back.socks_server_port, 1080);
    EXPECT_TRUE(back.use_socks_proxy);
    EXPECT_FALSE(back.use_http_proxy);
    // has_server has no element in the text; parse sets it from the server name, here the SOCKS
    // one.
    EXPECT_TRUE(back.has_server);
}

// The block depends on the autodetect server name alone: a protocol of 2 and a port of 8080 are
// not written without it.
TEST(ProxyInfo, AutodetectBlockWrittenOnlyWithServerAndNeverReadBack) {
    PROXY_INFO pi;
    pi.autodetect_protocol = 2;
    pi.autodetect_port = 8080;
    std::string without = written_text([&](MIOFILE& out) { pi.write(out); });
    EXPECT_EQ(without.find("autodetect"), std::string::npos);

    strcpy(pi.autodetect_server_name, "wpad.lan");
    std::string with = written_text([&](MIOFILE& out) { pi.write(out); });
    EXPECT_NE(with.find("    <no_proxy></no_proxy>\n"
                        "    <autodetect_protocol>2</autodetect_protocol>\n"
                        "    <autodetect_server_name>wpad.lan</autodetect_server_name>\n"
                        "    <autodetect_port>8080</autodetect_port>\n"
                        "</proxy_info>\n"), std::string::npos);
    PROXY_INFO back;
    ASSERT_EQ(parse_proxy(with, back), 0);
    EXPECT_STREQ(back.autodetect_server_name, "");
    EXPECT_EQ(back.autodetect_protocol, 0);
    // The reader passes over the autodetect elements. The port is 0 and not 80 because parse
    // zeroes the record first.
    EXPECT_EQ(back.autodetect_port, 0);
}

}  // namespace
