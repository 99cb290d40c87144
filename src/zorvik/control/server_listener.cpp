/*
 * Opens the control server's listening sockets and turns each accepted connection into a task held
 * by the hub. The constructor binds and listens, so a bad address or a taken port throws before
 * any loop runs; connections arriving before `start` wait in the system's backlog. `start` runs
 * one accept loop per socket, and `close` ends the loops before it closes the sockets they use.
 */
#include "zorvik/control/server_listener.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "zorvik/control/controller_internal.h"
#include "zorvik/control/server_http_session.h"
#include "zorvik/control/server_hub.h"
#include "zorvik/loop/asio.h"

namespace zorvik::control {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::system_error os_error(const boost::system::error_code& ec, const std::string& where) {
  // The engine reports start failures as std::system_error; the errno is
  // the system's own.
  return std::system_error(ec.value(), std::system_category(), where);
}

// An IPv6 address gets brackets, so its colons stay apart from the port's: "::1" and 8080 give
// "[::1]:8080".
std::string endpoint_text(const std::string& address, int port) {
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

struct ServerListener::Impl {
  // The hub owns the listener and is held here in turn, until `ServerHub::stop` resets its
  // pointer.
  std::shared_ptr<ServerHub> hub;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<loop::Task<void>> loops;

  // Each step runs only if `ec` is still clear, so the first error is the one thrown, and only a
  // socket that listens reaches `acceptors`.
  void open(const std::string& address, int port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec) throw os_error(ec, endpoint_text(address, port));
    tcp::endpoint ep(addr, static_cast<unsigned short>(port));
    auto acc = std::make_unique<tcp::acceptor>(loop::executor(*loop::Loop::current()));
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && addr.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw os_error(ec, endpoint_text(address, port));
    acceptors.push_back(std::move(acc));
  }
};

namespace {

loop::Task<void> accept_loop(std::shared_ptr<ServerHub> hub, tcp::acceptor& acceptor) {
  const bool v6 = acceptor.local_endpoint().protocol() == tcp::v6();
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(loop::use_task));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: the listening socket stays; try
      // again shortly instead of spinning.
      server_log()->warn("accept failed: {}", ec.message());
      co_await loop::sleep(0.1);
      continue;
    }
    RawConnection conn(sock.release(), v6);
    // The lambda captures nothing: its closure dies at once, while parameters live in the
    // coroutine's frame.
    hub->spawn_connection([](std::shared_ptr<ServerHub> s, RawConnection c) -> loop::Task<void> {
      HttpSession session(s, std::move(c));
      co_await session.run();
    }(hub, std::move(conn)));
  }
}

}  // namespace

ServerListener::ServerListener(std::shared_ptr<ServerHub> hub, const std::string& host, int port)
    : _impl(std::make_unique<Impl>()) {
  _impl->hub = std::move(hub);
  if (host == "localhost") {
    _impl->open("127.0.0.1", port);
    // With port 0 the system has picked one by now; ::1 must ask for that same number.
    const int bound = static_cast<int>(_impl->acceptors.front()->local_endpoint().port());
    try {
      _impl->open("::1", bound);
    } catch (const std::system_error& e) {
      // No IPv6 loopback here (or its port is taken): IPv4 alone serves.
      server_log()->debug("no IPv6 loopback listener: {}", e.what());
    }
  } else {
    _impl->open(host, port);
  }
}

ServerListener::~ServerListener() = default;

// `front` is valid because the constructor either opened a first socket or threw.
int ServerListener::port() const { return static_cast<int>(_impl->acceptors.front()->local_endpoint().port()); }

void ServerListener::start() {
  for (auto& acc : _impl->acceptors) {
    _impl->loops.push_back(loop::spawn("zorvik-control-accept", accept_loop(_impl->hub, *acc)));
  }
}

// The loops hold references to the acceptors, so all are cancelled and awaited first.
loop::Task<void> ServerListener::close() {
  for (auto& t : _impl->loops) t.cancel();
  for (auto& t : _impl->loops) co_await internal::settle(t);
  _impl->loops.clear();
  for (auto& acc : _impl->acceptors) {
    boost::system::error_code ec;
    acc->close(ec);
  }
}

}  // namespace zorvik::control
