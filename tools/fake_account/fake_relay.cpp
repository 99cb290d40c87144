// The relay front: an upgrade with a live access token is piped to the
// live server, byte for byte, on a thread per direction.
#include <iterator>
#include <string>
#include <thread>

#include <boost/asio/write.hpp>

#include "fake_account/server_impl.h"
#include "zorvik/platform/thread.h"

namespace zorvik::fake_account {

void FakeAccountServer::Impl::pipe(tcp::socket& from, tcp::socket& to, const char* what) {
  loop::PeerSocket reading(from.native_handle(), what);
  // Held from the moment bytes (or the end) wait in `from` until they are
  // passed on; the last one until the end is passed on too.
  std::optional<loop::PeerBusy> busy;
  char chunk[16 * 1024];
  for (;;) {
    busy.reset();
    busy = loop::wait_readable(from.native_handle(), -1.0, what);
    boost::system::error_code ec;
    const std::size_t n = from.read_some(net::buffer(chunk), ec);
    if (n > 0) {
      boost::system::error_code wec;
      net::write(to, net::buffer(chunk, n), wec);
      if (wec) break;
    }
    if (ec) break;
  }
  // What is left in `from` is read by nobody now.
  reading.reset();
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

void FakeAccountServer::Impl::relay(tcp::socket& client, const Request& req, const std::string& early, Exchange& ex) {
  const int client_fd = client.native_handle();
  const std::string token = req.header("x-goog-api-key");
  const double t = now();
  int port;
  {
    std::lock_guard lock(mu);
    port = session_for_token(token, t) ? relay_port : 0;
    if (port) relayed.push_back(token);
    else ++relay_refused;
  }
  boost::system::error_code ec;
  if (!port) {
    net::write(client, net::buffer(render(unauthorized())), ec);
    return;
  }
  tcp::socket upstream(ioc);
  upstream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) {
    net::write(client, net::buffer(render(Reply::json(502, R"({"code":"relay_down"})"))), ec);
    return;
  }
  const int fd = upstream.native_handle();
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    open_fds.insert(fd);
    relay_fds.emplace(token, fd);
    relay_fds.emplace(token, client_fd);
  }
  std::string head = req.method + " " + req.target + " HTTP/1.1\r\n";
  for (const auto& [n, v] : req.headers) head += n + ": " + v + "\r\n";
  head += "\r\n";
  net::write(upstream, net::buffer(head), ec);
  if (!ec && !early.empty()) net::write(upstream, net::buffer(early), ec);
  if (!ec) {
    // Each pipe watches the socket it reads from; the upgrade itself is in
    // the live server's socket by now.
    ex.socket.reset();
    ex.busy.reset();
    std::thread back =
        start_named_thread("zorvik-fake-relay", [&] { pipe(upstream, client, "the fake relay, towards the client"); });
    pipe(client, upstream, "the fake relay, towards the live server");
    back.join();
  }
  {
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    for (auto it = relay_fds.begin(); it != relay_fds.end();)
      it = it->second == fd || it->second == client_fd ? relay_fds.erase(it) : std::next(it);
  }
  boost::system::error_code ignored;
  upstream.close(ignored);
}

}  // namespace zorvik::fake_account
