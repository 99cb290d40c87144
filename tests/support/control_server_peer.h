#pragma once
// Reaches into a ControlServer's shared state for tests: the client set,
// the level table and the fan-out's counters.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "zorvik/control/server.h"
#include "zorvik/control/server_state.h"
#include "zorvik/control/server_websocket_session.h"

namespace zorvik::control::testing {

class ControlServerPeer {
 public:
  explicit ControlServerPeer(ControlServer& server) : state_(*server.state_) {}

  std::size_t clients() const { return state_._clients.size(); }
  std::size_t sends() const { return state_._sends.size(); }
  std::uint64_t encoded() const { return state_._encoded; }
  const nlohmann::ordered_json& levels() const { return state_._levels; }
  bool levels_dirty() const { return state_._levels_dirty; }
  void on_event(const state::Event& event) { state_._on_event(event); }
  void on_state(const state::State& state) { state_._on_state(state); }
  // Writes queued for the page that joined `index`-th (the one in flight
  // included).
  std::size_t backlog(std::size_t index) const { return state_._clients.at(index)->backlog(); }
  bool listening() const { return state_._server != nullptr; }

 private:
  ServerState& state_;
};

}  // namespace zorvik::control::testing
