#include "zorvik/net/websocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "zorvik/loop/asio.h"

namespace zorvik::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto nothrow = asio::as_tuple(loop::use_task);
constexpr std::size_t DEFAULT_MESSAGE_MAX = 16 * 1024 * 1024;
constexpr std::size_t REQUEST_HEAD_MAX = 16 * 1024;
// TCP keep-alive probes, once the link has been idle: every 5 s, given up
// after 3 unanswered.
constexpr int TCP_PROBE_INTERVAL_S = 5;
constexpr int TCP_PROBE_COUNT = 3;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

void keep_tcp_alive(tcp::socket& socket, double idle_s) {
  beast::error_code ignored;
  socket.set_option(tcp::socket::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  const int idle = std::isfinite(idle_s) ? static_cast<int>(std::clamp(idle_s, 1.0, 7200.0)) : 20;
  const int interval = TCP_PROBE_INTERVAL_S;
  const int count = TCP_PROBE_COUNT;
  const int fd = socket.native_handle();
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

bool is_address(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string host_header_for(const WebSocket::ClientOptions& o) {
  if (!o.host_header.empty()) return o.host_header;
  const bool default_port = (o.tls && o.port == "443") || (!o.tls && o.port == "80");
  std::string h = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  if (!default_port) h += ":" + o.port;
  return h;
}

websocket::stream_base::timeout timeouts(double handshake_s) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = handshake_s > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                              std::chrono::duration<double>(handshake_s))
                                        : websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

struct TlsServerContext::Impl {
  ssl::context ctx{ssl::context::tls_server};
};

TlsServerContext::TlsServerContext(const std::string& certificate_chain_pem, const std::string& private_key_pem)
    : impl_(std::make_unique<Impl>()) {
  impl_->ctx.use_certificate_chain(asio::buffer(certificate_chain_pem));
  impl_->ctx.use_private_key(asio::buffer(private_key_pem), ssl::context::pem);
}

TlsServerContext::~TlsServerContext() = default;

struct WebSocket::Impl {
  // The contexts outlive the streams that use them (declared first).
  std::shared_ptr<ssl::context> client_tls;
  std::shared_ptr<TlsServerContext> server_tls;
  std::optional<PlainWs> plain;
  std::optional<TlsWs> tls;
  beast::flat_buffer buffer;
  beast::flat_buffer head;
  std::optional<http::request<http::empty_body>> request;
  std::function<void(Control)> control;

  beast::tcp_stream& lowest() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls); }

  template <class Ws>
  void prepare(Ws& ws) {
    ws.read_message_max(DEFAULT_MESSAGE_MAX);
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (!control) return;
      control(kind == websocket::frame_type::ping   ? Control::ping
              : kind == websocket::frame_type::pong ? Control::pong
                                                    : Control::close);
    });
  }

  template <class Ws>
  void server_options(Ws& ws, const ServerOptions& o) {
    ws.set_option(timeouts(o.handshake_timeout_s));
    if (o.omit_server_header) {
      ws.set_option(
          websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));
    }
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() {
  if (impl_) drop();
}

loop::Task<std::unique_ptr<WebSocket>> WebSocket::connect(ClientOptions o) {
  using Stage = ConnectError::Stage;
  auto ex = loop::executor(*loop::Loop::current());
  auto im = std::make_unique<Impl>();
  if (o.tls) {
    im->client_tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    if (o.ca_file) im->client_tls->load_verify_file(*o.ca_file, ec);
    else im->client_tls->set_default_verify_paths(ec);
    if (ec) throw ConnectError(Stage::trust, ec, 0, "cannot load the trusted certificates: " + ec.message());
    im->tls.emplace(ex, *im->client_tls);
    im->prepare(*im->tls);
  } else {
    im->plain.emplace(ex);
    im->prepare(*im->plain);
  }
  auto& layer = im->lowest();

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(o.host, o.port, nothrow);
  if (rec) throw ConnectError(Stage::resolve, rec, 0, "cannot resolve " + o.host + ": " + rec.message());
  // (Asio's own connect and TLS stream: their operations take any
  // completion token, Beast's wrappers only those of the older kind.)
  auto [cec, ep] = co_await asio::async_connect(layer.socket(), results, nothrow);
  if (cec) throw ConnectError(Stage::connect, cec, 0, "cannot reach " + o.host + ": " + cec.message());
  boost::system::error_code ignored;
  layer.socket().set_option(tcp::no_delay(true), ignored);
  if (o.tcp_keepalive_idle_s > 0) keep_tcp_alive(layer.socket(), o.tcp_keepalive_idle_s);

  if (im->tls) {
    auto& stream = im->tls->next_layer();
    if (!is_address(o.host) && !SSL_set_tlsext_host_name(stream.native_handle(), o.host.c_str()))
      throw ConnectError(Stage::tls, {}, 0, "cannot set the TLS server name for " + o.host);
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(o.host));
    auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, nothrow);
    if (tec) throw ConnectError(Stage::tls, tec, 0, "TLS handshake with " + o.host + " failed: " + tec.message());
  }

  // Deadlines are the caller's, on the loop's clock: Beast's timers stay off.
  layer.expires_never();
  auto decorate = [headers = o.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  };
  const std::string host = host_header_for(o);
  websocket::response_type res;
  boost::system::error_code hec;
  if (im->tls) {
    im->tls->set_option(timeouts(0));
    im->tls->set_option(websocket::stream_base::decorator(decorate));
    auto [e] = co_await im->tls->async_handshake(res, host, o.target, nothrow);
    hec = e;
  } else {
    im->plain->set_option(timeouts(0));
    im->plain->set_option(websocket::stream_base::decorator(decorate));
    auto [e] = co_await im->plain->async_handshake(res, host, o.target, nothrow);
    hec = e;
  }
  if (hec == websocket::error::upgrade_declined) {
    const int status = static_cast<int>(res.result_int());
    throw ConnectError(Stage::upgrade, hec, status, "upgrade refused: HTTP " + std::to_string(status));
  }
  if (hec) throw ConnectError(Stage::upgrade, hec, 0, "upgrade failed: " + hec.message());
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(im)));
}

std::unique_ptr<WebSocket> WebSocket::server(int fd, bool v6, std::shared_ptr<TlsServerContext> tls) {
  auto ex = loop::executor(*loop::Loop::current());
  auto im = std::make_unique<Impl>();
  tcp::socket socket(ex, v6 ? tcp::v6() : tcp::v4(), fd);
  if (tls) {
    im->server_tls = std::move(tls);
    im->tls.emplace(std::move(socket), im->server_tls->impl().ctx);
    im->prepare(*im->tls);
  } else {
    im->plain.emplace(std::move(socket));
    im->prepare(*im->plain);
  }
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(im)));
}

loop::Task<ErrorCode> WebSocket::start_tls() {
  Impl& im = *impl_;
  if (!im.tls) co_return ErrorCode{};
  auto [ec] = co_await im.tls->next_layer().async_handshake(ssl::stream_base::server, nothrow);
  co_return ec;
}

loop::Task<ErrorCode> WebSocket::read_request(Request& out) {
  Impl& im = *impl_;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(REQUEST_HEAD_MAX));
  ErrorCode ec;
  if (im.tls) {
    auto [e, n] = co_await http::async_read(im.tls->next_layer(), im.head, parser, nothrow);
    ec = e;
  } else {
    auto [e, n] = co_await http::async_read(im.plain->next_layer(), im.head, parser, nothrow);
    ec = e;
  }
  if (ec) co_return ec;
  im.request.emplace(parser.release());
  const auto& req = *im.request;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  out.version = static_cast<int>(req.version());
  out.headers.clear();
  for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  co_return ErrorCode{};
}

loop::Task<ErrorCode> WebSocket::refuse(int status, std::string body) {
  Impl& im = *impl_;
  http::response<http::string_body> res{static_cast<http::status>(status), im.request ? im.request->version() : 11};
  res.set(http::field::content_type, "text/plain");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  ErrorCode ec;
  if (im.tls) {
    auto [e, n] = co_await http::async_write(im.tls->next_layer(), res, nothrow);
    ec = e;
  } else {
    auto [e, n] = co_await http::async_write(im.plain->next_layer(), res, nothrow);
    ec = e;
  }
  drop();
  co_return ec;
}

loop::Task<ErrorCode> WebSocket::accept(ServerOptions o) {
  Impl& im = *impl_;
  if (!im.request) co_return make_error_code(boost::system::errc::invalid_argument);
  ErrorCode ec;
  if (im.tls) {
    im.server_options(*im.tls, o);
    auto [e] = co_await im.tls->async_accept(*im.request, nothrow);
    ec = e;
  } else {
    im.server_options(*im.plain, o);
    auto [e] = co_await im.plain->async_accept(*im.request, nothrow);
    ec = e;
  }
  co_return ec;
}

loop::Task<ErrorCode> WebSocket::accept() {
  ErrorCode ec = co_await accept(ServerOptions{});
  co_return ec;
}

loop::Task<ErrorCode> WebSocket::accept(const Request& request, ServerOptions o) {
  http::request<http::empty_body> req;
  req.method_string(request.method.empty() ? std::string_view("GET") : std::string_view(request.method));
  req.target(request.target);
  req.version(static_cast<unsigned>(request.version));
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  impl_->request.emplace(std::move(req));
  ErrorCode ec = co_await accept(o);
  co_return ec;
}

void WebSocket::set_read_message_max(std::size_t bytes) {
  if (impl_->plain) impl_->plain->read_message_max(bytes);
  else impl_->tls->read_message_max(bytes);
}

void WebSocket::on_control(std::function<void(Control)> fn) { impl_->control = std::move(fn); }

loop::Task<ErrorCode> WebSocket::read(std::string_view& message) {
  Impl& im = *impl_;
  im.buffer.clear();
  message = {};
  ErrorCode ec;
  if (im.plain) {
    auto [e, n] = co_await im.plain->async_read(im.buffer, nothrow);
    ec = e;
  } else {
    auto [e, n] = co_await im.tls->async_read(im.buffer, nothrow);
    ec = e;
  }
  if (!ec) {
    auto data = im.buffer.cdata();
    message = std::string_view(static_cast<const char*>(data.data()), data.size());
  }
  co_return ec;
}

bool WebSocket::last_was_binary() const { return impl_->plain ? impl_->plain->got_binary() : impl_->tls->got_binary(); }

loop::Task<ErrorCode> WebSocket::write(std::string_view data, bool binary) {
  Impl& im = *impl_;
  ErrorCode ec;
  if (im.plain) {
    im.plain->binary(binary);
    auto [e, n] = co_await im.plain->async_write(asio::buffer(data.data(), data.size()), nothrow);
    ec = e;
  } else {
    im.tls->binary(binary);
    auto [e, n] = co_await im.tls->async_write(asio::buffer(data.data(), data.size()), nothrow);
    ec = e;
  }
  co_return ec;
}

loop::Task<ErrorCode> WebSocket::ping() {
  Impl& im = *impl_;
  ErrorCode ec;
  if (im.plain) {
    auto [e] = co_await im.plain->async_ping(websocket::ping_data{}, nothrow);
    ec = e;
  } else {
    auto [e] = co_await im.tls->async_ping(websocket::ping_data{}, nothrow);
    ec = e;
  }
  co_return ec;
}

loop::Task<ErrorCode> WebSocket::close(int code, std::string reason) {
  Impl& im = *impl_;
  websocket::close_reason cr;
  if (code != 0) cr = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
  ErrorCode ec;
  if (im.plain) {
    auto [e] = co_await im.plain->async_close(cr, nothrow);
    ec = e;
  } else {
    auto [e] = co_await im.tls->async_close(cr, nothrow);
    ec = e;
  }
  co_return ec;
}

CloseReason WebSocket::reason() const {
  const auto& r = impl_->plain ? impl_->plain->reason() : impl_->tls->reason();
  CloseReason out;
  out.code = r.code == websocket::close_code::none ? 1005 : static_cast<int>(r.code);
  out.reason.assign(r.reason.data(), r.reason.size());
  return out;
}

bool WebSocket::is_open() const { return impl_->plain ? impl_->plain->is_open() : impl_->tls->is_open(); }

void WebSocket::cancel() {
  beast::error_code ignored;
  impl_->lowest().socket().cancel(ignored);
}

void WebSocket::drop() {
  beast::error_code ignored;
  auto& socket = impl_->lowest().socket();
  if (!socket.is_open()) return;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool WebSocket::is_closed(const ErrorCode& ec) { return ec == websocket::error::closed; }

}  // namespace zorvik::net
