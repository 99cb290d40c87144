// The network transport: one connection per request on the engine's loop.
#include <algorithm>
#include <cctype>

#include <boost/asio/ip/address.hpp>

#include "zorvik/account/transport.h"
#include "zorvik/loop/loop.h"
#include "zorvik/net/http.h"
#include "zorvik/text/ascii.h"

namespace zorvik::account {

namespace {

// The interim answers one request may bring before its final one.
constexpr int MAX_INTERIM_ANSWERS = 8;

// Reports a failed socket or HTTP step under the kind the caller picks, with the result's own
// message as detail. It never returns, so code after a guarded call can take the result as good.
[[noreturn]] void fail(TransportFailure kind, const net::IoResult& r) { throw TransportError(kind, r.message); }

// Runs one phase of the exchange under a deadline on the loop's clock; the
// deadline cancels the socket operation under way and names the failure.
template <class T>
loop::Task<T> bounded(double seconds, TransportFailure on_timeout, loop::Task<T> phase) {
  // Only the loop's own timeout is translated here. A TransportError thrown inside the phase
  // passes through with the kind it already has, so a refused connection is not reported as a slow
  // one.
  bool timed_out = false;
  std::optional<T> out;
  try {
    loop::Task<T> limited = loop::timeout(seconds, std::move(phase));
    out.emplace(co_await std::move(limited));
  } catch (const loop::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) throw TransportError(on_timeout, "timed out");
  // The optional is filled by now: a phase that threw has already left this function, and a
  // timeout was turned into an exception just above.
  co_return std::move(*out);
}

// An empty result for phases that yield nothing, because bounded keeps its result in a
// std::optional, which cannot hold void.
struct Unit {};

// A field set the way a header map sets it: an earlier field of the same
// name (in any case) gives way, the new one goes last.
void set_field(net::HttpFields& fields, const std::string& name, const std::string& value) {
  std::erase_if(fields, [&](const auto& field) { return text::ascii_iequals(field.first, name); });
  fields.emplace_back(name, value);
}

// Runs one request over a stream that is already connected (and past its TLS handshake for https).
// Writing, reading the header and reading the body each get a fresh deadline of read_timeout_s, so
// with 10 s the whole exchange may take up to about 30 s.
loop::Task<HttpResponse> exchange(net::HttpStream& stream, const HttpRequest& request, const Url& url,
                                  const NetworkTransportOptions& options) {
  net::HttpRequestMessage req;
  req.method = request.method;
  req.target = url.target;
  const bool default_port = (url.scheme == "https" && url.port == "443") || (url.scheme == "http" && url.port == "80");
  // parse_url strips the brackets of an IPv6 literal, so a colon in the host means they must be
  // put back. Host "::1" with port 8080 gives "[::1]:8080", while "example.com" on its scheme's
  // default port is sent without a port.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!default_port) host += ":" + url.port;
  set_field(req.headers, "Host", host);
  for (const auto& [name, value] : request.headers) set_field(req.headers, name, value);
  // Set after the caller's fields so that "close" wins over any Connection header among them. Host
  // is set before them, so a caller's own Host replaces the derived one.
  set_field(req.headers, "Connection", "close");
  req.body = request.body;

  // The phase lambdas are coroutines that use their captures by reference, so each closure must
  // outlive its coroutine. Keeping them as named locals, awaited before exchange returns, ensures
  // that.
  auto write = [&]() -> loop::Task<Unit> {
    std::optional<std::string> refused;
    net::IoResult r;
    try {
      r = co_await stream.write(req);
    } catch (const loop::Cancelled&) {
      // Caught ahead of the general handler so that a cancellation, the deadline's included,
      // cannot be taken for a refused request.
      throw;
    } catch (const std::exception& e) {
      // A method HTTP does not know, or a target or field refused.
      refused = e.what();
    }
    if (refused) throw TransportError(TransportFailure::LocalProtocolError, *refused);
    if (!r.ok()) fail(TransportFailure::WriteError, r);
    co_return Unit{};
  };
  co_await bounded<Unit>(request.read_timeout_s, TransportFailure::WriteTimeout, write());

  net::HttpLimits limits;
  limits.header_bytes = static_cast<std::uint32_t>(options.max_header_bytes);
  limits.body_bytes = options.max_body_bytes;
  // A HEAD-less client: every answer but 1xx, 204 and 304 may carry a body.
  auto read_header = [&]() -> loop::Task<Unit> {
    // Interim answers (100 Continue, 103 Early Hints from a proxy or CDN)
    // come before the final one: a few are skipped.
    for (int interim = 0;; ++interim) {
      const net::IoResult r = co_await stream.read_response_header(limits);
      // A peer that closed before answering and an answer that does not parse both become
      // RemoteProtocolError; what remains is a ReadError of the connection itself.
      if (r.failure == net::IoFailure::end_of_stream || r.failure == net::IoFailure::eof ||
          r.failure == net::IoFailure::partial_message)
        throw TransportError(TransportFailure::RemoteProtocolError, "server closed the connection without an answer");
      if (r.parse_failure()) fail(TransportFailure::RemoteProtocolError, r);
      if (!r.ok()) fail(TransportFailure::ReadError, r);
      const int status = stream.response_head().status;
      if (status < 100 || status > 199) break;
      // Nothing here asks to switch protocols.
      if (status == 101) throw TransportError(TransportFailure::RemoteProtocolError, "unasked protocol switch");
      // interim counts the answers already skipped, so eight are passed over and a ninth ends the
      // request. All of them share the one header deadline.
      if (interim >= MAX_INTERIM_ANSWERS)
        throw TransportError(TransportFailure::RemoteProtocolError, "too many interim answers");
    }
    co_return Unit{};
  };
  co_await bounded<Unit>(request.read_timeout_s, TransportFailure::ReadTimeout, read_header());
  auto read_body = [&]() -> loop::Task<Unit> {
    const net::IoResult r = co_await stream.read_response_rest();
    // A body that ends early is an error; the part that did arrive is not handed to the caller.
    if (r.failure == net::IoFailure::partial_message || r.failure == net::IoFailure::eof)
      throw TransportError(TransportFailure::RemoteProtocolError, "answer cut short");
    if (r.parse_failure()) fail(TransportFailure::RemoteProtocolError, r);
    if (!r.ok()) fail(TransportFailure::ReadError, r);
    co_return Unit{};
  };
  // An answer that is complete once its header is read needs no further read, and waiting for more
  // could only run into the deadline.
  if (!stream.response_done())
    co_await bounded<Unit>(request.read_timeout_s, TransportFailure::ReadTimeout, read_body());

  net::HttpResponseMessage res = stream.take_response();
  HttpResponse out;
  out.status = res.status;
  out.reason = std::move(res.reason);
  out.headers = std::move(res.headers);
  out.body = std::move(res.body);
  co_return out;
}

// Keeps no connection between requests: each send builds its own stream, and the cached TLS
// context is the only thing that changes between calls.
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
    net::HttpStream stream(*loop::Loop::current());

    if (url.scheme == "http") {
      co_await bounded<Unit>(request.connect_timeout_s, TransportFailure::ConnectTimeout, connect(stream, url));
      HttpResponse res = co_await exchange(stream, request, url, options_);
      // Reached only after a complete exchange. When one fails, the exception skips this and the
      // stream is destroyed with the coroutine's frame.
      stream.shutdown_both();
      co_return res;
    }

    auto ctx = tls_context();
    // For https the connect deadline covers name lookup, connection and TLS handshake together. No
    // byte of the request is written before all three are done.
    auto open = [&]() -> loop::Task<Unit> {
      co_await connect(stream, url);
      // Has to come before the handshake, in which the server name is used.
      if (!stream.use_tls_client(ctx, url.host))
        throw TransportError(TransportFailure::ConnectError, "cannot set the TLS server name");
      const net::IoResult r = co_await stream.handshake();
      if (!r.ok()) fail(TransportFailure::ConnectError, r);
      co_return Unit{};
    };
    co_await bounded<Unit>(request.connect_timeout_s, TransportFailure::ConnectTimeout, open());
    HttpResponse res = co_await exchange(stream, request, url, options_);
    stream.shutdown_both();
    co_return res;
  }

 private:
  static loop::Task<Unit> connect(net::HttpStream& stream, const Url& url) {
    const net::IoResult found = co_await stream.resolve(url.host, url.port);
    if (!found.ok()) fail(TransportFailure::ConnectError, found);
    const net::IoResult connected = co_await stream.connect();
    if (!connected.ok()) fail(TransportFailure::ConnectError, connected);
    co_return Unit{};
  }

  // A failed load leaves tls_ empty, so the next https request tries again instead of keeping the
  // failure.
  std::shared_ptr<net::TlsContext> tls_context() {
    if (tls_) return tls_;
    try {
      tls_ = net::TlsContext::client(options_.ca_file);
    } catch (const std::runtime_error&) {
      throw TransportError(TransportFailure::ConnectError, "cannot load the trusted certificates");
    }
    return tls_;
  }

  NetworkTransportOptions options_;
  std::shared_ptr<net::TlsContext> tls_;  // loaded once, on the first https request
};

}  // namespace

// Gives the first field of that name, compared without regard to case. A field that is present but
// empty yields an empty string, an absent one nullopt.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (text::ascii_iequals(n, name)) return v;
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

// Tells whether the failure came before any of the request was written. False does not prove the
// opposite: UnsupportedProtocol gives false although send raises it before it connects.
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
  out.scheme = text::ascii_lower(url.substr(0, pos));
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
    // The last colon starts the port, so an IPv6 address has to come in brackets to be read whole.
    out.host = std::string(authority.substr(0, colon));
    out.port = std::string(authority.substr(colon + 1));
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty()) throw std::invalid_argument("no host");
  // An empty port, as in "host:", passes this test and takes the scheme's default below.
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
  auto addr = boost::asio::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

void check_url_allowed(std::string_view url) {
  Url u = parse_url(url);
  if (u.scheme == "http" && !is_loopback_host(u.host))
    throw std::invalid_argument("plain http is allowed only to this computer; " + u.host + " needs https://");
}

}  // namespace zorvik::account
