#pragma once
// A general HTTP(S) client: one request in, one answer (any status) or a
// TransportError out. Callers that are tested without a network send
// through the HttpTransport seam, and their tests put a scripted one in its
// place.
//
// The network transport speaks HTTP/1.1 over TCP or TLS on the engine's
// loop, one connection per request (no pool, so a connection the server has
// closed meanwhile never costs a request that may not be sent twice), no
// proxy, redirects not followed. Each phase (connecting, writing, each
// read) is bounded. TLS verifies the peer against the system store (or a
// given CA file), with SNI and a host-name check. Plain http is refused for
// any host but this computer's loopback addresses.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zorvik/loop/loop.h"
#include "zorvik/net/http.h"

namespace zorvik::net {

struct HttpRequest {
  std::string method;
  std::string url;  // absolute: scheme://host[:port]/path?query
  HttpFields headers;
  std::optional<std::string> body;  // none: nothing after the headers
  double connect_timeout_s = 5.0;   // resolve, TCP and TLS together
  double read_timeout_s = 15.0;     // the write, and each read of the answer
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  HttpFields headers;
  std::string body;
  // The first header of this name (matched without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// How a request failed below HTTP. The first two mean that it never
// reached the server; the others that it may have.
enum class TransportFailure {
  ConnectError,
  ConnectTimeout,
  ReadTimeout,
  WriteTimeout,
  PoolTimeout,
  ReadError,
  WriteError,
  CloseError,
  RemoteProtocolError,
  LocalProtocolError,
  ProxyError,
  UnsupportedProtocol,
};

const char* failure_name(TransportFailure kind) noexcept;
bool never_sent(TransportFailure kind) noexcept;

class TransportError : public std::runtime_error {
 public:
  // `detail` is for logs; it never holds request or answer bytes.
  TransportError(TransportFailure kind, const std::string& detail);
  TransportFailure kind() const noexcept { return kind_; }

 private:
  TransportFailure kind_;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual loop::Task<HttpResponse> send(HttpRequest request) = 0;
};

struct NetworkTransportOptions {
  // Trusted certificates in place of the system store (tests).
  std::optional<std::filesystem::path> ca_file;
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
};

// Loop thread only; every request runs on the loop of the awaiting task.
std::shared_ptr<HttpTransport> make_network_transport(NetworkTransportOptions options = {});

}  // namespace zorvik::net
