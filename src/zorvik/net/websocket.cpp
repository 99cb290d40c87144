// What a WebSocket connection does whatever its transport: the client's
// steps up to the transport (resolving, connecting), and the public calls,
// which hand the operation's task over to the transport's stream
// (websocket_stream.h) without a coroutine frame of their own.
#include "zorvik/net/websocket.h"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/beast/websocket/error.hpp>

#include "zorvik/loop/asio.h"
#include "zorvik/net/resolve.h"
#include "zorvik/net/websocket_stream.h"
#include "zorvik/text/ascii.h"

namespace zorvik::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Completion token that delivers the error code as the first element of a tuple, so a failed
// operation is tested by the caller rather than thrown.
constexpr auto nothrow = asio::as_tuple(loop::use_task);

// TCP keep-alive probes, once the link has been idle: every 5 s, given up
// after 3 unanswered.
constexpr int TCP_PROBE_INTERVAL_S = 5;
constexpr int TCP_PROBE_COUNT = 3;

// With an idle time of 20 s, a silent peer on an idle link is given up after about 20 + 3 * 5 = 35
// s. Failures to set the options are ignored: the connection works without the probes.
void keep_tcp_alive(tcp::socket& socket, double idle_s) {
  boost::system::error_code ignored;
  socket.set_option(tcp::socket::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  // The kernel takes whole seconds: 0.5 is raised to 1, 2.9 is cut to 2, and values above 7200 are
  // held there. Infinity and NaN cannot be converted to an int, so they become 20.
  const int idle = std::isfinite(idle_s) ? static_cast<int>(std::clamp(idle_s, 1.0, 7200.0)) : 20;
  const int interval = TCP_PROBE_INTERVAL_S;
  const int count = TCP_PROBE_COUNT;
  const int fd = socket.native_handle();
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// An explicit header wins unchanged. Otherwise host ::1 on port 8080 gives [::1]:8080, while port
// 443 is dropped only with TLS and port 80 only without it.
std::string host_header_for(const WebSocket::ClientOptions& o) {
  if (!o.host_header.empty()) return o.host_header;
  const bool default_port = (o.tls && o.port == "443") || (!o.tls && o.port == "80");
  std::string h = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  if (!default_port) h += ":" + o.port;
  return h;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Drops the socket without a closing handshake; a caller that wants one must await close first.
WebSocket::~WebSocket() {
  if (impl_) drop();
}

loop::Task<std::unique_ptr<WebSocket>> WebSocket::connect(ClientOptions o) {
  using Stage = ConnectError::Stage;
  auto ex = loop::executor(*loop::Loop::current());
  std::shared_ptr<ClientTrust> trust;
  // Made before the name is looked up, so a failure here costs no network traffic.
  if (o.tls) trust = client_trust(o);

  tcp::socket socket(ex);
  loop::Task<Resolved> looking = resolve_host(o.host, o.port);
  const Resolved found = co_await std::move(looking);
  const boost::system::error_code rec = found.ec;
  if (rec) throw ConnectError(Stage::resolve, rec, 0, "cannot resolve " + o.host + ": " + rec.message());
  // Tries the resolved endpoints in turn until one connects. It also opens the socket, so the
  // socket options below can be set only after it.
  auto [cec, ep] = co_await asio::async_connect(socket, found.endpoints, nothrow);
  if (cec) throw ConnectError(Stage::connect, cec, 0, "cannot reach " + o.host + ": " + cec.message());
  boost::system::error_code ignored;
  // Turns off Nagle's algorithm, so small frames are not held back to be merged with later ones.
  socket.set_option(tcp::no_delay(true), ignored);
  if (o.tcp_keepalive_idle_s > 0) keep_tcp_alive(socket, o.tcp_keepalive_idle_s);
  if (o.unsent_limit_bytes > 0) {
    // The option takes an int, so the size is capped at 2^30 first; a size of 4 GiB would
    // otherwise be narrowed to 0.
    const int limit = static_cast<int>(std::min<std::size_t>(o.unsent_limit_bytes, 1u << 30));
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
  }

  std::unique_ptr<Impl> im = trust ? tls_client(std::move(socket), std::move(trust)) : plain_stream(std::move(socket));
  // The upgrade request travels inside the TLS session, so this handshake has to finish first.
  if (o.tls) co_await tls_client_handshake(*im, o.host);

  const std::string host = host_header_for(o);
  const Handshake hs = co_await im->handshake(host, o.target, o.headers);
  // Tested before the plain error so that the HTTP status is kept: an answer of 403 makes
  // upgrade_declined true, while the failure below passes 0 and leaves it false.
  if (hs.declined) {
    throw ConnectError(Stage::upgrade, hs.ec, hs.status, "upgrade refused: HTTP " + std::to_string(hs.status));
  }
  if (hs.ec) throw ConnectError(Stage::upgrade, hs.ec, 0, "upgrade failed: " + hs.ec.message());
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(im)));
}

// Does no network traffic itself. v6 must match the family of the descriptor, and with TLS
// start_tls has to be awaited before the request is read.
std::unique_ptr<WebSocket> WebSocket::server(int fd, bool v6, std::shared_ptr<TlsServerContext> tls) {
  auto ex = loop::executor(*loop::Loop::current());
  tcp::socket socket(ex, v6 ? tcp::v6() : tcp::v4(), fd);
  auto im = tls ? tls_server(std::move(socket), std::move(tls)) : plain_stream(std::move(socket));
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(im)));
}

loop::Task<ErrorCode> WebSocket::start_tls() {
  return impl_->start_tls();
}

loop::Task<ErrorCode> WebSocket::read_request(Request& out) {
  return impl_->read_request(out);
}

loop::Task<ErrorCode> WebSocket::refuse(int status, std::string body) {
  return impl_->refuse(status, std::move(body));
}

loop::Task<ErrorCode> WebSocket::accept(ServerOptions o) {
  return impl_->accept(o);
}

loop::Task<ErrorCode> WebSocket::accept() {
  return impl_->accept(ServerOptions{});
}

loop::Task<ErrorCode> WebSocket::accept(const Request& request, ServerOptions o) {
  // Runs at the call, not when the returned task is awaited, so the request is in place before the
  // handshake begins.
  impl_->set_request(request);
  return impl_->accept(o);
}

void WebSocket::set_read_message_max(std::size_t bytes) { impl_->set_read_message_max(bytes); }

void WebSocket::on_control(std::function<void(Control)> fn) { impl_->control = std::move(fn); }

loop::Task<ErrorCode> WebSocket::read(std::string_view& message) {
  return impl_->read(message);
}

bool WebSocket::last_was_binary() const { return impl_->last_was_binary(); }

loop::Task<ErrorCode> WebSocket::write(std::string_view data, bool binary) {
  return impl_->write(data, binary);
}

loop::Task<ErrorCode> WebSocket::ping() {
  return impl_->ping();
}

loop::Task<ErrorCode> WebSocket::close(int code, std::string reason) {
  return impl_->close(code, std::move(reason));
}

loop::Task<ErrorCode> WebSocket::send_close(int code, std::string reason) {
  return impl_->send_close(code, std::move(reason));
}

std::size_t WebSocket::unread_bytes() const { return impl_->unread_bytes(); }

std::size_t WebSocket::unacknowledged_bytes() const {
  Socket& socket = impl_->socket();
  if (!socket.is_open()) return 0;
  int bytes = 0;
  // SIOCOUTQ counts the bytes in the send queue that are not yet acknowledged. A failed query also
  // gives 0, so 0 alone does not prove delivery.
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<std::size_t>(bytes);
}

// The socket keeps ownership, so the caller must not close the descriptor.
int WebSocket::native_handle() {
  auto& s = impl_->socket();
  return s.is_open() ? static_cast<int>(s.native_handle()) : -1;
}

CloseReason WebSocket::reason() const { return impl_->reason(); }

bool WebSocket::is_open() const { return impl_->is_open(); }

void WebSocket::cancel() {
  boost::system::error_code ignored;
  impl_->socket().cancel(ignored);
}

void WebSocket::drop() { impl_->drop(); }

// True only for an end by close frame; a reset or a bare end of the connection gives another code
// and so false.
bool WebSocket::is_closed(const ErrorCode& ec) { return ec == boost::beast::websocket::error::closed; }

}  // namespace zorvik::net
