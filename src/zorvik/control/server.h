#pragma once
// The control server: the engine's loopback HTTP and WebSocket endpoint for
// the panel.
//
// One `ControlServer` lives in the engine process for the whole run. On one
// listening address it serves the panel page and its files from `ui_dir`
// and accepts the panel's WebSocket connections, through which pages get the
// hello, the whole state after every change, the transcript stream and the
// audio levels, and send their commands to the controller.
//
// Every request passes a gate first: its Host header must name this server
// with its listening port; an upgrade must also come from no origin, a file
// page ("null", "file://") or a page of this server, and carry the control
// token in its `token` query parameter. The token is drawn once per server
// and never written to a log.
//
// Everything runs on the engine's event loop (`zorvik/loop`); the socket
// machinery stays in the sources. `stop` before the loop goes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/loop/loop.h"

namespace zorvik::control {

class Controller;
class ServerHub;

namespace testing {
class ControlServerPeer;
}

// The meta element that carries the control token in a served page.
inline constexpr std::string_view TOKEN_META = "control-token";
// Highest rate of `level` messages per second.
inline constexpr int LEVEL_HZ = 10;
// The voice requests a page may send (developer profile only).
inline constexpr std::string_view DEV_REQUESTS[] = {"voices", "voice_search", "voice_add"};
inline constexpr std::string_view DEFAULT_HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 9701;
// Keep-alive: a ping this often; a connection without a pong this long after
// the ping was due is closed.
inline constexpr double PING_INTERVAL_S = 20.0;
inline constexpr double PING_TIMEOUT_S = 20.0;
// Largest message a page may send; a larger one closes its connection (1009).
inline constexpr std::size_t MESSAGE_MAX_BYTES = 65536;
// Messages a page may have read and waiting for their answers; one more
// closes its connection (1008). A `set` of values that waits behind a slow
// command takes the place of the waiting set of the same keys, so a slider
// dragged through a slot switch holds one place, and only a flood of
// distinct commands reaches the bound.
inline constexpr std::size_t INBOX_MAX = 64;
// Bytes of messages that may wait to be written to one page, besides the one
// being written. A newer whole state (or level table) takes the place of one
// still waiting; a page still beyond the bound has stopped reading and is
// closed.
inline constexpr std::size_t OUTBOX_MAX_BYTES = std::size_t{4} << 20;
// Time `stop` gives the pages to answer their close frames.
inline constexpr double CLOSE_GRACE_S = 2.0;
// Largest request head read (browsers send up to 256 KiB of headers, large
// cookies of 127.0.0.1 included); a larger one is answered 431.
inline constexpr std::uint32_t REQUEST_HEAD_MAX_BYTES = 256 * 1024 + 4096;
// Time a connection has to send its request headers.
inline constexpr double HEADER_DEADLINE_S = 10.0;

using Hotkeys = std::vector<std::pair<std::string, std::string>>;

struct ControlServerOptions {
  // Shown by the page in this order; the engine gives `toggle` and `hide`.
  Hotkeys hotkeys;
  // The folder served; empty means `app::ui_dir()`.
  std::filesystem::path ui_dir;
  // Empty: a fresh token (24 random bytes, URL-safe Base64, 32 characters).
  std::string token;
};

class ControlServer {
 public:
  // Starts nothing and does no I/O. Throws config::InvalidValue for a given
  // token that is not printable ASCII free of quotes and angle brackets (it
  // is written into the served page).
  explicit ControlServer(Controller& controller, std::string host = std::string(DEFAULT_HOST),
                         int port = DEFAULT_PORT, ControlServerOptions options = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens (the host must be a loopback name and the port 0 to 65535:
  // config::InvalidValue otherwise, before anything is bound; "localhost"
  // listens on 127.0.0.1 and, where IPv6 exists, on ::1 with the same
  // port), then registers the
  // state listener and the bus subscriber and starts the level pump. A
  // socket error comes out as std::system_error with the system's errno.
  loop::Task<void> start();
  // Undoes `start`: every page gets a close frame (1001, going away), and
  // every connection is closed within CLOSE_GRACE_S; safe without a start,
  // after a failed one and twice.
  loop::Task<void> stop();

  // "http://" host ":" port "/", as configured (IPv6 literals bracketed).
  std::string url() const;
  const std::string& token() const;
  // The port really listened on (the configured one until `start`).
  int bound_port() const;
  // Set when a file page (the panel window) has connected; never cleared.
  loop::Event& panel_seen();
  const Hotkeys& hotkeys() const;
  Controller& controller() const;

 private:
  friend class testing::ControlServerPeer;
  std::shared_ptr<ServerHub> _hub;
};

}  // namespace zorvik::control
