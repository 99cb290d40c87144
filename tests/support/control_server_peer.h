#pragma once
// Reaches into a ControlServer's hub for tests: the client set, the level
// table and the fan-out's counters.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "zorvik/control/server.h"
#include "zorvik/control/server_hub.h"
#include "zorvik/control/server_websocket_session.h"

namespace zorvik::control::testing {

class ControlServerPeer {
 public:
  explicit ControlServerPeer(ControlServer& server) : _hub(*server._hub) {}

  std::size_t clients() const { return _hub._clients.size(); }
  std::size_t sends() const { return _hub._sends.size(); }
  std::uint64_t encoded() const { return _hub._encoded; }
  const nlohmann::ordered_json& levels() const { return _hub._levels; }
  bool levels_dirty() const { return _hub._levels_dirty; }
  void on_event(const state::Event& event) { _hub._on_event(event); }
  void on_state(const state::State& state) { _hub._on_state(state); }
  // Writes queued for the page that joined `index`-th (the one in flight
  // included).
  std::size_t backlog(std::size_t index) const { return _hub._clients.at(index)->backlog(); }
  // Bytes of the writes waiting for that page (the one in flight left out).
  std::size_t queued_bytes(std::size_t index) const { return _hub._clients.at(index)->queued_bytes(); }
  bool listening() const { return _hub._server != nullptr; }
  // Pages that join from now on are pinged every `seconds`.
  void set_ping_interval(double seconds) { _hub._ping_interval_s = seconds; }

 private:
  ServerHub& _hub;
};

}  // namespace zorvik::control::testing
