#pragma once
// The state the control server's parts share: the listener, the HTTP and
// WebSocket sessions and the fan-out all reach it through one shared
// pointer, so a task that outlives `stop` (a send, an account command, a
// voice request) never finds it gone. Loop thread only; no locks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/state/events.h"
#include "zorvik/control/server.h"
#include "zorvik/state/state.h"
#include "zorvik/loop/loop.h"
#include "zorvik/platform/log.h"

namespace zorvik::control {

class ServerListener;
class WebSocketSession;

// The server's logger, "zorvik.control.server".
LoggerPtr server_log();

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(Controller& controller, std::string host, int port, ControlServerOptions options);
  ~ServerState();

  // --- fan-out -------------------------------------------------------------
  // Queues one message for every connected page and returns at once: the
  // text is encoded once and shared; nothing happens without pages.
  void broadcast(std::string_view type, const nlohmann::ordered_json& payload);
  void _on_state(const state::State& state);
  void _on_event(const state::Event& event);
  loop::Task<void> _level_pump();

  // --- background work -------------------------------------------------------
  // Runs `job` as a loop task held in `_sends` until it ends; its errors are
  // its own.
  void _spawn(std::string name, loop::Task<void> job);
  // Runs one connection's task, held in `_connections` so `stop` can close it.
  void spawn_connection(loop::Task<void> job);
  // Writes one text to one page; a failed write drops the page from
  // `_clients` and returns normally.
  static loop::Task<void> _send(std::shared_ptr<ServerState> self, std::shared_ptr<WebSocketSession> ws,
                                std::shared_ptr<const std::string> data);
  // Hands one message to the controller and reports a failure to that page.
  static loop::Task<void> _command(std::shared_ptr<ServerState> self, std::shared_ptr<WebSocketSession> ws,
                                   nlohmann::json msg);
  static loop::Task<void> _voice_request(std::shared_ptr<ServerState> self, std::shared_ptr<WebSocketSession> ws,
                                         std::string kind, nlohmann::json msg);

  void add_client(const std::shared_ptr<WebSocketSession>& ws);
  void remove_client(const WebSocketSession* ws);

  // --- fields ------------------------------------------------------------------
  Controller& controller;  // not owned; outlives the server
  const std::string host;
  const int port;
  const std::string token;
  int _bound_port;
  const Hotkeys hotkeys;
  const std::filesystem::path ui_dir;
  // The connected pages, in the order they joined.
  std::vector<std::shared_ptr<WebSocketSession>> _clients;
  loop::Event panel_seen;
  std::unique_ptr<ServerListener> _server;
  nlohmann::ordered_json _levels;
  bool _levels_dirty = false;
  std::optional<loop::Task<void>> _level_task;
  std::vector<std::function<void()>> _unsubscribe;
  std::map<std::uint64_t, loop::AnyTask> _sends;
  std::map<std::uint64_t, loop::AnyTask> _connections;
  std::uint64_t _next_task = 0;
  // The loop the server was started on. State listeners may be called
  // outside a running task (a test driving the controller directly), so
  // background work goes to this loop, not to whichever one is current.
  loop::Loop* _loop = nullptr;
  // Messages encoded by `broadcast` (what the fan-out costs).
  std::uint64_t _encoded = 0;
};

}  // namespace zorvik::control
