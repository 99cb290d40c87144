// The controller's construction, snapshots, routes, emotes, run and shutdown,
// state listeners and command dispatch.
#include "zorvik/control/controller.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string_view>

#include <cxxabi.h>

#include "zorvik/control/controller_internal.h"
#include "zorvik/llm/lang.h"
#include "zorvik/llm/models.h"
#include "zorvik/text/text.h"
#include "zorvik/text/values.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/modes/listener_factory.h"
#include "zorvik/modes/live_translator_factory.h"

namespace zorvik::control {

using internal::contains;
using internal::log;

// Gives the short type name shown for an error. A CommandError thrown by itself reads
// "CommandError"; one wrapped by std::throw_with_nested demangles to
// "std::_Nested_exception<zorvik::control::CommandError>", is unwrapped first and then gives the
// same name.
std::string kind_name(const std::exception& err) {
  int status = 0;
  // typeid on a reference to a polymorphic type yields the dynamic type, so a derived error is
  // named as itself and not as std::exception.
  const char* mangled = typeid(err).name();
  char* raw = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // When demangling fails the mangled name is used, so the result is still some text and a null
  // pointer is not read.
  std::string name = (status == 0 && raw) ? raw : mangled;
  // The demangler allocates its result with malloc, so it is released with free; name already
  // holds its own copy.
  std::free(raw);
  // An error thrown with its cause nested in it (std::throw_with_nested) is
  // of a library type that wraps ours: the name is the one it wraps.
  constexpr std::string_view NESTED = "std::_Nested_exception<";
  // The size test keeps the substr below in range. The prefix is 23 characters long, and the extra
  // 1 taken off the length drops the closing bracket.
  if (name.rfind(NESTED, 0) == 0 && name.size() > NESTED.size() && name.back() == '>') {
    name = name.substr(NESTED.size(), name.size() - NESTED.size() - 1);
  }
  // The engine's own failures are plain runtime errors: they read as such.
  if (name == "std::runtime_error") return "RuntimeError";
  // Library errors keep their full name, so "std::out_of_range" stays whole while a type of our
  // own loses its namespaces below.
  if (name.rfind("std::", 0) == 0) return name;
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

namespace {

// Routes that stay off: the build has no audio routes.
class IdleRoute : public RoomRoute {
 public:
  void start() override {}
  void stop() override {}
  bool running() const override { return false; }
  // False here makes _start_router print the hint about the missing room cable instead of a route
  // description.
  bool enabled() const override { return false; }
  std::string description() const override { return ""; }
  // The same word _audio_state reports when there is no route object at all, so both cases look
  // alike in the snapshot.
  std::string status() const override { return "off"; }
  std::string detail() const override { return ""; }
  void set_volume(double) override {}
};

}  // namespace

// ---------------------------------------------------------------------------
// Module functions.

std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Only the quote and the backslash get a backslash in front: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

// Only texts are quoted. The text None comes out as 'None' and a null as None, so the two stay
// distinguishable in a message.
std::string literal(const nlohmann::json& value) {
  if (value.is_string()) return literal(value.get_ref<const std::string&>());
  return text_form(value);
}

// Texts come back unquoted, null as "None", booleans as "True" or "False", the rest as JSON. The
// command dispatch passes many values through here, so a null sent for such a key reaches its
// setter as the text "None".
std::string text_form(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

bool truthy(const nlohmann::json& value) { return text::truthy(value); }

bool _known_lang(std::string_view code) {
  // A throw while normalizing or looking up counts as an unknown language, so a bad code in the
  // settings cannot stop the construction that filters the favorites with this.
  try {
    return llm::is_language(llm::normalize(code));
  } catch (...) {
    return false;
  }
}

std::string _route_detail(const std::string& code, const std::string& text) {
  // The code and its separator are joined on before the cut, so they count toward the 240 limit
  // and the end of the message is what gets lost.
  std::string out = code.empty() ? text : code + ": " + text;
  return std::string(text::cut(out, 240));
}

// Looks for a code in a fixed order: the error's own if it is a CommandError, then whatever the
// route_error_code part makes of it. With neither, the detail is the bare message without a
// prefix.
std::string Controller::_route_error_detail(const std::exception& err) const {
  std::optional<std::string> code;
  if (auto* coded = dynamic_cast<const CommandError*>(&err)) code = coded->code();
  if (!code && parts.route_error_code) code = parts.route_error_code(err);
  return _route_detail(code.value_or(""), err.what());
}

// Turns the "none" device into an absent value, so the snapshot does not carry a device name for
// something that is not set.
std::optional<std::string> _device_name(const config::DeviceSpec& spec) {
  if (spec.is_none()) return std::nullopt;
  return spec.to_string();
}

// ---------------------------------------------------------------------------
// Construction.

Controller::Controller(config::Config& cfg_, ControllerParts parts_, std::shared_ptr<state::EventBus> bus_,
                       std::shared_ptr<state::AccountService> account_)
    : cfg(cfg_),
      bus(bus_ ? std::move(bus_) : std::make_shared<state::EventBus>()),
      state(_state),
      parts(std::move(parts_)) {
  // The console comes first because the default mode factories below capture it. They hold a
  // shared pointer to it rather than this controller, so modes and controller print through one
  // console.
  console = parts.print ? std::make_shared<modes::Console>(parts.print) : std::make_shared<modes::Console>();
  if (!parts.live_translator) {
    parts.live_translator = [con = console](config::Config& mode_cfg) -> std::shared_ptr<modes::Mode> {
      return modes::make_live_translator_mode(mode_cfg, con);
    };
  }
  if (!parts.listener) {
    // The route check is copied into the factory at this moment; replacing parts.route_check later
    // does not change what this default factory passes on.
    parts.listener = [con = console, check = parts.route_check](config::Config& mode_cfg) -> std::shared_ptr<modes::Mode> {
      return modes::make_listener_mode(mode_cfg, con, check);
    };
  }
  if (!parts.relay_clients) {
    parts.relay_clients = [](const std::shared_ptr<state::AccountService>& tokens, const std::string& api_base,
                             const std::string& slot) -> std::shared_ptr<gemini::LiveClients> {
      // Without an account service, or with one that has no token source, the factory answers
      // null; RelayClients takes the source by reference and so needs a real one.
      state::TokenSource* source = tokens ? tokens->token_source() : nullptr;
      if (!source) return nullptr;
      return std::make_shared<gemini::RelayClients>(*source, api_base, slot);
    };
  }
  // The consumer limits are written into the caller's config before anything below reads it, so
  // the emotes, the account and the first snapshot all see the forced values. A listen behavior
  // outside the permitted list falls back to "understand".
  if (cfg.consumer()) {
    cfg.translator.backend = "gemini_live";
    cfg.emotes.enabled = false;
    if (!contains(state::CONSUMER_LISTEN_MODES, cfg.listener.behavior)) cfg.listener.behavior = "understand";
  }
  emotes = _build_emotes();
  account = account_ ? std::move(account_) : _build_account();

  // An unset source language and an empty one both become an absent value in the state; only a
  // non-empty one is normalized.
  const auto& source_setting = cfg.translator.source_language;
  _state.target = llm::normalize(cfg.translator.target_language);
  _state.source = (!source_setting || source_setting->empty())
                     ? std::optional<std::string>()
                     : std::optional<std::string>(llm::normalize(*source_setting));
  _state.my_language = llm::normalize(cfg.listener.my_language);
  _state.reply_language = cfg.listener.reply_language;
  _state.backend = cfg.translator.backend;
  _state.dialog_model = cfg.listener.dialog_model;
  _state.wake_gate = cfg.listener.wake_gate;
  _state.llm_model = cfg.llm.model;
  _state.tier = cfg.gemini.tier;
  _state.keys = _key_state();
  // Neither route has been built yet, so this first snapshot shows both as "off" with empty
  // details. _start_router refreshes it once the engine runs.
  _state.audio = _audio_state();
  _state.emotes = _emote_state();
  _state.voice = _voice_state();
  // Without an account service the state still gets a default object, so readers of the snapshot
  // find a non-null pointer either way.
  _state.account = account ? account->state() : std::make_shared<state::AccountState>();
  state::UiState ui;
  ui.language = cfg.ui.language;
  ui.theme = cfg.ui.theme;
  // Unknown codes are left out of the snapshot only; the list in the config keeps them.
  for (const auto& code : cfg.ui.favorites) {
    if (_known_lang(code)) ui.favorites.push_back(llm::normalize(code));
  }
  _state.ui = ui;
  _state.hear = state::HearState{cfg.listener.hear_audio, static_cast<double>(cfg.listener.hear_volume)};
  _state.profile = cfg.product.profile;
  _state.relay = cfg.use_relay();

  // Both routes are only built here. They start in run, after the devices have been checked, so
  // constructing a controller opens no route by itself.
  router = _build_router();
  mic_route = _build_mic_route();
  _usage = {{"speak", {0.0, 0.0, 0.0, 0.0}}, {"listen", {0.0, 0.0, 0.0, 0.0}}};
  persist = [this](const nlohmann::json& updates) { _write_settings(updates); };
  save_key = [](std::string_view name, std::string_view value) { config::save_env(name, value); };
  // Subscribing comes last, when the state, routes and usage figures that an event handler may
  // touch are all in place.
  _unsubscribe = bus->subscribe([this](const state::Event& event) { _on_mode_event(event); });
}

Controller::~Controller() {
  // The handler on the bus captures this controller, and a shared bus can live longer than it
  // does, so the subscription has to end here.
  if (_unsubscribe) _unsubscribe();
}

void Controller::print(std::string_view line) const { console->print(line); }

std::shared_ptr<state::AccountService> Controller::_build_account() {
  // A null result is a normal outcome: no relay in use, or no factory supplied. Code using the
  // account has to test for it, as the constructor and shutdown do.
  if (!cfg.use_relay() || !parts.account_service) return nullptr;
  state::AccountServiceArgs args;
  args.api_base = cfg.relay.api_base;
  args.google_client_id = cfg.account.google_client_id;
  args.google_client_secret = cfg.account.google_client_secret;
  // The developer e-mail is withheld in the consumer edition even if the settings contain one.
  args.dev_email = cfg.consumer() ? std::nullopt : cfg.account.dev_email;
  args.on_change = [this] { _on_account_changed(); };
  args.language = [this] { return ui_language(); };
  return parts.account_service(std::move(args));
}

std::string Controller::ui_language() const {
  // Only "en" and "tr" are taken as an explicit choice. Any other setting falls through to the
  // system's language, asked from the supplied part first.
  if (cfg.ui.language == "en" || cfg.ui.language == "tr") return cfg.ui.language;
  return parts.system_language ? parts.system_language() : system_language();
}

state::TextMap Controller::_key_state() const {
  // The consumer edition reports no key entries at all. Otherwise the three names are present even
  // for missing keys, and what is shown has gone through mask_key, so the raw keys stay out of the
  // state.
  if (cfg.consumer()) return {};
  auto masked = [](const std::optional<std::string>& key) { return key ? llm::mask_key(std::string_view(*key)) : llm::mask_key(std::nullopt); };
  state::TextMap out;
  out["gemini"] = masked(cfg.gemini_api_key);
  out["anthropic"] = masked(cfg.anthropic_api_key);
  out["elevenlabs"] = masked(cfg.elevenlabs_api_key);
  return out;
}

// Rebuilds the whole audio snapshot from the config and the live routes. It does not follow later
// changes, which is why the route methods assign it again after each start, stop or rebuild. It
// accepts missing routes because the constructor calls it before building them.
state::AudioState Controller::_audio_state() const {
  const auto& audio = cfg.audio;
  state::AudioState out;
  out.headphones = _device_name(audio.headphones);
  out.room_device = _device_name(audio.room_device);
  out.input_device = _device_name(audio.input_device);
  out.output_device = _device_name(audio.output_device);
  out.room_volume = audio.room_volume;
  out.monitor_enabled = audio.monitor_enabled;
  out.monitor_volume = audio.monitor_volume;
  out.router = router ? router->status() : "off";
  out.router_detail = router ? router->detail() : "";
  out.mic_route = mic_route ? mic_route->status() : "off";
  out.mic_detail = mic_route ? mic_route->detail() : "";
  // Without a room device the listen side is reported as hearing the speaker loopback.
  out.listen_path = audio.room_device.is_none() ? "loopback" : "room";
  return out;
}

state::VoiceState Controller::_voice_state(const std::optional<Plan>& plan) const {
  // Without a new plan record the plan figures stay as they were.
  state::VoiceState out = _state.voice;
  // The voice identity is refreshed from the config on each call, while the plan figures below
  // change only when a plan is passed in.
  out.voice_id = cfg.voice.voice_id.value_or("");
  out.voice_name = cfg.voice.voice_name;
  if (!plan) return out;
  out.plan = plan->tier;
  out.chars_used = plan->chars_used;
  out.chars_limit = plan->chars_limit;
  // Round half to even at one decimal place, as the panel shows it.
  out.minutes_left = state::round_tenth(plan->minutes_left);
  out.next_reset = plan->next_reset;
  out.can_clone = plan->can_clone;
  out.library_ok = plan->library_ok;
  return out;
}

std::shared_ptr<EmoteRuntime> Controller::_build_emotes() {
  if (cfg.consumer() || !parts.emote_runtime) return std::make_shared<NullEmotes>();
  return parts.emote_runtime(cfg.emotes, cfg.vrchat.osc_host, cfg.vrchat.osc_port,
                             [this] { _on_emotes_changed(); });
}

namespace {

// Copies one entry if it is present and not null; otherwise the field keeps its default. A value
// of the wrong type makes the JSON library throw rather than being skipped.
template <class T>
void take(const nlohmann::json& map, const char* key, T& field) {
  auto it = map.find(key);
  if (it != map.end() && !it->is_null()) field = it->get<T>();
}

}  // namespace

// Anything but a mapping gives the default state, and a partial mapping fills only the fields it
// names.
state::EmoteState emote_state_from(const nlohmann::json& map) {
  state::EmoteState out;
  if (!map.is_object()) return out;
  take(map, "enabled", out.enabled);
  take(map, "running", out.running);
  take(map, "listening", out.listening);
  take(map, "detail", out.detail);
  take(map, "avatar", out.avatar);
  take(map, "avatar_id", out.avatar_id);
  take(map, "supported", out.supported);
  take(map, "quality", out.quality);
  take(map, "channels", out.channels);
  take(map, "emotions", out.emotions);
  take(map, "gestures", out.gestures);
  take(map, "notes", out.notes);
  take(map, "needs_calibration", out.needs_calibration);
  take(map, "calibration_values", out.calibration_values);
  if (auto it = map.find("face_map"); it != map.end() && it->is_object()) {
    // Unlike the entries read through take, a null inside this mapping is not skipped: the
    // conversion to an integer throws.
    for (const auto& item : it->items()) out.face_map[item.key()] = item.value().get<std::int64_t>();
  }
  take(map, "intensity", out.intensity);
  take(map, "emotion", out.emotion);
  return out;
}

state::EmoteState Controller::_emote_state() const {
  if (!emotes) return state::EmoteState{};
  return emote_state_from(emotes->state());
}

// The event carries only its type. The new emote figures are not in it, so a receiver has to read
// them from the runtime.
void Controller::_on_emotes_changed() { bus->emit(state::Event{{"type", "emotes"}}); }

std::unique_ptr<RoomRoute> Controller::_build_router() {
  const auto& audio = cfg.audio;
  // The callback captures this controller, so the route must not report after the controller is
  // gone. Its reports go through the bus and not straight into the state.
  StatusFn on_status = [this](const std::string& status, const std::string& detail, const std::string& code) {
    _on_router(status, detail, code);
  };
  if (!parts.room_route) return std::make_unique<IdleRoute>();
  return parts.room_route(audio.room_device, audio.headphones, audio.room_volume, std::move(on_status),
                          audio.output_device);
}

std::unique_ptr<Route> Controller::_build_mic_route() {
  const auto& audio = cfg.audio;
  StatusFn on_status = [this](const std::string& status, const std::string& detail, const std::string& code) {
    _on_mic_route(status, detail, code);
  };
  if (!parts.mic_route) return std::make_unique<IdleRoute>();
  // With pass-through off the route is built with an empty output device, so it has no destination
  // even though the input is set.
  return parts.mic_route(audio.input_device,
                         audio.mic_passthrough ? audio.output_device : config::DeviceSpec(),
                         audio.mic_passthrough_gain, std::move(on_status));
}

// ---------------------------------------------------------------------------
// Routes.

namespace {

state::Event route_event(const char* kind, const std::string& status, const std::string& detail,
                         const std::string& code) {
  state::Event event{{"type", kind}, {"status", status}, {"detail", detail}};
  // An empty code leaves the key out, so receivers can test for its presence instead of comparing
  // with "".
  if (!code.empty()) event["code"] = code;
  return event;
}

}  // namespace

// Reports from the route and refusals found by the route check both come through here, so a
// refused device arrives as an ordinary "error" status event.
void Controller::_on_router(const std::string& status, const std::string& detail, const std::string& code) {
  bus->emit(route_event("router", status, detail, code));
}

void Controller::_on_mic_route(const std::string& status, const std::string& detail, const std::string& code) {
  bus->emit(route_event("mic_route", status, detail, code));
}

// Brings the pass-through in line with the present state and can be called at any time: it starts,
// stops or leaves the route alone depending on whether it is wanted and whether it runs.
void Controller::_sync_mic_route() {
  // The pass-through shares the microphone and the game's cable with the
  // speak slot: not while a speak task still runs, even one whose stop let
  // the lock go (its watcher calls here again at its end), and never again
  // once the quit has begun.
  bool wanted = _state.speak.mode == "off" && !_slot_stopping("speak") && !_closing && cfg.audio.mic_passthrough;
  if (wanted && !mic_route->running()) {
    // A new route is built before starting, so devices or gain changed while it was stopped take
    // effect.
    mic_route = _build_mic_route();
    mic_route->start();
  } else if (!wanted && mic_route->running()) {
    mic_route->stop();
  }
  _state.audio = _audio_state();
}

// For changed devices or gain: the old route stops before its replacement is built, and the
// replacement starts only if the old one was running, so a change in the settings does not switch
// a silent pass-through on.
void Controller::_restart_mic_route() {
  bool was_running = mic_route->running();
  mic_route->stop();
  mic_route = _build_mic_route();
  if (was_running) mic_route->start();
  _state.audio = _audio_state();
}

void Controller::_restart_router() {
  // On the loop the work continues in a task after this call has returned, so a caller there
  // cannot expect the new route to be running yet. Off the loop everything below finishes before
  // the return.
  if (loop::Loop::current()) {
    // The check lists the devices, which waits for the sound server: on the
    // loop it runs as a task of its own, and the route starts after it.
    (void)loop::spawn("zorvik-route-restart", _restart_router_checked(true));
    return;
  }
  std::unique_ptr<RoomRoute> old = std::move(router);
  // The replacement is put in place before the old route is stopped, so router is not left null in
  // between.
  router = _build_router();
  // The count tells a check still waiting elsewhere that its route has been replaced.
  ++_router_builds;
  _state.audio = _audio_state();
  old->stop();
  try {
    if (parts.route_check) parts.route_check(cfg.audio.room_device, cfg.audio.headphones, cfg.audio.output_device);
  } catch (const config::InvalidValue& err) {
    // A refused device leaves the new route built but not started, and the refusal is reported as
    // its status. Only InvalidValue is treated this way; other errors pass to the caller.
    _on_router("error", _route_error_detail(err));
    return;
  }
  router->start();
  _state.audio = _audio_state();
}

// Hands a refusal back as a value, null meaning accepted, so the callers can first compare build
// numbers and then decide whether it still concerns them. Errors other than InvalidValue are
// thrown through the await.
loop::Task<std::exception_ptr> Controller::_check_route_off_loop() {
  if (!parts.route_check) co_return nullptr;
  // On a worker, which owns what it reads: the part and copies of the three
  // devices of this moment.
  std::function<void()> check = [check = parts.route_check, room = cfg.audio.room_device,
                                 phones = cfg.audio.headphones, output = cfg.audio.output_device] {
    check(room, phones, output);
  };
  std::exception_ptr refused;
  try {
    loop::Task<void> checking = loop::to_thread("zorvik-route-check", std::move(check));
    co_await std::move(checking);
  } catch (const config::InvalidValue&) {
    refused = std::current_exception();
  }
  co_return refused;
}

loop::Task<void> Controller::_restart_router_checked(bool tell) {
  std::unique_ptr<RoomRoute> old = std::move(router);
  router = _build_router();
  // Keeps the number of this build for the comparison after the wait. If this change takes 5 and
  // another takes 6 during the check, this one wakes with 5 against 6 and leaves the start to the
  // other.
  const std::uint64_t build = ++_router_builds;
  _state.audio = _audio_state();
  old->stop();
  // The old route is destroyed before the wait, not held by this coroutine until the check is
  // over.
  old.reset();
  loop::Task<std::exception_ptr> checking = _check_route_off_loop();
  const std::exception_ptr refused = co_await std::move(checking);
  // A later change built a route of its own (and checks it), or the quit
  // has begun: this one starts nothing.
  if (build != _router_builds || _closing) co_return;
  if (refused) {
    try {
      // Rethrowing is how the typed error gets out of the exception pointer, so that its code and
      // message can be read.
      std::rethrow_exception(refused);
    } catch (const config::InvalidValue& err) {
      _on_router("error", _route_error_detail(err));
    }
  } else {
    router->start();
    _state.audio = _audio_state();
  }
  // As a spawned task there is no caller left to publish the outcome, so it broadcasts itself when
  // asked to.
  if (tell) _broadcast();
}

loop::Task<void> Controller::_start_router() {
  // No build happens here: the route is the one the constructor made, or whichever replaced it
  // since. The number is only read, to notice a change made during the check.
  const std::uint64_t build = _router_builds;
  loop::Task<std::exception_ptr> checking = _check_route_off_loop();
  const std::exception_ptr refused = co_await std::move(checking);
  if (refused) {
    try {
      std::rethrow_exception(refused);
    } catch (const config::InvalidValue& err) {
      print("[red]  ses yolu: " + modes::Console::escape(err.what()) + "[/red]");
      // A change made during the check has built and checked a route of
      // its own: this refusal is no longer that route's.
      if (build == _router_builds) _on_router("error", _route_error_detail(err));
    }
    co_return;
  }
  // A change made during the check starts its own route; the quit, none.
  if (build == _router_builds && !_closing) router->start();
  // First sync of the run, before either slot has been started, so a configured pass-through
  // begins here and gives way later when speak takes the microphone.
  _sync_mic_route();
  if (router->enabled()) {
    print("[dim]  oda sesi -> kulaklik: " + modes::Console::escape(router->description()) + "[/dim]");
  } else {
    print(
        "[yellow]  Oda kablosu ayarli degil: dinleme modu hoparlor loopback'ine duser ve AI konusurken giris "
        "susturulur. Panel > Ayarlar > Ses yolu.[/yellow]");
  }
  _state.audio = _audio_state();
  _broadcast();
}

// ---------------------------------------------------------------------------
// Emotes.

void Controller::_start_emotes() {
  // The runtime learns the slot modes before it starts, so it does not begin without knowing them.
  emotes->set_slots(_state.speak.mode, _state.listen.mode);
  emotes->start();
  _state.emotes = _emote_state();
  const state::EmoteState& snap = _state.emotes;
  // Disabled emotes print nothing; the warning further down is for enabled ones whose avatar
  // offers nothing to drive.
  if (!snap.enabled) return;
  if (snap.supported) {
    std::string channels;
    for (const auto& channel : snap.channels) channels += (channels.empty() ? "" : ", ") + channel;
    print("[dim]  avatar duygulari: " + modes::Console::escape(snap.avatar) + " (" +
          (channels.empty() ? std::string("kanal yok") : modes::Console::escape(channels)) + ")[/dim]");
  } else {
    print("[yellow]  avatar duygulari: bu avatarda surulebilir ifade parametresi yok (Panel > Duygular).[/yellow]");
  }
}

// ---------------------------------------------------------------------------
// Run and shutdown.

loop::Task<void> Controller::run(std::string speak, std::string listen) {
  // The bus is tied to the running loop before anything is started that could emit. This has to
  // run on a loop, since the current one is dereferenced without a test.
  bus->bind(loop::Loop::current()->handle());
  loop::AnyTask poller;
  std::exception_ptr failure;
  try {
    co_await _start_router();
    _start_emotes();
    co_await start_account();
    // Speak is tried before listen, and each has its own handlers, so a refusal of the first does
    // not keep the second from starting.
    for (auto [slot, mode] : {std::pair<std::string, std::string>{"speak", speak}, {"listen", listen}}) {
      try {
        if (slot == "speak") {
          co_await set_speak(mode);
        } else {
          co_await set_listen(mode);
        }
      } catch (const CommandError& err) {
        print("[dim]  not starting " + modes::Console::escape(mode) + ": " + modes::Console::escape(err.code()) +
              "[/dim]");
        // The code alone leaves the user guessing; the refusal's own words
        // say why (a refusal with no words of its own has the code as text).
        if (err.what() != err.code()) print("[dim]    " + modes::Console::escape(err.what()) + "[/dim]");
        log()->warn("{} slot not started at start-up: {}: {}", slot, err.code(), err.what());
        // The reason is kept per slot, as the refusal's code here and as the error's type name for
        // other failures below.
        _start_refusals[slot] = err.code();
        if (err.code() == "sign_in_required") print("[dim]    " + modes::Console::escape(config::sign_in_hint()) + "[/dim]");
      } catch (const loop::Cancelled&) {
        // A cancel is not a refusal of the slot: it goes on to the outer handler, which leads to
        // the shutdown.
        throw;
      } catch (const std::exception& err) {
        // A mode this build or these settings cannot make (a saved backend
        // that is not built in, a listen setting its mode refuses) must not
        // stop every later start: the slot stays off and the engine runs on.
        log_current_exception(*log(), LogLevel::WARNING, "slot not started at start-up");
        _start_refusals[slot] = kind_name(err);
        print("[dim]  not starting " + modes::Console::escape(mode) + ": " +
              modes::Console::escape(kind_name(err) + ": " + err.what()) + "[/dim]");
      }
    }
    // Called once both slots have been tried, whether or not they started.
    if (_on_started) _on_started();
    poller = loop::spawn("zorvik-balance", _balance_loop());
    if (parts.freeze_startup_objects) parts.freeze_startup_objects();
    // The normal life of the engine is spent here, until request_quit sets the event.
    co_await _quit.wait();
  } catch (...) {
    // A cancelled wait, or a failure during start-up: either way nothing
    // started here may outlive `run`, so the shutdown runs first.
    failure = std::current_exception();
  }
  // The clean-up stands outside the handler because C++ does not allow co_await inside a catch
  // block; that is why the failure is stored first. If start-up failed early, poller is still the
  // empty task it was declared as.
  poller.cancel();
  co_await internal::settle(poller);
  co_await shutdown();
  // The original failure reaches the caller only after the shutdown has finished.
  if (failure) std::rethrow_exception(failure);
}

void Controller::request_quit() { _quit.set(); }

loop::Task<void> Controller::shutdown() {
  // Set before the first wait, so a route check or mic sync that wakes up during the shutdown
  // starts nothing new.
  _closing = true;
  const double started = loop::monotonic();
  const double deadline = started + QUIT_SLOT_WAIT_S;
  // A deadline already set is kept, so reaching this point does not extend a quit that is under
  // way.
  if (!_quit_deadline) _quit_deadline = started + QUIT_WAIT_S;
  // Both slots are asked at once and share the quit's one bound: a stuck
  // slot holds the other's stop back no longer than that, and each task
  // closes its own live connection meanwhile. A slot whose task outlasts
  // the bound is left stopping, so its late reports are still booked.
  std::vector<std::string> slots{"speak", "listen"};
  co_await _stop_slots(std::move(slots), QUIT_SLOT_WAIT_S);
  _broadcast();
  // A slot still stopping is waited for here, without the lock (a command
  // that needs it still runs meanwhile), up to the quit's bound.
  for (const char* slot : {"speak", "listen"}) {
    auto it = _stopping.find(slot);
    if (it == _stopping.end()) continue;
    // The task handle is copied out because the map may change while this coroutine waits, and the
    // iterator is not used after that.
    loop::AnyTask watcher = it->second.watcher;
    // One deadline serves both slots. With a bound of 5 s, if stopping took 4 s the first slot
    // gets at most 1 s here and the second only what is left, down to 0.
    const double left = std::max(0.0, deadline - loop::monotonic());
    log()->warn("the quit waits up to {:.1f} s for the {} slot's task {}, which waits on {}", left, slot,
                it->second.task.name(), it->second.task.waiting_on());
    loop::Task<loop::Settled> ending = loop::settle(watcher, left);
    (void)co_await std::move(ending);
  }
  // Tasks that outlast the bound are logged by name and the quit carries on; it does not wait for
  // them again.
  if (std::vector<std::string> left = still_running(); !left.empty()) {
    std::string names;
    for (const auto& line : left) names += (names.empty() ? "" : "; ") + line;
    log()->error("the quit goes on with slot tasks still running: {}", names);
  }
  router->stop();
  mic_route->stop();
  emotes->stop();
  _balance_timer.cancel();
  // A copy, because the map may change while the loops below wait on its tasks. All are cancelled
  // before the first wait, so they wind down together rather than one after another.
  auto tasks = _account_tasks;
  for (auto& [id, task] : tasks) task.cancel();
  // Wait for the cancelled work too, so nothing of ours runs after shutdown.
  for (auto& [id, task] : tasks) co_await internal::settle(task);
  if (account) {
    try {
      // Failures other than a cancel are dropped, so an account that cannot close properly does
      // not keep the settings below from being written.
      co_await account->close();
    } catch (const loop::Cancelled&) {
      throw;
    } catch (...) {
    }
  }
  // A quit loses no setting: what waits for its write is written now.
  _flush_settings();
}

// ---------------------------------------------------------------------------
// State listeners.

std::function<void()> Controller::on_state(StateListener fn) {
  // The shared pointer gives each registration an identity, since std::function objects cannot be
  // compared. The same function registered twice is two entries, and each returned callback
  // removes only its own; calling it again does nothing. It refers to this controller and must not
  // be called after its end.
  auto entry = std::make_shared<StateListener>(std::move(fn));
  _state_listeners.push_back(entry);
  return [this, entry] {
    auto it = std::find(_state_listeners.begin(), _state_listeners.end(), entry);
    if (it != _state_listeners.end()) _state_listeners.erase(it);
  };
}

void Controller::_broadcast() {
  // The loop runs over a copy, so a listener may add or remove listeners while being called. One
  // removed during the round is still called in that round, and one added waits for the next.
  auto listeners = _state_listeners;
  for (const auto& listener : listeners) {
    try {
      (*listener)(_state);
    } catch (...) {
      // A throwing listener is logged and the rest still get the state.
      log_current_exception(*log(), LogLevel::ERROR, "durum dinleyicisi patladi");
    }
  }
}

// ---------------------------------------------------------------------------
// Commands.

loop::Task<void> Controller::handle(nlohmann::ordered_json msg) {
  // Messages without a text "type", and types other than the three below, are ignored without an
  // error. The message is taken by value, so the coroutine owns it and references into it stay
  // valid across the waits.
  if (!msg.is_object()) co_return;
  auto type_it = msg.find("type");
  if (type_it == msg.end() || !type_it->is_string()) co_return;
  const std::string type = type_it->get<std::string>();
  // Account actions and quit are handled before the consumer check, so they work in both editions.
  if (type == "account") {
    co_await account_action(msg);
    co_return;
  }
  if (type == "quit") {
    request_quit();
    co_return;
  }
  if (type != "set") co_return;

  // The whole message is checked before any setting is applied, so one refused key means nothing
  // in it takes effect. The key "type" goes through the same check as the others.
  if (cfg.consumer()) {
    std::vector<std::string> refused;
    for (const auto& item : msg.items()) {
      if (!contains(CONSUMER_SET_KEYS, item.key())) refused.push_back(item.key());
    }
    if (!refused.empty()) {
      // Sorting makes the text independent of the order in the message: refused keys tier and keys
      // read "not available in this edition: keys, tier".
      std::sort(refused.begin(), refused.end());
      std::string text = "not available in this edition: ";
      for (size_t i = 0; i < refused.size(); ++i) text += (i ? ", " : "") + refused[i];
      throw CommandError("not_available", text);
    }
  }

  auto has = [&](const char* key) { return msg.contains(key); };
  auto at = [&](const char* key) -> const nlohmann::ordered_json& { return msg.at(key); };
  auto object_only = [&](const char* key) { return has(key) && at(key).is_object(); };

  // Settings apply in the order written here, not in the order of the message, and each is
  // finished before the next begins. If a setter throws, the ones before it stay applied and the
  // ones after it are not reached.
  if (has("speak")) co_await set_speak(text_form(at("speak")));
  if (has("listen")) co_await set_listen(text_form(at("listen")));
  if (has("target")) set_target(text_form(at("target")));
  if (has("my_language")) set_my_language(text_form(at("my_language")));
  // Passed on as JSON, so a null stays a null here instead of turning into the text "None".
  if (has("source")) set_source(at("source"));
  if (has("backend")) co_await set_backend(text_form(at("backend")));
  if (has("dialog_model")) set_dialog_model(text_form(at("dialog_model")));
  if (has("wake_gate")) co_await set_wake_gate(text_form(at("wake_gate")));
  if (has("llm_model")) co_await set_llm_model(text_form(at("llm_model")));
  if (has("tier")) co_await set_tier(text_form(at("tier")));
  // A value that is not a mapping is skipped silently, here and for the emote test and map.
  if (object_only("keys")) co_await set_keys(at("keys"));
  // An action, not a setting: a false, zero or empty value leaves it undone. The emote refresh
  // follows the same rule.
  if (has("reset_listen") && truthy(at("reset_listen"))) reset_listen();
  if (has("voice_id")) {
    // The values are copied and handed over together, so an id sent without a name passes a null
    // name and set_voice can tell that none was given.
    nlohmann::json voice_id = at("voice_id");
    nlohmann::json voice_name;  // none without a voice_name
    if (has("voice_name")) voice_name = at("voice_name");
    co_await set_voice(std::move(voice_id), std::move(voice_name));
  }
  // Here a falsy value has a meaning of its own: it switches the emotes off.
  if (has("emotes")) set_emotes(truthy(at("emotes")));
  if (has("emote_intensity")) set_emote_intensity(at("emote_intensity"));
  if (has("emote_refresh") && truthy(at("emote_refresh"))) refresh_emotes();
  if (object_only("emote_test")) test_emote(at("emote_test"));
  if (object_only("emote_map")) set_emote_map(at("emote_map"));
  // From here on the values go to their setters as raw JSON, so checking types and ranges is left
  // to each setter.
  if (has("headphones")) co_await set_headphones(at("headphones"));
  if (has("room_device")) co_await set_room_device(at("room_device"));
  if (has("room_volume")) set_room_volume(at("room_volume"));
  if (has("monitor")) co_await set_monitor(at("monitor"));
  if (has("monitor_volume")) co_await set_monitor_volume(at("monitor_volume"));
  if (has("input_device")) co_await set_input_device(at("input_device"));
  if (has("output_device")) co_await set_output_device(at("output_device"));
  if (has("hear_audio")) co_await set_hear_audio(at("hear_audio"));
  if (has("hear_volume")) co_await set_hear_volume(at("hear_volume"));
  if (has("ui_language")) set_ui_language(at("ui_language"));
  if (has("ui_theme")) set_ui_theme(at("ui_theme"));
  if (has("ui_favorites")) set_ui_favorites(at("ui_favorites"));
}

}  // namespace zorvik::control
