// The network transport: one connection per request on the engine's loop.
#include "zorvik/net/http_client.h"

#include <algorithm>
#include <stdexcept>

#include "zorvik/loop/loop.h"
#include "zorvik/net/http.h"
#include "zorvik/net/url.h"
#include "zorvik/text/ascii.h"

namespace zorvik::net {

namespace {

// The interim answers one request may bring before its final one.
constexpr int MAX_INTERIM_ANSWERS = 8;

[[noreturn]] void fail(TransportFailure kind, const IoResult& r) { throw TransportError(kind, r.message); }

// Runs one phase of the exchange under a deadline on the loop's clock; the
// deadline cancels the socket operation under way and names the failure.
template <class T>
loop::Task<T> bounded(double seconds, TransportFailure on_timeout, loop::Task<T> phase) {
  // Only the deadline's own error is translated; whatever else the phase throws passes through
  // unchanged. `out` is filled whenever `timed_out` is false, which is what makes the final
  // dereference valid.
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

// Result of phases that have nothing to return: `bounded` keeps the result in a `std::optional`,
// which cannot hold void.
struct Unit {};

// A field set the way a header map sets it: an earlier field of the same
// name (in any case) gives way, the new one goes last.
void set_field(HttpFields& fields, const std::string& name, const std::string& value) {
  // With "Host" already set, a later "host" removes it and goes last. Repeated names among the
  // caller's headers therefore shrink to the last one.
  std::erase_if(fields, [&](const auto& field) { return text::ascii_iequals(field.first, name); });
  fields.emplace_back(name, value);
}

// Sends one request on a ready stream and reads its final answer. Writing, the header and the body
// each get the full `read_timeout_s`: at 30 seconds the three phases together may take up to 90.
loop::Task<HttpResponse> exchange(HttpStream& stream, const HttpRequest& request, const Url& url,
                                  const NetworkTransportOptions& options) {
  HttpRequestMessage req;
  req.method = request.method;
  req.target = url.target;
  // The order decides who wins: the caller's headers may replace this Host, but not the Connection
  // field set after them, since the stream serves a single exchange.
  set_field(req.headers, "Host", host_and_port(url));
  for (const auto& [name, value] : request.headers) set_field(req.headers, name, value);
  set_field(req.headers, "Connection", "close");
  req.body = request.body;

  auto write = [&]() -> loop::Task<Unit> {
    std::optional<std::string> refused;
    IoResult r;
    try {
      r = co_await stream.write(req);
    } catch (const loop::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // A method HTTP does not know, or a target or field refused.
      refused = e.what();
    }
    // The stream throws while building the message, before anything is sent, so the fault lies
    // with the request and not with the connection.
    if (refused) throw TransportError(TransportFailure::LocalProtocolError, *refused);
    if (!r.ok()) fail(TransportFailure::WriteError, r);
    co_return Unit{};
  };
  // The write has a deadline of the same length as the reads, but reports its own kind of timeout.
  co_await bounded<Unit>(request.read_timeout_s, TransportFailure::WriteTimeout, write());

  HttpLimits limits;
  limits.header_bytes = static_cast<std::uint32_t>(options.max_header_bytes);
  limits.body_bytes = options.max_body_bytes;
  // A HEAD-less client: every answer but 1xx, 204 and 304 may carry a body.
  auto read_header = [&]() -> loop::Task<Unit> {
    // Interim answers (100 Continue, 103 Early Hints from a proxy or CDN)
    // come before the final one: a few are skipped.
    for (int interim = 0;; ++interim) {
      // Each round starts a new parser on the same buffered bytes. All rounds share one deadline,
      // so a string of interim answers cannot extend the wait.
      const IoResult r = co_await stream.read_response_header(limits);
      // These come before the `parse_failure` test, which would also match two of them, so that a
      // closed connection gets its own message.
      if (r.failure == IoFailure::end_of_stream || r.failure == IoFailure::eof ||
          r.failure == IoFailure::partial_message)
        throw TransportError(TransportFailure::RemoteProtocolError, "server closed the connection without an answer");
      if (r.parse_failure()) fail(TransportFailure::RemoteProtocolError, r);
      if (!r.ok()) fail(TransportFailure::ReadError, r);
      const int status = stream.response_head().status;
      // Anything outside 100 to 199 is taken as the final answer, whose header now stays in the
      // stream for the body phase.
      if (status < 100 || status > 199) break;
      // Nothing here asks to switch protocols.
      if (status == 101) throw TransportError(TransportFailure::RemoteProtocolError, "unasked protocol switch");
      // `interim` counts from 0, so the values 0 to 7 let eight interim answers pass and the ninth
      // throws.
      if (interim >= MAX_INTERIM_ANSWERS)
        throw TransportError(TransportFailure::RemoteProtocolError, "too many interim answers");
    }
    co_return Unit{};
  };
  co_await bounded<Unit>(request.read_timeout_s, TransportFailure::ReadTimeout, read_header());
  auto read_body = [&]() -> loop::Task<Unit> {
    const IoResult r = co_await stream.read_response_rest();
    // A body without a declared length is completed by the close and doesn't end up here; one with
    // missing bytes does. A TLS stream that ends without its close notice becomes a `ReadError`
    // below.
    if (r.failure == IoFailure::partial_message || r.failure == IoFailure::eof)
      throw TransportError(TransportFailure::RemoteProtocolError, "answer cut short");
    if (r.parse_failure()) fail(TransportFailure::RemoteProtocolError, r);
    if (!r.ok()) fail(TransportFailure::ReadError, r);
    co_return Unit{};
  };
  // An answer without a body is already complete after its header, so there is nothing more to
  // wait for.
  if (!stream.response_done())
    co_await bounded<Unit>(request.read_timeout_s, TransportFailure::ReadTimeout, read_body());

  HttpResponseMessage res = stream.take_response();
  HttpResponse out;
  out.status = res.status;
  out.reason = std::move(res.reason);
  out.headers = std::move(res.headers);
  out.body = std::move(res.body);
  co_return out;
}

// Opens a new connection for each `send` and closes it afterwards; only the options and the loaded
// certificates are shared between requests.
class NetworkTransport final : public HttpTransport {
 public:
  explicit NetworkTransport(NetworkTransportOptions options) : options_(std::move(options)) {}

  // The request is taken by value because the coroutine frame has to own it: `exchange` and the
  // phases work on references to it.
  loop::Task<HttpResponse> send(HttpRequest request) override {
    Url url;
    try {
      url = parse_url(request.url);
    } catch (const std::invalid_argument& e) {
      throw TransportError(TransportFailure::UnsupportedProtocol, e.what());
    }
    if (url.scheme != "http" && url.scheme != "https")
      throw TransportError(TransportFailure::UnsupportedProtocol, "not an http or https URL");
    // Plain http passes only for hosts that `is_loopback_host` accepts. The check comes before the
    // name lookup, so a refused URL causes no network traffic.
    if (url.scheme != "https" && !(url.scheme == "http" && is_loopback_host(url.host)))
      throw TransportError(TransportFailure::UnsupportedProtocol, "only https, or http to this computer");
    // Has to run on a loop, since the stream is bound to the current one. As a local it is
    // destroyed, and its socket closed, on every way out, exceptions included.
    HttpStream stream(*loop::Loop::current());

    if (url.scheme == "http") {
      co_await bounded<Unit>(request.connect_timeout_s, TransportFailure::ConnectTimeout, connect(stream, url));
      HttpResponse res = co_await exchange(stream, request, url, options_);
      stream.shutdown_both();
      co_return res;
    }

    // Loaded before the connect phase starts, so reading the certificates doesn't use up its
    // deadline and a failure opens no connection.
    auto ctx = tls_context();
    // Lookup, TCP connection and TLS handshake share one deadline: of 10 seconds, 2 for the lookup
    // and 3 for the connection leave 5 for the handshake.
    auto open = [&]() -> loop::Task<Unit> {
      co_await connect(stream, url);
      if (!stream.use_tls_client(ctx, url.host))
        throw TransportError(TransportFailure::ConnectError, "cannot set the TLS server name");
      const IoResult r = co_await stream.handshake();
      if (!r.ok()) fail(TransportFailure::ConnectError, r);
      co_return Unit{};
    };
    co_await bounded<Unit>(request.connect_timeout_s, TransportFailure::ConnectTimeout, open());
    HttpResponse res = co_await exchange(stream, request, url, options_);
    stream.shutdown_both();
    co_return res;
  }

 private:
  static loop::Task<Unit> connect(HttpStream& stream, const Url& url) {
    const IoResult found = co_await stream.resolve(url.host, url.port);
    if (!found.ok()) fail(TransportFailure::ConnectError, found);
    const IoResult connected = co_await stream.connect();
    if (!connected.ok()) fail(TransportFailure::ConnectError, connected);
    co_return Unit{};
  }

  std::shared_ptr<TlsContext> tls_context() {
    if (tls_) return tls_;
    try {
      // When loading throws, `tls_` stays null and the next https request tries again.
      tls_ = TlsContext::client(options_.ca_file);
    } catch (const std::runtime_error&) {
      throw TransportError(TransportFailure::ConnectError, "cannot load the trusted certificates");
    }
    return tls_;
  }

  NetworkTransportOptions options_;
  std::shared_ptr<TlsContext> tls_;  // loaded once, on the first https request
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // The first field with the name wins; later ones of the same name are reached only through
  // `headers`.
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

bool never_sent(TransportFailure kind) noexcept {
  // Only the connecting phase counts. A failed or timed-out write answers false, because part of
  // the request may already have gone out.
  return kind == TransportFailure::ConnectError || kind == TransportFailure::ConnectTimeout;
}

// Builds texts such as "ConnectTimeout: timed out"; with an empty detail the name stands alone,
// without the colon.
TransportError::TransportError(TransportFailure kind, const std::string& detail)
    : std::runtime_error(std::string(failure_name(kind)) + (detail.empty() ? "" : ": " + detail)), kind_(kind) {}

std::shared_ptr<HttpTransport> make_network_transport(NetworkTransportOptions options) {
  return std::make_shared<NetworkTransport>(std::move(options));
}

}  // namespace zorvik::net
