// The network transport: one connection per request on the engine's loop.
#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "zorvik/account/transport.h"
#include "zorvik/loop/asio.h"

namespace zorvik::account {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr auto use_nothrow = net::as_tuple(loop::use_task);

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

[[noreturn]] void fail(TransportFailure kind, const boost::system::error_code& ec) {
  throw TransportError(kind, ec.message());
}

// Runs one phase of the exchange under a deadline on the loop's clock; the
// deadline cancels the socket operation under way and names the failure.
template <class T>
loop::Task<T> bounded(double seconds, TransportFailure on_timeout, loop::Task<T> phase) {
  bool timed_out = false;
  std::optional<T> out;
  try {
    loop::Task<T> limited = loop::timeout(seconds, std::move(phase));
    out.emplace(co_await std::move(limited));
  } catch (const loop::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) throw TransportError(on_timeout, "timed out");
  co_return std::move(*out);
}

struct Unit {};

template <class Stream>
loop::Task<HttpResponse> exchange(Stream& stream, const HttpRequest& request, const Url& url,
                                  const NetworkTransportOptions& options) {
  http::request<http::string_body> req;
  try {
    req.method(http::string_to_verb(request.method));
    if (req.method() == http::verb::unknown) throw std::invalid_argument("unknown method");
    req.target(url.target);
  } catch (const std::exception& e) {
    throw TransportError(TransportFailure::LocalProtocolError, e.what());
  }
  req.version(11);
  const bool default_port = (url.scheme == "https" && url.port == "443") || (url.scheme == "http" && url.port == "80");
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!default_port) host += ":" + url.port;
  req.set(http::field::host, host);
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.set(http::field::connection, "close");
  if (request.body) {
    req.body() = *request.body;
    req.prepare_payload();
  }

  auto write = [&]() -> loop::Task<Unit> {
    auto [ec, n] = co_await http::async_write(stream, req, use_nothrow);
    (void)n;
    if (ec) fail(TransportFailure::WriteError, ec);
    co_return Unit{};
  };
  co_await bounded<Unit>(request.read_timeout_s, TransportFailure::WriteTimeout, write());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  parser.body_limit(options.max_body_bytes);
  // A HEAD-less client: every answer but 1xx, 204 and 304 may carry a body.
  auto read_header = [&]() -> loop::Task<Unit> {
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_nothrow);
    (void)n;
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == http::error::partial_message)
      throw TransportError(TransportFailure::RemoteProtocolError, "server closed the connection without an answer");
    if (ec && ec.category() == boost::system::error_code(http::error::end_of_stream).category())
      throw TransportError(TransportFailure::RemoteProtocolError, ec.message());
    if (ec) fail(TransportFailure::ReadError, ec);
    co_return Unit{};
  };
  co_await bounded<Unit>(request.read_timeout_s, TransportFailure::ReadTimeout, read_header());
  auto read_body = [&]() -> loop::Task<Unit> {
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_nothrow);
    (void)n;
    if (ec == http::error::partial_message || ec == net::error::eof)
      throw TransportError(TransportFailure::RemoteProtocolError, "answer cut short");
    if (ec && ec.category() == boost::system::error_code(http::error::end_of_stream).category())
      throw TransportError(TransportFailure::RemoteProtocolError, ec.message());
    if (ec) fail(TransportFailure::ReadError, ec);
    co_return Unit{};
  };
  if (!parser.is_done()) co_await bounded<Unit>(request.read_timeout_s, TransportFailure::ReadTimeout, read_body());

  auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(res.reason());
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  co_return out;
}

class NetworkTransport final : public HttpTransport {
 public:
  explicit NetworkTransport(NetworkTransportOptions options) : options_(std::move(options)) {}

  loop::Task<HttpResponse> send(HttpRequest request) override {
    Url url;
    try {
      url = parse_url(request.url);
    } catch (const std::invalid_argument& e) {
      throw TransportError(TransportFailure::UnsupportedProtocol, e.what());
    }
    if (url.scheme != "https" && !(url.scheme == "http" && is_loopback_host(url.host)))
      throw TransportError(TransportFailure::UnsupportedProtocol, "only https, or http to this computer");
    loop::Executor ex = loop::executor(*loop::Loop::current());

    if (url.scheme == "http") {
      tcp::socket socket(ex);
      co_await bounded<Unit>(request.connect_timeout_s, TransportFailure::ConnectTimeout, connect(socket, url));
      HttpResponse res = co_await exchange(socket, request, url, options_);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return res;
    }

    auto ctx = tls_context();
    ssl::stream<tcp::socket> stream(ex, *ctx);
    auto open = [&]() -> loop::Task<Unit> {
      co_await connect(stream.next_layer(), url);
      boost::system::error_code addr_ec;
      net::ip::make_address(url.host, addr_ec);
      if (addr_ec && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
        throw TransportError(TransportFailure::ConnectError, "cannot set the TLS server name");
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(url.host));
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, use_nothrow);
      if (ec) fail(TransportFailure::ConnectError, ec);
      co_return Unit{};
    };
    co_await bounded<Unit>(request.connect_timeout_s, TransportFailure::ConnectTimeout, open());
    HttpResponse res = co_await exchange(stream, request, url, options_);
    boost::system::error_code ignored;
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    co_return res;
  }

 private:
  static loop::Task<Unit> connect(tcp::socket& socket, const Url& url) {
    tcp::resolver resolver(socket.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(url.host, url.port, use_nothrow);
    if (rec) fail(TransportFailure::ConnectError, rec);
    auto [cec, ep] = co_await net::async_connect(socket, results, use_nothrow);
    (void)ep;
    if (cec) fail(TransportFailure::ConnectError, cec);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return Unit{};
  }

  std::shared_ptr<ssl::context> tls_context() {
    if (tls_) return tls_;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    if (options_.ca_file) ctx->load_verify_file(options_.ca_file->string(), ec);
    else ctx->set_default_verify_paths(ec);
    if (ec) throw TransportError(TransportFailure::ConnectError, "cannot load the trusted certificates");
    tls_ = ctx;
    return tls_;
  }

  NetworkTransportOptions options_;
  std::shared_ptr<ssl::context> tls_;  // loaded once, on the first https request
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

const char* failure_name(TransportFailure kind) noexcept {
  switch (kind) {
    case TransportFailure::ConnectError: return "ConnectError";
    case TransportFailure::ConnectTimeout: return "ConnectTimeout";
    case TransportFailure::ReadTimeout: return "ReadTimeout";
    case TransportFailure::WriteTimeout: return "WriteTimeout";
    case TransportFailure::PoolTimeout: return "PoolTimeout";
    case TransportFailure::ReadError: return "ReadError";
    case TransportFailure::WriteError: return "WriteError";
    case TransportFailure::CloseError: return "CloseError";
    case TransportFailure::RemoteProtocolError: return "RemoteProtocolError";
    case TransportFailure::LocalProtocolError: return "LocalProtocolError";
    case TransportFailure::ProxyError: return "ProxyError";
    case TransportFailure::UnsupportedProtocol: return "UnsupportedProtocol";
  }
  return "TransportError";
}

bool never_sent(TransportFailure kind) noexcept {
  return kind == TransportFailure::ConnectError || kind == TransportFailure::ConnectTimeout;
}

TransportError::TransportError(TransportFailure kind, const std::string& detail)
    : std::runtime_error(std::string(failure_name(kind)) + (detail.empty() ? "" : ": " + detail)), kind_(kind) {}

std::shared_ptr<HttpTransport> make_network_transport(NetworkTransportOptions options) {
  return std::make_shared<NetworkTransport>(std::move(options));
}

Url parse_url(std::string_view url) {
  auto pos = url.find("://");
  if (pos == std::string_view::npos || pos == 0) throw std::invalid_argument("not an absolute URL");
  Url out;
  for (char c : url.substr(0, pos)) out.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.scheme != "http" && out.scheme != "https") throw std::invalid_argument("not an http or https URL");
  std::string_view rest = url.substr(pos + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  out.target = std::string(target);
  if (out.target.empty() || out.target.front() != '/') out.target = "/" + out.target;
  if (authority.find('@') != std::string_view::npos) throw std::invalid_argument("user information in a URL");
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("bad host");
    out.host = std::string(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') out.port = std::string(after.substr(1));
    else if (!after.empty()) throw std::invalid_argument("bad host");
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty()) throw std::invalid_argument("no host");
  if (!std::all_of(out.port.begin(), out.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      out.port.size() > 5)
    throw std::invalid_argument("bad port");
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto addr = net::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

void check_url_allowed(std::string_view url) {
  Url u = parse_url(url);
  if (u.scheme == "http" && !is_loopback_host(u.host))
    throw std::invalid_argument("plain http is allowed only to this computer; " + u.host + " needs https://");
}

}  // namespace zorvik::account
