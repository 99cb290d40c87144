/*
 * Client side of the control server's tests: coroutines that open real TCP connections and carry
 * raw HTTP or WebSocket traffic over them. The raw functions each use a socket of their own and
 * return the bytes as received, status line included. A Page keeps one WebSocket in ws_, so open
 * must have completed before next, send or close, which dereference it unchecked. A failed read,
 * write or close on a Page reaches the test as a system_error.
 */
#include "server_rig.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "zorvik/loop/asio.h"

namespace zorvik::control::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

loop::Task<std::string> raw_http(int port, std::string request, std::string address) {
  tcp::socket sock(loop::executor(*loop::Loop::current()));
  co_await sock.async_connect({asio::ip::make_address(address), static_cast<unsigned short>(port)}, loop::use_task);
  co_await asio::async_write(sock, asio::buffer(request), loop::use_task);
  std::string out;
  char buf[4096];
  for (;;) {
    // The error is taken as a value because the end of the stream is the expected way out. Bytes
    // that came with it are appended before the loop ends.
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(loop::use_task));
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

loop::Task<std::string> raw_http_head(int port, std::string request) {
  tcp::socket sock(loop::executor(*loop::Loop::current()));
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)},
                              loop::use_task);
  co_await asio::async_write(sock, asio::buffer(request), loop::use_task);
  std::string out;
  // The read may run past the blank line, so out can also hold the beginning of a body.
  co_await asio::async_read_until(sock, asio::dynamic_buffer(out), "\r\n\r\n", loop::use_task);
  co_return out;
}

loop::Task<void> Page::open(int port, const std::string& token, std::optional<std::string> origin) {
  net::WebSocket::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(port);
  o.target = "/?token=" + token;
  if (origin) o.headers.emplace_back("Origin", *origin);
  ws_ = co_await net::WebSocket::connect(std::move(o));
  ws_->set_read_message_max(0);
}

loop::Task<nlohmann::ordered_json> Page::next() {
  std::string_view message;
  const net::ErrorCode ec = co_await ws_->read(message);
  if (ec) throw boost::system::system_error(ec);
  // Copied before parsing, so the text is kept even when parse throws.
  last_raw = std::string(message);
  co_return nlohmann::ordered_json::parse(last_raw);
}

loop::Task<void> Page::send(const std::string& text, bool binary) {
  const net::ErrorCode ec = co_await ws_->write(text, binary);
  if (ec) throw boost::system::system_error(ec);
}

loop::Task<void> Page::close() {
  const net::ErrorCode ec = co_await ws_->close(1000);
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace zorvik::control::testing
