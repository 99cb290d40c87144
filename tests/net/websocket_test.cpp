// WebSocket connections on the loop, over real loopback sockets: both
// sides, plain and TLS, the close frame's code, a refused upgrade, and a
// read that ends when its task is cancelled.
#include "zorvik/net/websocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "loopback_socket.h"

#include "support/temp_dir.h"
#include "test_tls/test_tls.h"
#include "zorvik/net/listener.h"

namespace zorvik::net {
namespace {

// Each test runs a server task and a client on the same loop, joined by a loopback socket whose
// port the system picked. The server side leaves what it received in a struct that the test checks
// after the loop has run, and the client side keeps its echo, close reason or connect error in
// locals. The tests await the server task before the loop's run ends, so those records are
// complete when they are compared, and a failure thrown on the server side comes out in the test.
struct Seen {
  Request request;
  std::string first;
  bool first_binary = false;
};

// Accepts one connection; answers `refuse_status` when it is not 0, else
// upgrades, echoes the first message and closes with `close_code`.
loop::Task<void> serve_one(Listener& listener, std::shared_ptr<TlsServerContext> tls, Seen& seen, int refuse_status,
                           int close_code) {
  const int fd = co_await listener.accept();
  auto ws = WebSocket::server(fd, false, tls);
  // Called for plain connections too, where `tls` is null; it has to return without an error there
  // for the upgrade to follow.
  const ErrorCode tec = co_await ws->start_tls();
  if (tec) throw std::runtime_error("TLS: " + tec.message());
  const ErrorCode rec = co_await ws->read_request(seen.request);
  if (rec) throw std::runtime_error("request: " + rec.message());
  if (refuse_status) {
    [[maybe_unused]] const ErrorCode ignored = co_await ws->refuse(refuse_status, "no");
    co_return;
  }
  const ErrorCode aec = co_await ws->accept();
  if (aec) throw std::runtime_error("accept: " + aec.message());
  std::string_view message;
  const ErrorCode ec = co_await ws->read(message);
  if (ec) throw std::runtime_error("read: " + ec.message());
  // `message` is a view that owns nothing and is used again for the last read, so the bytes are
  // copied before the socket is used further.
  seen.first = std::string(message);
  seen.first_binary = ws->last_was_binary();
  const ErrorCode wec = co_await ws->write(seen.first, seen.first_binary);
  if (wec) throw std::runtime_error("write: " + wec.message());
  [[maybe_unused]] const ErrorCode cec = co_await ws->close(close_code, "bye");
  // The client's answer to the close ends the connection.
  const ErrorCode end = co_await ws->read(message);
  (void)end;
}

class WebSocketTest : public ::testing::TestWithParam<bool> {};

TEST_P(WebSocketTest, RoundTripHeadersAndTheCloseCode) {
  const bool tls = GetParam();
  testing::TempDir dir;
  std::shared_ptr<TlsServerContext> server_tls;
  WebSocket::ClientOptions o;
  if (tls) {
    auto [cert, key] = test_tls::make_certificate("websocket-test");
    server_tls = std::make_shared<TlsServerContext>(cert, key);
    // The temporary stream is closed at the end of this statement, so the certificate is fully on
    // disk before the client reads it. It is named as the client's CA file, which lets a self-made
    // certificate pass the check.
    std::ofstream(dir.path() / "ca.pem") << cert;
    o.ca_file = (dir.path() / "ca.pem").string();
  }
  loop::Loop lp;
  int port = 0;
  const int fd = testing::listen_loopback(port);
  Seen seen;
  std::string echoed;
  bool echoed_binary = false;
  CloseReason closed;
  bool saw_close = false;
  lp.run([&]() -> loop::Task<void> {
    auto listener = Listener::adopt(fd, false);
    auto server = loop::spawn("zorvik-test-ws-server", serve_one(*listener, server_tls, seen, 0, 4001));
    o.host = "127.0.0.1";
    o.port = std::to_string(port);
    o.target = "/live?x=1";
    o.tls = tls;
    o.headers = {{"x-goog-api-key", "k1"}, {"User-Agent", "murvane-test/1"}};
    auto ws = co_await WebSocket::connect(o);
    // The explicit length 2 builds the string from raw bytes, and `true` marks the message as
    // binary. The temporary lives until the awaited write has finished.
    const ErrorCode wec = co_await ws->write(std::string("\x01\x02", 2), true);
    EXPECT_FALSE(wec);
    std::string_view message;
    const ErrorCode rec = co_await ws->read(message);
    EXPECT_FALSE(rec) << rec.message();
    echoed = std::string(message);
    echoed_binary = ws->last_was_binary();
    // The echo was the server's one message, so this second read meets the close frame and returns
    // an error that is_closed recognises.
    const ErrorCode end = co_await ws->read(message);
    saw_close = WebSocket::is_closed(end);
    closed = ws->reason();
    co_await server;
  }());
  EXPECT_EQ(seen.request.target, "/live?x=1");
  // Sent in lower case and looked up in upper case: header names must match whatever their case.
  EXPECT_EQ(seen.request.header("X-GOOG-API-KEY"), "k1");
  EXPECT_EQ(seen.request.header("user-agent"), "murvane-test/1");
  EXPECT_EQ(seen.request.header("host"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(seen.first, std::string("\x01\x02", 2));
  EXPECT_TRUE(seen.first_binary);
  EXPECT_EQ(echoed, std::string("\x01\x02", 2));
  EXPECT_TRUE(echoed_binary);
  EXPECT_TRUE(saw_close);
  EXPECT_EQ(closed.code, 4001);
  EXPECT_EQ(closed.reason, "bye");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketTest, ::testing::Values(false, true));

TEST(WebSocket, ARefusedUpgradeCarriesItsStatus) {
  loop::Loop lp;
  int port = 0;
  const int fd = testing::listen_loopback(port);
  Seen seen;
  std::optional<ConnectError> failed;
  lp.run([&]() -> loop::Task<void> {
    auto listener = Listener::adopt(fd, false);
    // The status 429 makes serve_one refuse and return, so the close code 1000 is not used on this
    // path.
    auto server = loop::spawn("zorvik-test-ws-server", serve_one(*listener, nullptr, seen, 429, 1000));
    WebSocket::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = std::to_string(port);
    try {
      auto ws = co_await WebSocket::connect(o);
    } catch (const ConnectError& e) {
      failed = e;
    }
    co_await server;
  }());
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->stage(), ConnectError::Stage::upgrade);
  EXPECT_TRUE(failed->upgrade_declined());
  EXPECT_EQ(failed->status(), 429);
}

TEST(WebSocket, AnUntrustedCertificateFailsTheTlsStep) {
  auto [cert, key] = test_tls::make_certificate("websocket-test");
  auto server_tls = std::make_shared<TlsServerContext>(cert, key);
  loop::Loop lp;
  int port = 0;
  const int fd = testing::listen_loopback(port);
  std::optional<ConnectError> failed;
  lp.run([&]() -> loop::Task<void> {
    auto listener = Listener::adopt(fd, false);
    // The listener and the TLS context are passed as arguments, not captured: a coroutine's
    // parameters live in its frame, while captures would go with the lambda object at the end of
    // this statement.
    auto server = loop::spawn("zorvik-test-ws-server", [](Listener& l, std::shared_ptr<TlsServerContext> t)
                                                           -> loop::Task<void> {
      const int c = co_await l.accept();
      auto ws = WebSocket::server(c, false, t);
      // The result is ignored because the client gives up during the handshake, which may make the
      // server's side fail as well.
      [[maybe_unused]] const ErrorCode ec = co_await ws->start_tls();
    }(*listener, server_tls));
    WebSocket::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = std::to_string(port);
    o.tls = true;  // the system store does not hold the test certificate
    try {
      auto ws = co_await WebSocket::connect(o);
    } catch (const ConnectError& e) {
      failed = e;
    }
    co_await server;
  }());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->stage(), ConnectError::Stage::tls);
}

TEST(WebSocket, AReadEndsWhenItsTaskIsCancelled) {
  loop::Loop lp({.virtual_time = true});
  int port = 0;
  const int fd = testing::listen_loopback(port);
  bool cancelled = false;
  lp.run([&]() -> loop::Task<void> {
    auto listener = Listener::adopt(fd, false);
    // A server that upgrades and then never sends.
    auto server = loop::spawn("zorvik-test-ws-server", [](Listener& l) -> loop::Task<void> {
      const int c = co_await l.accept();
      auto ws = WebSocket::server(c, false);
      Request req;
      [[maybe_unused]] const ErrorCode rec = co_await ws->read_request(req);
      [[maybe_unused]] const ErrorCode aec = co_await ws->accept();
      std::string_view m;
      // Keeps the server's end open while the client's read waits. If this task returned at once,
      // its socket would go with it and the reader could end without being cancelled.
      [[maybe_unused]] const ErrorCode ec = co_await ws->read(m);
    }(*listener));
    WebSocket::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = std::to_string(port);
    auto ws = co_await WebSocket::connect(o);
    // Catches Cancelled itself and returns true for it, so awaiting the reader yields a value and
    // does not throw. A read that ended in another way gives false.
    auto reader = loop::spawn("zorvik-test-ws-reader", [](WebSocket& w) -> loop::Task<bool> {
      std::string_view m;
      bool was_cancelled = false;
      try {
        [[maybe_unused]] const ErrorCode ec = co_await w.read(m);
      } catch (const loop::Cancelled&) {
        was_cancelled = true;
      }
      co_return was_cancelled;
    }(*ws));
    // Gives the reader its turn to start and block in the read, and shows that a long silence, 60
    // s on the loop's clock, does not end it.
    co_await loop::sleep(60);
    // Cancel, await, then drop: dropping the connection first could end the read by itself, and
    // the reader holds a reference to the socket until it has finished.
    reader.cancel();
    cancelled = co_await reader;
    // Ends the connection, which releases the server from its own read; otherwise the await below
    // would not return.
    ws->drop();
    co_await server;
  }());
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace zorvik::net
