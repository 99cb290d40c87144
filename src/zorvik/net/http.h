#pragma once
// HTTP/1.1 over one connection, plain TCP or TLS, for every HTTP user of the
// program and of its test peers. A client looks the server up, connects,
// shakes hands (checking the certificate against the server's name), sends
// a request and reads the answer header first; a server takes over an
// accepted connection, reads a request and writes an answer. Beast's
// parser and serializer are instantiated once, in http.cpp, for the two
// stream types; nothing here shows Asio, Beast or OpenSSL.
//
// Every step is a task on the loop the stream was made on and has no
// deadline of its own: the caller bounds each one with `loop::timeout`, and
// cancelling the awaiting task ends the operation under way at once. I/O
// failures come back as an `IoResult` rather than as exceptions, so that
// each caller names them in its own words. One message is read per stream.
//
// Synchronous users (test peers on threads of their own) run a private
// `loop::Loop` for the connection and await these steps on it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/loop/loop.h"

namespace zorvik::net {

// Header fields in the order they are written or were read; names as given.
using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestMessage {
  std::string method;  // "GET", "POST", ...
  std::string target;
  unsigned version = 11;
  HttpFields headers;
  // With a body, its length (Content-Length) is added on writing; without
  // one the request goes out with the given fields only.
  std::optional<std::string> body;
};

struct HttpResponseMessage {
  int status = 0;
  std::string reason;  // empty: the status's usual text is written
  unsigned version = 11;
  HttpFields headers;  // written as given, no length added
  std::string body;
};

// Where the bound of a read lies; unset keeps the parser's own (8 KiB of
// header; 1 MiB of request body, 8 MiB of response body).
struct HttpLimits {
  std::optional<std::uint32_t> header_bytes;
  std::optional<std::uint64_t> body_bytes;
};

enum class IoFailure {
  none,
  eof,              // the peer closed the connection
  end_of_stream,    // the peer closed before a message began
  partial_message,  // the peer closed inside a message
  tls_truncated,    // the TLS stream ended without its close notice
  header_limit,     // the header is over its bound
  body_limit,       // the body is over its bound
  bad_message,      // any other fault of the message's syntax
  other,            // any other socket, name lookup or TLS failure
};

struct IoResult {
  IoFailure failure = IoFailure::none;
  std::string message;  // the system's text for the failure
  bool ok() const noexcept { return failure == IoFailure::none; }
  // One of the parser's own failures (limits and syntax included).
  bool parse_failure() const noexcept;
};

// The usual reason phrase of a status code ("Not Found"); "" for one that
// has none.
std::string http_status_text(int status);

// Certificates and trust for TLS streams; shared by the streams made with it.
class TlsContext {
 public:
  // A client's: trusts the certificates in `ca_file`, or the system's.
  // Throws std::runtime_error with the system's text when they cannot be
  // loaded.
  static std::shared_ptr<TlsContext> client(const std::optional<std::filesystem::path>& ca_file);
  // A server's, from a PEM certificate chain and its private key. Throws
  // std::runtime_error when either is refused.
  static std::shared_ptr<TlsContext> server(std::string_view certificate_chain_pem, std::string_view private_key_pem);
  ~TlsContext();

  struct Impl;
  Impl& impl() noexcept { return *impl_; }

 private:
  TlsContext();
  std::unique_ptr<Impl> impl_;
};

class HttpStream {
 public:
  // An unconnected client stream on `loop`.
  explicit HttpStream(loop::Loop& loop);
  // A connection accepted elsewhere, taken over from its descriptor.
  HttpStream(loop::Loop& loop, int fd, bool v6);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // The client's way in: the name lookup, then a connection to the
  // addresses found, tried in turn.
  loop::Task<IoResult> resolve(std::string host, std::string port);
  loop::Task<IoResult> connect();
  // TLS on the connection, the server's certificate checked against `host`
  // (also sent as the server name unless it is an address). False when the
  // server name could not be set.
  bool use_tls_client(std::shared_ptr<TlsContext> tls, const std::string& host);
  void use_tls_server(std::shared_ptr<TlsContext> tls);
  // The TLS handshake, on the side chosen above.
  loop::Task<IoResult> handshake();
  // The TLS close notice (and the peer's answer to it).
  loop::Task<IoResult> tls_shutdown();

  // Throws (before anything is sent) what a message that cannot be built
  // raises: std::invalid_argument "unknown method" for a method HTTP does
  // not know, Beast's own errors for a target or field it refuses.
  loop::Task<IoResult> write(const HttpRequestMessage& request);
  loop::Task<IoResult> write(const HttpResponseMessage& response);
  loop::Task<IoResult> write_bytes(std::string bytes);

  // A request: its header, then (read_request) whatever of it is left.
  loop::Task<IoResult> read_request_header(HttpLimits limits = {});
  loop::Task<IoResult> read_request(HttpLimits limits = {});
  // The request read so far (the body once complete).
  HttpRequestMessage request() const;

  // A response: its header, then the body a read at a time or all of it.
  loop::Task<IoResult> read_response_header(HttpLimits limits = {});
  loop::Task<IoResult> read_response_some();
  loop::Task<IoResult> read_response_rest();
  bool response_done() const;
  // A body that runs to the end of the connection: the close ends it.
  bool response_ends_at_close() const;
  IoResult end_response_at_close();
  HttpResponseMessage response_head() const;  // without the body
  HttpResponseMessage take_response();        // the body moved out

  // Bytes read past the message (a client that did not wait for the answer).
  std::string take_buffered();
  // Hands the descriptor over (any TLS state is dropped, so on TLS only
  // after the close notice); the stream is left closed.
  int release();
  // Errors are ignored: the connection is going anyway.
  void shutdown_send() noexcept;
  void shutdown_both() noexcept;
  void close() noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::net
