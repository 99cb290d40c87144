#pragma once
// A WebSocket connection on the loop, client or server side, over plain TCP
// or TLS. Every user (the live client, the control server, the test peers)
// goes through this one class, so Beast's WebSocket and HTTP templates are
// instantiated once, in websocket.cpp, and no user's translation unit sees
// Beast, Asio's sockets or OpenSSL.
//
//   net::WebSocket::ClientOptions o;
//   o.host = "127.0.0.1"; o.port = "8080"; o.target = "/ws";
//   auto ws = co_await net::WebSocket::connect(o);
//   co_await ws->write("{\"hello\":1}");
//   std::string_view msg;
//   if (auto ec = co_await ws->read(msg)) ...;   // closed, dropped, ...
//
// Operations must be awaited from tasks on the loop the connection was made
// on, one read and one write (or ping or close) at a time; a read may wait
// beside `send_close`, and must, to see the peer's answer. They join the
// awaiting task's cancellation: cancelling ends them at once. Apart from
// `connect`, they report failure as an error code, never by throwing
// (except `loop::Cancelled`).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "zorvik/loop/loop.h"

namespace zorvik::net {

using ErrorCode = boost::system::error_code;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The close frame the peer sent: code 1005 when it carried none.
struct CloseReason {
  int code = 1005;
  std::string reason;
};

// A TLS server identity (certificate chain and key, PEM) that several
// connections share.
class TlsServerContext {
 public:
  TlsServerContext(const std::string& certificate_chain_pem, const std::string& private_key_pem);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Why `connect` failed, and at which step.
class ConnectError : public std::runtime_error {
 public:
  enum class Stage { trust, resolve, connect, tls, upgrade };
  ConnectError(Stage stage, ErrorCode code, int status, const std::string& what)
      : std::runtime_error(what), stage_(stage), code_(code), status_(status) {}
  Stage stage() const noexcept { return stage_; }
  const ErrorCode& code() const noexcept { return code_; }
  // The HTTP status of a refused upgrade (stage upgrade), else 0.
  int status() const noexcept { return status_; }
  // The server answered the upgrade request with something other than 101.
  bool upgrade_declined() const noexcept { return status_ != 0; }

 private:
  Stage stage_;
  ErrorCode code_;
  int status_;
};

// An HTTP request head read by a server connection before it decides to
// accept the upgrade or refuse it.
struct Request {
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;  // as sent, in order
  // The first value of `name` (compared without case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

class WebSocket {
 public:
  enum class Control { ping, pong, close };

  struct ClientOptions {
    std::string host;  // a name or an address (IPv6 without brackets)
    std::string port = "80";
    std::string target = "/";
    bool tls = false;
    // TLS: trust this PEM file instead of the system's certificates. The
    // peer's certificate and host name are always verified.
    std::optional<std::string> ca_file;
    // The Host header: empty means the host (bracketed when IPv6) with
    // ":port" unless the port is the scheme's own.
    std::string host_header;
    Headers headers;  // added to the upgrade request (set, not appended)
    // > 0: TCP keep-alive probes once the link has been idle this long.
    double tcp_keepalive_idle_s = 0;
    // > 0: a write waits while about this many bytes lie in the socket
    // unsent (TCP_NOTSENT_LOWAT), so that what a pause of the network holds
    // back stays with the writer, who can still drop it, and not in a send
    // buffer that grows to megabytes.
    std::size_t unsent_limit_bytes = 0;
  };

  struct ServerOptions {
    // Beast's own guard on the opening and closing handshakes (real time);
    // 0 leaves them unbounded (the caller bounds them on the loop).
    double handshake_timeout_s = 0;
    bool omit_server_header = true;
    // Bytes the client sent after the request head, read with it (by an
    // HTTP stream that handed the connection over): they are read as the
    // first frames.
    std::string buffered;
  };

  // Resolves, connects, runs TLS when asked, and upgrades. Throws
  // ConnectError (or loop::Cancelled).
  static loop::Task<std::unique_ptr<WebSocket>> connect(ClientOptions options);

  // The server side of an accepted TCP connection (`fd` is taken over),
  // plain or, with `tls`, after a TLS handshake run by `start_tls`.
  static std::unique_ptr<WebSocket> server(int fd, bool v6, std::shared_ptr<TlsServerContext> tls = nullptr);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Server side, TLS: the server half of the TLS handshake.
  loop::Task<ErrorCode> start_tls();
  // Server side: reads the HTTP request head (at most 16 KiB).
  loop::Task<ErrorCode> read_request(Request& out);
  // Server side: answers the request read with a plain HTTP response and
  // closes the connection.
  loop::Task<ErrorCode> refuse(int status, std::string body);
  // Server side: the opening handshake for the request `read_request` gave.
  loop::Task<ErrorCode> accept(ServerOptions options);
  loop::Task<ErrorCode> accept();
  // Server side: the opening handshake for a request read elsewhere.
  loop::Task<ErrorCode> accept(const Request& request, ServerOptions options);

  // Largest message accepted (0: no limit). Default 16 MiB.
  void set_read_message_max(std::size_t bytes);
  // Called for each control frame the peer sends, from inside a read.
  void on_control(std::function<void(Control)> fn);

  // The next message. `message` views the connection's buffer and stays
  // valid until the next read.
  loop::Task<ErrorCode> read(std::string_view& message);
  bool last_was_binary() const;
  loop::Task<ErrorCode> write(std::string_view data, bool binary = false);
  loop::Task<ErrorCode> ping();
  // The closing handshake; `code` 0 sends a close frame without a code.
  loop::Task<ErrorCode> close(int code = 1000, std::string reason = {});

  // A close that goes on reading: sends the close frame (after a write in
  // flight) and returns. Reads go on giving the peer's messages until its
  // close frame, which ends a read with is_closed; one read must be waiting
  // or follow for that. Nothing is written after the frame: no write, ping
  // or close may follow (a write that does reports success, sending
  // nothing). Bound the wait for the peer's answer, and drop the connection
  // when it runs out.
  loop::Task<ErrorCode> send_close(int code = 1000, std::string reason = {});
  // Bytes that have arrived on the socket and no read has taken yet.
  std::size_t unread_bytes() const;
  // Bytes written to the socket that the peer has not acknowledged yet, sent
  // or not: what the socket still holds of the writes (0 once it is closed).
  std::size_t unacknowledged_bytes() const;
  // The socket's descriptor (-1 once dropped), for a test peer that tells
  // a virtual clock about it (zorvik/loop/peer.h).
  int native_handle();

  // What the peer's close frame said (after a read ended with is_closed).
  CloseReason reason() const;
  bool is_open() const;
  // Cancels the operations in flight on the socket; the connection stays.
  void cancel();
  // Shuts the socket down and closes it: everything in flight fails now.
  void drop();

  // The read ended because the peer closed with a close frame.
  static bool is_closed(const ErrorCode& ec);

  struct Impl;

 private:
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvik::net
