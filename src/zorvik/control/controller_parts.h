#pragma once
// The parts of the engine that the controller drives but does not build
// itself: mode builders, the audio routes, the account service, the emote
// runtime, relay client providers and the cloned-voice service. Each is a
// small interface plus a factory in `ControllerParts`; an empty factory means
// the part is not in this build.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/config/config.h"
#include "zorvik/state/account.h"
#include "zorvik/state/events.h"
#include "zorvik/state/state.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/mode.h"
#include "zorvik/app/registry.h"

namespace zorvik::gemini {
class LiveClients;
}

namespace zorvik::control {

// ---------------------------------------------------------------------------
// Audio routes (the room line and the microphone pass-through).

// The status callback of a route: (status, detail, code), called only when
// the pair changes; from the route's own thread for "live"/"error", from the
// caller of start/stop for "off". `code` names the refusal an "error"
// reports, for programs (the detail is the sentence for the user); empty
// for any other.
using StatusFn = std::function<void(const std::string&, const std::string&, const std::string&)>;

class Route {
 public:
  virtual ~Route() = default;
  virtual void start() = 0;
  // Joins the supervision thread (at most 3 s) and reports "off".
  virtual void stop() = 0;
  virtual bool running() const = 0;
  virtual bool enabled() const = 0;
  virtual std::string description() const = 0;
  // Safe from any thread: the route thread may change them meanwhile.
  virtual std::string status() const = 0;
  virtual std::string detail() const = 0;
};

class RoomRoute : public Route {
 public:
  virtual void set_volume(double volume) = 0;
  // The game microphone cable that later openings check the choice against.
  virtual void set_game_microphone(const config::DeviceSpec&) {}
};

// `output_device` is the game's microphone cable, which the room route checks
// its choice against before every opening.
using RoomRouteFactory = std::function<std::unique_ptr<RoomRoute>(
    const config::DeviceSpec& room_device, const config::DeviceSpec& headphones, double volume, StatusFn on_status,
    const config::DeviceSpec& output_device)>;
using MicRouteFactory = std::function<std::unique_ptr<Route>(
    const config::DeviceSpec& input_device, const config::DeviceSpec& output_device, double gain, StatusFn on_status)>;
// Checks a route choice (room device, headphones, game microphone cable);
// throws a value error (config::InvalidValue family) when it is unsafe.
using RouteCheck = std::function<void(const config::DeviceSpec& room_device, const config::DeviceSpec& headphones,
                                      const config::DeviceSpec& output_device)>;
// Checks the microphone against the game microphone cable; throws as
// RouteCheck does when the microphone is an end of that cable.
using MicCheck = std::function<void(const config::DeviceSpec& input_device, const config::DeviceSpec& output_device)>;

// ---------------------------------------------------------------------------
// The avatar-emotes runtime (an optional module of the product family).

class EmoteRuntime {
 public:
  virtual ~EmoteRuntime() = default;
  virtual bool enabled() const = 0;
  virtual void set_slots(const std::string& speak, const std::string& listen) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // A fresh map whose keys that matter are EmoteState field names.
  virtual nlohmann::json state() = 0;
  virtual void set_enabled(bool on) = 0;
  virtual void set_intensity(double value) = 0;
  virtual void refresh_avatar() = 0;
  virtual void test(std::optional<std::string> emotion, std::optional<std::string> gesture,
                    std::optional<std::int64_t> value) = 0;
  virtual void set_mapping(const nlohmann::json& mapping) = 0;
  // Every "turn" and "partial" slot event.
  virtual void handle_event(const state::Event& event) = 0;
};

// (emotes settings, osc host, osc port, change callback)
using EmoteRuntimeFactory = std::function<std::shared_ptr<EmoteRuntime>(
    const config::EmotesCfg& emotes, const std::string& osc_host, int osc_port, std::function<void()> on_change)>;

// ---------------------------------------------------------------------------
// The account service's errors (the service itself: state/account.h).

// The code of an account error (the account client's error family), or
// nullopt for any other error.
using AccountErrorCode = std::function<std::optional<std::string>(const std::exception& err)>;

// A relay client provider for a relay slot ("translate" or "understand").
using RelayClientsFactory = std::function<std::shared_ptr<gemini::LiveClients>(
    const std::shared_ptr<state::AccountService>& tokens, const std::string& api_base, const std::string& slot)>;

// ---------------------------------------------------------------------------
// The cloned-voice service's plan record.

struct Plan {
  std::string tier;
  std::int64_t chars_used = 0;
  std::int64_t chars_limit = 0;
  double minutes_left = 0.0;
  std::int64_t next_reset = 0;
  bool can_clone = false;
  bool library_ok = false;
};

// The cloned-voice service's client, as the controller uses it. The
// component that provides it lies outside this program. The controller makes
// a new client for every operation, enters it before the first call and
// leaves it afterwards (with the failure of the body, if any), also when a
// call failed; a client is never shared between operations.
struct VoicesPlan {
  Plan plan;                   // the figures the panel state shows
  nlohmann::ordered_json map;  // the plan as the panel's voice library shows it
};

class VoicesClient {
 public:
  virtual ~VoicesClient() = default;
  virtual loop::Task<void> enter() = 0;
  virtual loop::Task<void> leave(std::exception_ptr failure) = 0;
  virtual loop::Task<VoicesPlan> plan() = 0;
  // The account's voices, each as its map, in the service's order.
  virtual loop::Task<std::vector<nlohmann::ordered_json>> list() = 0;
  // Library voices for a trimmed, non-empty query.
  virtual loop::Task<std::vector<nlohmann::ordered_json>> search(std::string query) = 0;
  // Adds a library voice to the account; the id it has there.
  virtual loop::Task<std::string> add(std::string owner_id, std::string voice_id, std::string name) = 0;
};

// Makes a client for an API key (the empty text when there is none).
using VoicesClientFactory = std::function<std::unique_ptr<VoicesClient>(const std::string& api_key)>;

// The voice-service component: its client factory and the test for its own
// error kind (the failures whose message becomes an answer's `error`).
struct VoicesComponent {
  VoicesClientFactory client;
  std::function<bool(const std::exception& err)> is_service_error;
  explicit operator bool() const { return static_cast<bool>(client); }
};

// Builds a Plan from the entries of a "plan" event (any subset of its field
// names; other entries dropped). Present only with the cloned-voice module.
using PlanFactory = std::function<Plan(const state::Event& event)>;

// ---------------------------------------------------------------------------
// Mode builders. `cfg` is the settings object the mode runs on: the
// controller's own for the speak slot, a private deep copy for the listen
// slot; the controller keeps it alive while the mode exists.

using ModeFactory = std::function<std::shared_ptr<modes::Mode>(config::Config& cfg)>;

struct ControllerParts {
  // One console line (colour markup as given). Default: standard output.
  std::function<void(std::string_view)> print;
  // The live translator (speak "translate" on the "gemini_live" backend).
  ModeFactory live_translator;
  // The listen mode.
  ModeFactory listener;
  // Optional speak modes by module name (VOICE_CHANGER_MODULE,
  // TEXT_TRANSLATOR_MODULE).
  app::Registry<ModeFactory> optional_modes;
  // The emote runtime (absent: NullEmotes).
  EmoteRuntimeFactory emote_runtime;
  // The account service (absent: no account service even with the relay on).
  state::AccountServiceFactory account_service;
  AccountErrorCode account_error_code;
  RelayClientsFactory relay_clients;
  // The cloned-voice plan record (absent: "plan" events fail).
  PlanFactory plan;
  // The cloned-voice service component (absent in this build: every voice
  // listing, search and add fails with app::ModuleUnavailable).
  VoicesComponent voices;
  // Audio routes (absent: routes that stay off).
  RoomRouteFactory room_route;
  MicRouteFactory mic_route;
  RouteCheck route_check;
  MicCheck mic_check;
  // The code a route refusal carries (nullopt: none).
  std::function<std::optional<std::string>(const std::exception& err)> route_error_code;
  // Freezes start-up objects against later reclamation passes (optional).
  std::function<void()> freeze_startup_objects;
  // The system's interface language ("tr"/"en"); default: system_language.
  std::function<std::string()> system_language;
};

}  // namespace zorvik::control
