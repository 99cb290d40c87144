// The HTTP client over a real loopback socket: an address outside its
// policy is refused before anything connects, and an allowed one is sent
// with its target and Host as written.
#include "zorvik/net/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik/net/http.h"
#include "zorvik/net/listener.h"

namespace zorvik::net {
namespace {

// A real listener on a loopback port stands witness to what the client sends. The test starts a
// coroutine that answers the first connection, puts addresses to the client that it has to refuse,
// and then sends one plain request. Because the server records the first request it gets, a
// refused address that reached the wire would show up in that record in place of the last one.
int bind_loopback_v4(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // bind was given port 0, which lets the system pick one; getsockname has written the chosen
  // number back into `addr`, in network byte order.
  port = ntohs(addr.sin_port);
  return fd;
}

// Answers the first connection's request with 200 "ok"; what it asked for
// lands in `seen`.
loop::Task<void> answer_first(Listener& listener, HttpRequestMessage& seen) {
  const int fd = co_await listener.accept();
  HttpStream stream(*loop::Loop::current(), fd, false);
  const IoResult read = co_await stream.read_request();
  if (!read.ok()) throw std::runtime_error("request: " + read.message);
  seen = stream.request();
  HttpResponseMessage res;
  res.status = 200;
  res.headers = {{"Content-Length", "2"}};
  res.body = "ok";
  const IoResult written = co_await stream.write(res);
  if (!written.ok()) throw std::runtime_error("answer: " + written.message);
  stream.shutdown_both();
}

// Turns the outcome into a value: the kind of the TransportError, or nullopt when the request went
// through. The url is taken by value so that the coroutine's own frame holds it.
loop::Task<std::optional<TransportFailure>> failure_of(HttpTransport& transport, std::string url) {
  HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  std::optional<TransportFailure> kind;
  try {
    co_await transport.send(std::move(req));
  } catch (const TransportError& e) {
    kind = e.kind();
  }
  co_return kind;
}

TEST(HttpClient, RefusesAnAddressOutsideItsPolicyBeforeConnecting) {
  int port = 0;
  const int fd = bind_loopback_v4(port);
  loop::Loop lp;
  const std::string at = "127.0.0.1:" + std::to_string(port);
  HttpRequestMessage seen;
  std::vector<std::optional<TransportFailure>> refusals;
  HttpResponse answer;
  lp.run([&]() -> loop::Task<void> {
    std::unique_ptr<Listener> listener = Listener::adopt(fd, false);
    // Started before the refused addresses are tried, so that a connection made by one of them
    // would find a server ready to record it.
    loop::Task<void> server = loop::spawn("zorvik-test-http", answer_first(*listener, seen));
    std::shared_ptr<HttpTransport> transport = make_network_transport();
    // Each of these names the listener; had one gone out, the listener's
    // first request would be it.
    const std::vector<std::string> refused = {"http://user@" + at + "/refused", "http://user:pw@" + at + "/refused",
                                              "ws://" + at + "/refused", "ftp://" + at + "/refused",
                                              "http://" + at + "x/refused", at + "/refused"};
    for (const auto& url : refused) {
      const std::optional<TransportFailure> kind = co_await failure_of(*transport, url);
      refusals.push_back(kind);
    }
    HttpRequest req;
    req.method = "GET";
    req.url = "http://" + at + "/ok?x=a%20b#part";
    answer = co_await transport->send(std::move(req));
    // An exception thrown in answer_first comes out here instead of being lost with its task.
    co_await server;
  }());
  // A request that went through would have left nullopt, which does not equal the expected kind.
  for (const auto& kind : refusals) EXPECT_EQ(kind, TransportFailure::UnsupportedProtocol);
  // The fragment `#part` stays behind, while `%20` goes out as written and not as a space.
  EXPECT_EQ(seen.target, "/ok?x=a%20b");
  std::optional<std::string> host;
  for (const auto& [name, value] : seen.headers)
    if (name == "Host") host = value;
  // `host` stays empty when the header is missing, so that case fails here as well as a wrong
  // value.
  EXPECT_EQ(host, at);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");
}

}  // namespace
}  // namespace zorvik::net
