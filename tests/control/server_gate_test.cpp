// The request gate over real sockets, and its three checks as tables.
#include "zorvik/control/server_gate.h"

#include <sys/socket.h>

#include <system_error>

#include "server_fixture.h"
#include "zorvik/config/errors.h"

namespace zorvik::control::testing {
namespace {

TEST(ServerGate, HostCheckTable) {
  struct Case {
    const char* own_host;
    const char* value;  // nullptr: no header
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:9701", true},
      {"127.0.0.1", "localhost:9701", true},
      {"127.0.0.1", "LOCALHOST:9701", true},
      {"127.0.0.1", "[::1]:9701", true},
      {"127.0.0.1", "user@127.0.0.1:9701", true},
      {"127.0.0.1", "127.0.0.1:09701", true},
      {"127.0.0.1", nullptr, false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1:", false},
      {"127.0.0.1", "127.0.0.1:9702", false},
      {"127.0.0.1", "127.0.0.1:ab", false},
      {"127.0.0.1", "127.0.0.1:70000", false},
      {"127.0.0.1", "127.0.0.1:-9701", false},
      {"127.0.0.1", "192.168.1.20:9701", false},
      {"127.0.0.1", "evil.test:9701", false},
      {"127.0.0.1", "::1:9701", false},
      {"127.0.0.1", "[::1:9701", false},
      {"127.0.0.1", "::1]:9701", false},
      {"127.0.0.1", "[not-ip]:9701", false},
      {"127.0.0.1", "[::1]x:9701", false},
      {"127.0.0.1", ":9701", false},
      {"0.0.0.0", "192.168.1.20:9701", true},
      {"0.0.0.0", "[fe80::1]:9701", true},
      {"0.0.0.0", "localhost:9701", true},
      {"0.0.0.0", "evil.test:9701", false},
      {"0.0.0.0", "192.168.1.20:9702", false},
  };
  for (const auto& c : cases) {
    // A null row must stay an empty optional: a missing header and an empty one are separate
    // cases, and a std::string must not be built from a null pointer.
    std::optional<std::string> value;
    if (c.value) value = c.value;
    EXPECT_EQ(_host_ok(value, 9701, c.own_host), c.ok) << c.own_host << " / " << (c.value ? c.value : "(none)");
  }
}

TEST(ServerGate, OriginCheckTable) {
  struct Case {
    const char* origin;
    bool ok;
  };
  const Case cases[] = {
      {nullptr, true},
      {"null", true},
      {"file://", true},
      {"http://127.0.0.1:9701", true},
      {"HTTP://localhost:9701", true},
      {"http://[::1]:9701", true},
      {"https://127.0.0.1:9701", false},
      {"http://127.0.0.1:9702", false},
      {"http://evil.test:9701", false},
      {"FILE://", false},
      {"", false},
      {"http://[::1:9701", false},
      {"127.0.0.1:9701", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> origin;
    if (c.origin) origin = c.origin;
    EXPECT_EQ(_origin_ok(origin, 9701, "127.0.0.1"), c.ok) << (c.origin ? c.origin : "(none)");
  }
}

// Parameter names and values are percent-decoded before the comparison, so "to%6Ben" counts as
// "token". Blank values are skipped and the first one left decides: an empty token before the
// right one passes, a wrong one before it fails. A "#" after the query has begun ends it, which is
// why the last row finds only x=1.
TEST(ServerGate, TokenCheckTable) {
  // The length of 32 matters to the rows below: 31 characters plus "X" differs only in the last
  // place, and "%C3%A7" decodes to two bytes which, with the 30 characters of substr(2), make 32
  // again. Both therefore test the content, not just the length.
  const std::string t = "abcdefghijklmnopqrstuvwxyz012345";
  struct Case {
    std::string target;
    bool ok;
  };
  const Case cases[] = {
      {"/?token=" + t, true},
      {"/ws/any?x=1&token=" + t, true},
      {"/?token=" + t + "#frag", true},
      {"/?token=&token=" + t, true},
      {"/?to%6Ben=" + t, true},
      {"/", false},
      {"/?x=1", false},
      {"/?token=", false},
      {"/?token", false},
      {"/?token=" + t.substr(0, 31) + "X", false},
      {"/?token=" + t.substr(0, 31), false},
      {"/?token=%C3%A7" + t.substr(2), false},
      {"/?token=wrong&token=" + t, false},
      // The query is whatever follows the first "?", even behind a "#".
      {"/#?token=" + t, true},
      {"/?x=1#&token=" + t, false},
  };
  for (const auto& c : cases) EXPECT_EQ(_token_ok(c.target, t), c.ok) << c.target;
}

TEST_F(ServerTest, RefusesHostsAndLogsThemQuoted) {
  start();
  const std::string other = "Host: 127.0.0.1:" + std::to_string(port() + 1);
  struct Case {
    std::vector<std::string> headers;
    std::string line;  // expected log line part; empty: none
  };
  const Case cases[] = {
      {{}, "refused a request for host None"},
      {{other}, "refused a request for host '127.0.0.1:" + std::to_string(port() + 1) + "'"},
      {{"Host: evil.test:" + std::to_string(port())}, "refused a request for host 'evil.test:"},
      {{host_header(), host_header()},
       "refused a request for host '127.0.0.1:" + std::to_string(port()) + "', '127.0.0.1:" + std::to_string(port()) + "'"},
  };
  for (const auto& c : cases) {
    const std::string res = http(get_request("/", c.headers));
    EXPECT_EQ(status_line(res), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(body_of(res), "forbidden\n");
    // The log keeps growing across the cases, so each expected part has to be distinct from the
    // others to be found exactly once.
    EXPECT_EQ(logs.lines_with(c.line).size(), 1u) << c.line << "\n" << logs.text();
  }
  // Refused before anything else: an upgrade to the wrong host never reaches
  // the origin or token checks.
  const std::string res = http(upgrade_request("/?token=" + server->token(), {other, "Origin: https://evil.test"}));
  EXPECT_EQ(status_line(res), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(logs.lines_with("origin").empty());
}

// Both refusals answer 403, so the log is what tells them apart: a bad origin leaves a line, a bad
// token leaves none of that kind. The origin rows carry the right token, so only the origin can
// refuse them. Two Origin headers are refused even when each alone would pass.
TEST_F(ServerTest, UpgradeChecksOriginThenToken) {
  start();
  const std::string good = "/?token=" + server->token();
  const std::string self_origin = "Origin: http://127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    std::string status;
    bool origin_logged;
  };
  const Case cases[] = {
      {good, {}, "HTTP/1.1 101 Switching Protocols", false},
      {good, {"Origin: null"}, "HTTP/1.1 101 Switching Protocols", false},
      {good, {"Origin: file://"}, "HTTP/1.1 101 Switching Protocols", false},
      {good, {self_origin}, "HTTP/1.1 101 Switching Protocols", false},
      {good, {"Origin: https://127.0.0.1:" + std::to_string(port())}, "HTTP/1.1 403 Forbidden", true},
      {good, {"Origin: http://evil.test:" + std::to_string(port())}, "HTTP/1.1 403 Forbidden", true},
      {good, {"Origin: FILE://"}, "HTTP/1.1 403 Forbidden", true},
      {good, {"Origin: "}, "HTTP/1.1 403 Forbidden", true},
      {good, {"Origin: http://[::1:" + std::to_string(port())}, "HTTP/1.1 403 Forbidden", true},
      {good, {"Origin: null", "Origin: null"}, "HTTP/1.1 403 Forbidden", true},
      {"/?token=nope", {}, "HTTP/1.1 403 Forbidden", false},
      {"/", {self_origin}, "HTTP/1.1 403 Forbidden", false},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    // Without a valid Host the earlier host check would answer 403 itself, and the rows that
    // expect a 403 would pass for the wrong reason.
    headers.insert(headers.begin(), host_header());
    // Lines from earlier cases stay in the log, so each case is judged by the difference and not
    // by the total.
    const auto before = logs.lines_with("refused a WebSocket from origin").size();
    // The server answers an accepted upgrade and then waits for frames:
    // close our side after the answer's head arrived.
    const std::string res = run(raw_http_head(port(), upgrade_request(c.target, headers)));
    EXPECT_EQ(status_line(res), c.status) << c.target << " " << (c.headers.empty() ? "" : c.headers.front());
    const auto after = logs.lines_with("refused a WebSocket from origin").size();
    EXPECT_EQ(after - before, c.origin_logged ? 1u : 0u) << (c.headers.empty() ? "" : c.headers.front());
  }
}

TEST_F(ServerTest, UpgradeHeaderInAnyCaseAndPlainRequestsSkipOriginChecks) {
  start();
  // Written out by hand because the spelling of the Upgrade value is what varies. Host and token
  // are both valid, which leaves the foreign Origin as the reason for the 403.
  auto head = [&](const std::string& upgrade) {
    std::string req = "GET /?token=" + server->token() + " HTTP/1.1\r\n" + host_header() +
                      "\r\nUpgrade: " + upgrade +
                      "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nOrigin: https://evil.test\r\n\r\n";
    return status_line(http(req));
  };
  EXPECT_EQ(head("WebSocket"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(head("WEBSOCKET"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(logs.lines_with("refused a WebSocket from origin 'https://evil.test'").size(), 2u);
  // Without Upgrade the Origin is not looked at: the page server answers.
  const std::string res = http(get_request("/missing.js", {host_header(), "Origin: https://evil.test"}));
  EXPECT_EQ(status_line(res), "HTTP/1.1 404 Not Found");
  // Still the two lines from the upgrades above: the plain request with the same Origin added
  // none.
  EXPECT_EQ(logs.lines_with("refused a WebSocket").size(), 2u);
}

// The Host is valid so that the request gets past the host check and is refused for its method.
// The line break in the searched text makes sure GET is the only method listed.
TEST_F(ServerTest, OtherMethodsGet405) {
  start();
  const std::string res = http("POST / HTTP/1.1\r\n" + host_header() + "\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(status_line(res), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(head_of(res).find("Allow: GET\r\n"), std::string::npos);
}

TEST_F(ServerTest, PortZeroBindsARealPortWhileTheUrlKeepsTheConfiguredOne) {
  start();
  EXPECT_GT(port(), 0);
  EXPECT_EQ(server->url(), "http://127.0.0.1:0/");
  EXPECT_EQ(server->token().size(), 32u);
  // These are the characters of URL-safe base64, so the token can stand in a query string without
  // percent-encoding.
  EXPECT_EQ(server->token().find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The gate compares against the port really bound, not the configured 0 that url() shows.
  EXPECT_EQ(status_line(http(get_request("/", {"Host: 127.0.0.1:0"}))), "HTTP/1.1 403 Forbidden");
}

TEST_F(ServerTest, BusyPortFailsWithTheSystemErrorAndStopStillWorks) {
  start();
  ControlServer second(*rig.ctl, "127.0.0.1", port());
  // Tells a start() that wrongly succeeds from one that throws; without the flag, the test would
  // pass when nothing was thrown.
  bool failed = false;
  try {
    rig.run(second.start());
  } catch (const std::system_error& e) {
    failed = true;
    EXPECT_EQ(e.code().value(), EADDRINUSE) << e.what();
  }
  EXPECT_TRUE(failed);
  // stop() has to cope with a server whose start() failed halfway, and with being called again
  // after that.
  rig.run(second.stop());
  rig.run(second.stop());
  // The first server serves on.
  EXPECT_EQ(status_line(http(get_request("/x", {host_header()}))), "HTTP/1.1 404 Not Found");
}

// TearDown stops the same server once more, since the fixture still holds it, so stop() must be
// harmless before a start and after an earlier stop.
TEST_F(ServerTest, StopTwiceAndStopWithoutStart) {
  ControlServer idle(*rig.ctl);
  rig.run(idle.stop());
  start();
  ControlServerPeer peer(*server);
  EXPECT_TRUE(peer.listening());
  rig.run(server->stop());
  rig.run(server->stop());
  EXPECT_FALSE(peer.listening());
}

TEST_F(ServerTest, NonLoopbackHostIsRefusedBeforeBinding) {
  for (const char* host : {"0.0.0.0", "192.168.1.20", "example.com", ""}) {
    // The constructor accepts these hosts; the check is made in start(), so only that call needs
    // to be inside the try.
    ControlServer s(*rig.ctl, host, 0);
    try {
      rig.run(s.start());
      ADD_FAILURE() << host << " was accepted";
    } catch (const config::InvalidValue& e) {
      EXPECT_EQ(std::string(e.what()), "overlay.host must be a loopback address (127.0.0.1, localhost or ::1), not '" +
                                           std::string(host) + "'");
    }
    ControlServerPeer peer(s);
    // The refusal has to come before any socket is opened, so nothing may be listening after the
    // exception.
    EXPECT_FALSE(peer.listening());
    rig.run(s.stop());
  }
}

TEST_F(ServerTest, LocalhostListensOnBothLoopbacksAndIpv6UrlsAreBracketed) {
  start({}, "localhost", 0);
  EXPECT_EQ(status_line(http(get_request("/x", {"Host: localhost:" + std::to_string(port())}))),
            "HTTP/1.1 404 Not Found");
  // Where the machine has an IPv6 loopback, the same port answers there.
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  // Being able to create an IPv6 socket is the whole probe. On a machine without that address
  // family the second half is skipped instead of failing.
  const bool v6 = probe >= 0;
  if (probe >= 0) ::close(probe);
  if (v6) {
    const std::string res = rig.run(raw_http(port(), get_request("/x", {"Host: [::1]:" + std::to_string(port())}), "::1"));
    EXPECT_EQ(status_line(res), "HTTP/1.1 404 Not Found");
  }
  // Never started, so port 9701 is not taken: url() is built from the configured host and port
  // alone. The brackets keep the colons of the address apart from the one before the port.
  ControlServer six(*rig.ctl, "::1", 9701);
  EXPECT_EQ(six.url(), "http://[::1]:9701/");
  ControlServer four(*rig.ctl);
  EXPECT_EQ(four.url(), "http://127.0.0.1:9701/");
}

// A given token replaces the generated one unchanged and need not have its length. The refused
// ones contain a quote, an angle bracket, a non-ASCII letter and a space. The constructor itself
// throws for them, unlike a bad host, which is only refused by start(), so there is no server to
// stop here.
TEST_F(ServerTest, GivenTokensAreUsedAndUnsafeOnesRefused) {
  ControlServerOptions options;
  options.token = "given-token";
  start(options);
  EXPECT_EQ(server->token(), "given-token");
  for (const char* bad : {"a\"b", "a<b", "caf\xc3\xa9", "a b"}) {
    ControlServerOptions o;
    o.token = bad;
    EXPECT_THROW(ControlServer(*rig.ctl, "127.0.0.1", 0, o), config::InvalidValue) << bad;
  }
}

}  // namespace
}  // namespace zorvik::control::testing
