#pragma once
// The connection behind net::WebSocket, private to zorvik_websocket.
//
// WebSocket::Impl is an interface; StreamOf<Ws> (websocket_stream_of.h)
// implements it for one Beast WebSocket stream type. The plain and the TLS
// transport each instantiate it in a file of their own (websocket_plain.cpp,
// websocket_tls.cpp): Beast's composed operations are the heaviest code in
// the build, and split this way the two halves compile side by side, each
// with less memory than the whole did, and the plain half without the TLS
// headers. websocket.cpp holds what does not depend on the transport, and
// sees none of Beast's stream templates.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "zorvik/net/websocket.h"

namespace zorvik::net {

using Socket = boost::asio::ip::tcp::socket;

// The outcome of the client's opening handshake.
struct Handshake {
  ErrorCode ec;
  // The server answered with something other than 101: its status.
  bool declined = false;
  int status = 0;
};

struct WebSocket::Impl {
  virtual ~Impl() = default;

  // Client: the opening handshake (Beast's timers off; deadlines are the
  // caller's, on the loop's clock).
  virtual loop::Task<Handshake> handshake(const std::string& host, const std::string& target,
                                          const Headers& headers) = 0;
  // Server: the TLS handshake (nothing for a plain connection).
  virtual loop::Task<ErrorCode> start_tls() { co_return ErrorCode{}; }
  virtual loop::Task<ErrorCode> read_request(Request& out) = 0;
  virtual loop::Task<ErrorCode> refuse(int status, std::string body) = 0;
  virtual loop::Task<ErrorCode> accept(ServerOptions options) = 0;
  virtual void set_request(const Request& request) = 0;

  virtual void set_read_message_max(std::size_t bytes) = 0;
  virtual loop::Task<ErrorCode> read(std::string_view& message) = 0;
  virtual bool last_was_binary() const = 0;
  virtual loop::Task<ErrorCode> write(std::string_view data, bool binary) = 0;
  virtual loop::Task<ErrorCode> ping() = 0;
  virtual loop::Task<ErrorCode> close(int code, std::string reason) = 0;
  virtual loop::Task<ErrorCode> send_close(int code, std::string reason) = 0;
  virtual std::size_t unread_bytes() = 0;
  virtual CloseReason reason() const = 0;
  virtual bool is_open() const = 0;
  virtual Socket& socket() = 0;

  // Shuts the socket down and closes it: everything in flight fails now.
  void drop() {
    boost::system::error_code ignored;
    auto& s = socket();
    if (!s.is_open()) return;
    s.shutdown(Socket::shutdown_both, ignored);
    s.close(ignored);
  }

  std::function<void(Control)> control;
};

// The transports (websocket_plain.cpp, websocket_tls.cpp).
std::unique_ptr<WebSocket::Impl> plain_stream(Socket socket);
// The trusted certificates for a TLS client: loaded before anything is
// resolved, so that a bad trust file fails first. Throws ConnectError.
struct ClientTrust;
std::shared_ptr<ClientTrust> client_trust(const WebSocket::ClientOptions& options);
// A client connection over TLS on a connected socket; before its opening
// handshake, `tls_client_handshake` runs the TLS one, verifying the peer
// against `trust` and `host`. Throws ConnectError.
std::unique_ptr<WebSocket::Impl> tls_client(Socket socket, std::shared_ptr<ClientTrust> trust);
loop::Task<void> tls_client_handshake(WebSocket::Impl& connection, const std::string& host);
std::unique_ptr<WebSocket::Impl> tls_server(Socket socket, std::shared_ptr<TlsServerContext> tls);

}  // namespace zorvik::net
