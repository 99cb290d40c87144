#pragma once
// What the controller needs of a slot's mode object (the speak mode, the
// listen mode, and any optional mode of the product family).
//
// The controller builds a fresh mode object for every start of a slot, from
// the settings and the console, then:
//   1. sets `clients` (the relay's client provider, or nothing: the mode then
//      uses the user's own key) and `events` (the slot's emitter on the
//      controller's bus; setting it replaces every earlier emitter);
//   2. runs `run()` as the slot's loop task ("zorvik-speak", "zorvik-listen");
//   3. stops the slot by cancelling that task and awaiting it.
//
// `run()` reports everything through `events`. A cancelled mode finishes its
// own clean-up and returns normally (letting the cancellation through is
// tolerated); `state::SlotStopped` ends it with a machine-readable reason;
// any other error ends it with that error.
//
// Live hooks. A setting that changes while the slot runs is offered to the
// running mode through one of the hooks below. Each hook returns
// `std::nullopt` when the mode does not offer it (the default), `true` when
// the mode took the change, and `false` when it could not. Only an explicit
// `false` from `request_hear_volume` or `request_monitor_volume` makes the
// controller restart the slot; the results of the other hooks are not used,
// and a mode without the hook gets no live step and no restart (it reads the
// setting when it is next built). Hooks are called on the event loop thread.
//
// Ownership: the controller keeps the settings object that the mode was built
// on alive for as long as the mode exists (the speak mode shares the
// controller's settings; the listen mode gets a deep copy of its own).
#include <memory>
#include <optional>
#include <string>

#include "zorvik/loop/loop.h"

namespace zorvik::state {
class SlotEvents;
}
namespace zorvik::gemini {
class LiveClients;
}

namespace zorvik::modes {

class Mode {
 public:
  virtual ~Mode() = default;

  // Runs the slot until it is cancelled or ends (see the top of this file).
  virtual loop::Task<void> run() = 0;

  // The slot's emitter. Set by the controller before `run`; a mode made
  // without one reports into an emitter without a bus, which drops events.
  virtual void set_events(std::shared_ptr<state::SlotEvents> events) = 0;
  virtual std::shared_ptr<state::SlotEvents> events() const = 0;

  // The client provider the controller gave the mode (relay clients), or
  // null. A mode that never uses live sessions keeps the default.
  virtual void set_clients(std::shared_ptr<gemini::LiveClients> clients) { clients_ = std::move(clients); }
  virtual std::shared_ptr<gemini::LiveClients> clients() const { return clients_; }

  // --- speak-side hooks -----------------------------------------------------
  // A new target language code (already normalised).
  virtual std::optional<bool> request_target(const std::string& /*code*/) { return std::nullopt; }
  // A new source language code, or nullopt for automatic detection.
  virtual std::optional<bool> request_source(const std::optional<std::string>& /*code*/) { return std::nullopt; }
  // The monitor level (0 while the monitor is off).
  virtual std::optional<bool> request_monitor_volume(double /*gain*/) { return std::nullopt; }
  // A new cloned voice.
  virtual std::optional<bool> request_voice(const std::string& /*voice_id*/, const std::string& /*name*/) {
    return std::nullopt;
  }

  // --- listen-side hooks ----------------------------------------------------
  virtual std::optional<bool> request_my_language(const std::string& /*code*/) { return std::nullopt; }
  virtual std::optional<bool> request_dialog_model(const std::string& /*model*/) { return std::nullopt; }
  virtual std::optional<bool> request_reset() { return std::nullopt; }
  virtual std::optional<bool> request_hear_volume(double /*gain*/) { return std::nullopt; }
  // The gain the mode would apply for hearing others (nullopt: the mode has
  // no such property; the caller then uses the `hear_volume` setting).
  virtual std::optional<double> hear_gain() const { return std::nullopt; }

 protected:
  std::shared_ptr<gemini::LiveClients> clients_;
};

}  // namespace zorvik::modes
