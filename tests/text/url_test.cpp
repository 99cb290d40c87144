// Web addresses as the clients open them: what is read from an address,
// what is refused, and which hosts count as this computer.
#include "zorvik/text/url.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace zorvik::text {
namespace {

// Checks how an address is split into its parts and when it may be opened. parse_url returns
// scheme, host, port and target or throws std::invalid_argument; check_url_allowed returns quietly
// or throws the same type with a reason. Plain http depends on which hosts count as this computer,
// so the tables have to agree: LOCALHOST is no loopback host in one and is refused over http in
// another.
TEST(ParseUrl, ReadsSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"https://example.com", "https", "example.com", "443", "/"},
      {"HTTP://example.com:8080/a/b?x=1#frag", "http", "example.com", "8080", "/a/b?x=1"},
      {"http://[::1]:3010/v1", "http", "::1", "3010", "/v1"},
      {"https://[::1]/", "https", "::1", "443", "/"},
      {"ws://127.0.0.1:9/ws?key=a%20b", "ws", "127.0.0.1", "9", "/ws?key=a%20b"},
      {"wss://h?q", "wss", "h", "443", "/?q"},
      {"http://h:/p", "http", "h", "80", "/p"},
      {"ftp://h/p", "ftp", "h", "", "/p"},
  };
  for (const auto& c : cases) {
    const Url u = parse_url(c.url);
    EXPECT_EQ(u.scheme, c.scheme) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.target, c.target) << c.url;
  }
}

TEST(ParseUrl, RefusesWhatIsNoAddressToOpen) {
  const char* cases[] = {
      "example.com/path",            // no scheme
      "mailto:a@example.com",        // no host part
      "http:///path",                // empty host
      "https://user@example.com/",   // a user part
      "https://user:pw@example.com/",
      "http://evil.example@127.0.0.1/",
      "http://h:65536/",             // port out of range
      "http://h:123456/",
      "http://h:8x/",
      "http://[::1/",                // unclosed bracket
      "http://[::1]x/",
      "http://a b/",                 // white space
  };
  for (const char* url : cases) EXPECT_THROW(parse_url(url), std::invalid_argument) << url;
}

TEST(LoopbackHost, NamesAndAddressesOfThisComputer) {
  struct Case {
    const char* host;
    bool name;  // one of the exact names
    bool host_of_this_computer;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},  {"localhost", true, true},   {"::1", true, true},
      {"[::1]", false, true},     {"127.0.0.2", false, true},  {"0:0:0:0:0:0:0:1", false, true},
      {"LOCALHOST", false, false}, {"localhost.", false, false}, {"10.0.0.1", false, false},
      {"::ffff:127.0.0.1", false, false}, {"example.com", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_loopback_name(c.host), c.name) << c.host;
    EXPECT_EQ(is_loopback_host(c.host), c.host_of_this_computer) << c.host;
  }
}

TEST(CheckUrlAllowed, HttpsOrPlainHttpToThisComputer) {
  EXPECT_NO_THROW(check_url_allowed("https://example.com/v1"));
  EXPECT_NO_THROW(check_url_allowed("http://127.0.0.1:3010"));
  EXPECT_NO_THROW(check_url_allowed("http://[::1]:3010/"));
  EXPECT_NO_THROW(check_url_allowed("http://localhost"));
  EXPECT_NO_THROW(check_url_allowed("http://127.8.9.1/x"));
  EXPECT_NO_THROW(check_url_allowed("https://example.com:8443/"));
}

// Every reason of the rule, with the address that meets it; the settings
// report these reasons for their address settings.
TEST(CheckUrlAllowed, RefusesWithItsReason) {
  struct Case {
    const char* url;
    const char* reason;
  };
  const Case cases[] = {
      {"", "expected an http(s):// URL"},
      {" https://example.com", "expected an http(s):// URL"},
      {"HTTPS://example.com", "expected an http(s):// URL"},
      {"ws://127.0.0.1/", "expected an http(s):// URL"},
      {"ftp://example.com/", "expected an http(s):// URL"},
      {"https://a b/", "not a URL"},
      {"https://user@example.com/", "user information in a URL"},
      {"https://h:8x/", "bad host or port"},
      {"https://[v1.x]/", "bad host"},
      {"https:///path", "no host"},
      {"https://h:65536/", "bad port"},
      {"http://example.com", "plain http is allowed only to this computer (127.0.0.1, ::1, localhost); example.com "
                             "needs https://"},
      {"http://LOCALHOST:3010", "plain http is allowed only to this computer (127.0.0.1, ::1, localhost); LOCALHOST "
                                "needs https://"},
  };
  for (const auto& c : cases) {
    try {
      check_url_allowed(c.url);
      // Reached when nothing was thrown; without it an allowed address would pass unnoticed.
      ADD_FAILURE() << c.url << " was allowed";
    } catch (const std::invalid_argument& e) {
      // Compares the characters; EXPECT_EQ on two char pointers would compare their addresses.
      EXPECT_STREQ(e.what(), c.reason) << c.url;
    }
  }
}

}  // namespace
}  // namespace zorvik::text
