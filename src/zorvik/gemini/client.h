#pragma once
// Our client for the live model service's WebSocket protocol (the relay
// speaks the same). A client holds the credentials and HTTP options; each
// `connect` opens one live connection: the upgrade (credentials in the
// `x-goog-api-key` header, never in the URL), the setup message, and the
// wait for the service's setupComplete.
//
// TLS verifies the peer against the system's certificate store; plain ws://
// is refused for any host but this computer's loopback.
//
// Tasks on the engine's event loop (the loop running on the calling
// thread). The WebSocket machinery stays in client.cpp.
//
// A connection that goes quiet is pinged: after half the idle time-out
// without a frame from the server a ping goes out, and when the whole
// time-out passes without one the connection counts as lost (its pending
// read and write fail with LiveError). TCP keep-alive is on as well.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/gemini/protocol.h"
#include "zorvik/loop/loop.h"

namespace zorvik::gemini {

inline constexpr std::string_view DEFAULT_BASE_URL = "https://generativelanguage.googleapis.com/";
inline constexpr std::string_view DEFAULT_API_VERSION = "v1beta";

struct ClientOptions {
  std::string api_key;                      // or, through the relay, the access token
  std::optional<std::string> api_version;  // none: DEFAULT_API_VERSION
  std::optional<std::string> base_url;     // none: DEFAULT_BASE_URL
  std::vector<std::pair<std::string, std::string>> headers;  // extra upgrade headers
  // A PEM file of certificates to trust instead of the system store (a
  // test server's self-signed certificate).
  std::optional<std::string> ca_file;
  double open_timeout_s = 15.0;   // TCP, TLS and WebSocket handshakes
  double setup_timeout_s = 20.0;  // from the setup message to setupComplete
  // Seconds without any frame from the server (pongs included) after which
  // an open connection counts as lost; a ping goes out after half of it.
  // Zero or less: never.
  double idle_timeout_s = 20.0;
};

// One open live connection, on the loop that opened it; one read and one
// write may be in flight at a time.
class LiveConnection {
 public:
  virtual ~LiveConnection() = default;
  // One realtimeInput audio message.
  virtual loop::Task<void> send_realtime_input(std::span<const std::uint8_t> data, std::string_view mime_type) = 0;
  // The next server message. Never returns an empty stream: a close frame
  // (any code, 1000 included), a dropped connection or an unreadable frame
  // throws LiveError carrying what happened. So does a connection on which
  // the server stayed silent for the idle time-out.
  virtual loop::Task<ServerMessage> receive() = 0;
  // Closes the WebSocket (status 1000) and the socket; never throws for a
  // connection that is already gone. A receive that waits meanwhile goes on
  // giving what the server sends until its answer to the close (then it
  // throws as for any close frame); the wait for that answer is bounded.
  virtual loop::Task<void> close() = 0;
  // The audio messages the socket still holds, unacknowledged by the peer,
  // counted in the size of the last one sent and rounded up: the part of
  // the audio waiting to be heard that a network pause keeps in the socket.
  virtual std::size_t audio_in_socket() const { return 0; }
};

// The unsent bytes a live connection's socket keeps at most before a write
// waits (about four chunks of audio): the rest of a pause's backlog stays in
// the caller's bounded queue.
inline constexpr std::size_t LIVE_UNSENT_LIMIT_BYTES = 16 * 1024;

class LiveClient {
 public:
  static std::shared_ptr<LiveClient> create(ClientOptions options);

  const ClientOptions& options() const { return options_; }
  // The live endpoint, without credentials.
  std::string live_url() const;
  // Sends live connections to exactly `ws_base` (a ws:// address on this
  // computer), unencrypted.
  void set_plain_ws_base(std::string ws_base);
  const std::optional<std::string>& plain_ws_base() const { return plain_ws_base_; }

  // Opens a live connection for `model` with `config`. Fails with LiveError
  // (refused upgrade, close before setupComplete, network failure) or a
  // runtime error for an unusable address.
  loop::Task<std::unique_ptr<LiveConnection>> connect(std::string model, LiveConnectConfig config);

 private:
  explicit LiveClient(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
  std::optional<std::string> plain_ws_base_;
};

// The parts of a ws:// or wss:// URL.
struct WsUrl {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;  // path and query
};
// Splits `url` (ws or wss, read as net::parse_url reads an address);
// throws std::invalid_argument for another scheme or what that refuses.
WsUrl parse_ws_url(std::string_view url);

// The live endpoint for a base URL and version, as the service's own
// clients build it: http becomes ws, any other scheme wss.
std::string live_endpoint(std::string_view base_url, std::string_view api_version);

}  // namespace zorvik::gemini
