#pragma once
// The control server's hub: it owns the connected pages and the server's
// background tasks, and fans the controller's state and events out to the
// pages. The listener and the HTTP and WebSocket sessions reach it through
// one shared pointer, so a task that outlives `stop` (a send, an account
// command, a voice request) never finds it gone. Loop thread only; no locks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/control/server.h"
#include "zorvik/loop/loop.h"
#include "zorvik/platform/log.h"
#include "zorvik/state/events.h"
#include "zorvik/state/state.h"

namespace zorvik::control {

class ServerListener;
class WebSocketSession;

// The server's logger, "zorvik.control.server".
LoggerPtr server_log();

class ServerHub : public std::enable_shared_from_this<ServerHub> {
 public:
  ServerHub(Controller& controller, std::string host, int port, ControlServerOptions options);
  ~ServerHub();
  ServerHub(const ServerHub&) = delete;
  ServerHub& operator=(const ServerHub&) = delete;

  // --- what the server was built with ---------------------------------------
  Controller& controller() const { return _controller; }
  const std::string& host() const { return _host; }
  int port() const { return _port; }
  const std::string& token() const { return _token; }
  // The port really listened on (the configured one until `start`).
  int bound_port() const { return _bound_port; }
  const Hotkeys& hotkeys() const { return _hotkeys; }
  const std::filesystem::path& ui_dir() const { return _ui_dir; }
  // Set when a file page (the panel window) has connected; never cleared.
  loop::Event& panel_seen() { return _panel_seen; }
  // How often a page that joins from now on is pinged (PING_INTERVAL_S).
  double ping_interval_s() const { return _ping_interval_s; }

  // --- the server's life (see ControlServer) ---------------------------------
  loop::Task<void> start();
  loop::Task<void> stop();

  // --- pages -----------------------------------------------------------------
  // A page that has been greeted joins the fan-out; it leaves when it goes
  // or a write to it fails. Leaving twice is harmless.
  void join(const std::shared_ptr<WebSocketSession>& page);
  void leave(const WebSocketSession* page);
  // Queues one message for every connected page and returns at once: the
  // text is encoded once and shared; nothing happens without pages.
  void broadcast(std::string_view type, const nlohmann::ordered_json& payload);
  // Writes one text to one page; a failed write makes the page leave and
  // returns normally. `whole`: see WebSocketSession::send.
  static loop::Task<void> send_to(std::shared_ptr<ServerHub> hub, std::shared_ptr<WebSocketSession> page,
                                  std::shared_ptr<const std::string> text, std::string_view whole = {});

  // --- background work -------------------------------------------------------
  // Runs `job` as a loop task held by the hub until it ends; its errors are
  // its own.
  void spawn(std::string name, loop::Task<void> job);
  // Runs one connection's task, held so that `stop` can close it.
  void spawn_connection(loop::Task<void> job);

 private:
  friend class testing::ControlServerPeer;
  using TaskSet = std::map<std::uint64_t, loop::AnyTask>;

  // Waits for one page's queued write; a failed one makes the page leave.
  static loop::Task<void> _sent(std::shared_ptr<ServerHub> hub, std::shared_ptr<WebSocketSession> page,
                                loop::Task<bool> sending);
  void _on_state(const state::State& state);
  void _on_event(const state::Event& event);
  loop::Task<void> _level_pump();
  void _hold(TaskSet ServerHub::*set, std::string name, loop::Task<void> job);

  Controller& _controller;  // not owned; outlives the server
  const std::string _host;
  const int _port;
  const std::string _token;
  int _bound_port;
  const Hotkeys _hotkeys;
  const std::filesystem::path _ui_dir;
  loop::Event _panel_seen;
  // Only a test peer changes it: a real-clock test whose page stops reading
  // on purpose must not have it closed by the keep-alive on a slow machine.
  double _ping_interval_s = PING_INTERVAL_S;
  // The connected pages, in the order they joined.
  std::vector<std::shared_ptr<WebSocketSession>> _clients;
  std::unique_ptr<ServerListener> _server;
  nlohmann::ordered_json _levels;
  bool _levels_dirty = false;
  std::optional<loop::Task<void>> _level_task;
  std::vector<std::function<void()>> _unsubscribe;
  // Background work (sends, account commands, voice requests) and the
  // connections, each until it ends.
  TaskSet _sends;
  TaskSet _connections;
  std::uint64_t _next_task = 0;
  // The loop the server was started on. State listeners may be called
  // outside a running task (a test driving the controller directly), so
  // background work goes to this loop, not to whichever one is current.
  loop::Loop* _loop = nullptr;
  // Messages encoded by `broadcast` (what the fan-out costs).
  std::uint64_t _encoded = 0;
};

}  // namespace zorvik::control
