// The controller's settings commands: languages, backend and models, wake
// gate, tier and keys, hearing, avatar emotions, audio devices, volumes and
// the monitor, the panel's own options and the cloned voice.
//
// Every setter runs on the event loop. The plain ones run to their end
// without suspending; the awaited ones suspend only for `_lock` and for a
// slot restart, after settings, State and the override file already hold the
// new value, and push the state once after the lock is released.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "zorvik/audio/devices.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/llm/lang.h"
#include "zorvik/llm/models.h"
#include "zorvik/text/text.h"
#include "zorvik/text/values.h"

namespace zorvik::control {

using internal::contains;
using internal::joined;
using internal::log;

namespace {

// Two 0-1 settings closer than this count as the same.
constexpr double UNCHANGED_WITHIN = 1e-6;

// The one conversion of the 0-1 panel values: number, boolean, or decimal
// text; anything else refused with `prefix` and the value as a literal.
// Clamped to 0-1 (not-a-number becomes 1.0).
double unit_value(const nlohmann::json& value, const std::string& prefix) {
  std::optional<double> number;
  if (value.is_boolean()) {
    number = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    number = text::decimal_number(value.get_ref<const std::string&>());
  }
  if (!number) throw config::InvalidValue(prefix + literal(value));
  // min first, so that not-a-number ends as 1.0.
  return std::max(0.0, std::min(1.0, *number));
}

bool same_unit(double a, double b) { return std::fabs(a - b) < UNCHANGED_WITHIN; }

// The one whole-number conversion (a test expression's value): none for
// absent, null or an empty text form; a number cut toward zero; booleans 1
// and 0; a text that reads as a whole number, blanks around it allowed.
std::optional<std::int64_t> whole_value(const nlohmann::json& spec, const char* key) {
  auto it = spec.find(key);
  if (it == spec.end() || it->is_null()) return std::nullopt;
  const nlohmann::json& value = *it;
  auto refuse = [&]() -> config::InvalidValue {
    return config::InvalidValue(std::string("duygu testi degeri tam sayi olmali: ") + literal(value));
  };
  if (value.is_array() || value.is_object()) throw refuse();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw refuse();
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw refuse();
    return static_cast<std::int64_t>(d);
  }
  const std::string& raw = value.get_ref<const std::string&>();
  if (raw.empty()) return std::nullopt;
  auto out = text::whole_number(raw);
  if (!out) throw refuse();
  return out;
}

// A test expression's emotion or gesture: its text form when present and
// true, else none.
std::optional<std::string> optional_text(const nlohmann::json& spec, const char* key) {
  auto it = spec.find(key);
  if (it == spec.end() || !truthy(*it)) return std::nullopt;
  return text_form(*it);
}

// A falsy panel value as the empty text, anything else its text form,
// without surrounding blanks.
std::string prepared_text(const nlohmann::json& value) {
  if (!truthy(value)) return "";
  return std::string(text::strip(text_form(value)));
}

template <size_t N>
bool is_model(const std::array<llm::ModelInfo, N>& rows, std::string_view id) {
  return std::any_of(rows.begin(), rows.end(), [&](const llm::ModelInfo& row) { return row.id == id; });
}

nlohmann::json setting_json(const config::DeviceSpec& spec) {
  if (spec.is_none()) return nullptr;
  if (spec.is_index()) return spec.index();
  return spec.name();
}

}  // namespace

// ---------------------------------------------------------------------------
// Devices (module functions).

config::DeviceSpec _clean_device(const nlohmann::json& spec, const config::DeviceSpec& fallback) {
  if (spec.is_null()) return fallback;
  std::string text(text::strip(text_form(spec)));
  if (text.empty() || text::lower(text) == "default") return fallback;
  return config::DeviceSpec(std::move(text));
}

void _check_device(const config::DeviceSpec& name, std::string_view kind) {
  try {
    (void)audio::resolve(audio::from_setting(name), kind);
  } catch (const audio::DeviceError& err) {
    std::throw_with_nested(config::InvalidValue(err.what()));
  }
}

void _check_room_device(const config::DeviceSpec& name) {
  try {
    (void)audio::resolve_room(audio::from_setting(name));
  } catch (const audio::DeviceError& err) {
    std::throw_with_nested(config::InvalidValue(err.what()));
  }
}

// ---------------------------------------------------------------------------
// Persistence.

void Controller::_save(const nlohmann::json& updates) {
  try {
    persist(updates);
  } catch (const std::exception& err) {
    log()->warn("ayar kaydedilemedi: {}", err.what());
    print("[yellow]  ayar kaydedilemedi (bu oturumda gecerli): " + modes::Console::escape(err.what()) + "[/yellow]");
  }
}

void Controller::_write_settings(const nlohmann::json& updates) {
  if (!_settings_writer) {
    // Bursts of panel changes (a slider dragged) become one write, and the
    // disk is never waited on by the loop.
    loop::LoopHandle handle = loop::Loop::current() ? loop::Loop::current()->handle() : loop::LoopHandle();
    std::weak_ptr<bool> alive = _alive;
    _settings_writer = std::make_unique<config::LocalWriter>(
        config::local_path(), config::LOCAL_SAVE_DELAY_S, [this, handle, alive](const std::string& why) {
          log()->warn("ayar kaydedilemedi: {}", why);
          (void)handle.post([this, alive, why] {
            if (alive.lock()) {
              print("[yellow]  ayar kaydedilemedi (bu oturumda gecerli): " + modes::Console::escape(why) +
                    "[/yellow]");
            }
          });
        });
  }
  _settings_writer->save(updates);
}

// ---------------------------------------------------------------------------
// Languages.

void Controller::set_target(const std::string& spec) {
  std::string code = llm::normalize(spec);
  cfg.translator.target_language = code;
  if (code == state_.target) return;
  state_.target = code;
  if (auto it = _modes.find("speak"); it != _modes.end()) it->second->request_target(code);
  _broadcast();
}

void Controller::set_source(const nlohmann::json& spec) {
  // Every false-like value (null, "", false, 0, an empty list) asks for
  // automatic recognition.
  std::optional<std::string> code;
  if (truthy(spec)) code = llm::normalize(text_form(spec));
  cfg.translator.source_language = code;
  if (code == state_.source) return;
  state_.source = code;
  if (auto it = _modes.find("speak"); it != _modes.end()) it->second->request_source(code);
  _broadcast();
}

void Controller::set_my_language(const std::string& spec) {
  std::string code = llm::normalize(spec);
  cfg.listener.my_language = code;
  if (code == state_.my_language) return;
  state_.my_language = code;
  if (auto it = _modes.find("listen"); it != _modes.end()) it->second->request_my_language(code);
  _broadcast();
}

void Controller::set_ui_language(const nlohmann::json& value) {
  std::string text = internal::trim_lower(truthy(value) ? text_form(value) : std::string());
  if (!contains(UI_LANGUAGES, text)) {
    throw config::InvalidValue("ui language " + literal(text) + ": expected auto, en or tr");
  }
  if (text == cfg.ui.language) return;
  cfg.ui.language = text;
  state_.ui.language = text;
  _save({{"ui", {{"language", text}}}});
  _broadcast();
}

// ---------------------------------------------------------------------------
// Backend, models and wake gate.

loop::Task<void> Controller::set_backend(std::string backend) {
  // Exact: neither trimmed nor lower-cased.
  if (!is_model(llm::BACKENDS, backend)) {
    throw config::InvalidValue("backend " + literal(backend) + " olmaz; secenekler: gemini_live, claude_pipeline");
  }
  if (backend == state_.backend) co_return;
  cfg.translator.backend = backend;
  state_.backend = backend;
  _save({{"translator", {{"backend", backend}}}});
  print("[cyan]  konusma arka ucu: " + modes::Console::escape(backend) + "[/cyan]");
  {
    auto guard = co_await _lock.lock();
    if (state_.speak.mode == "translate") co_await _restart_slot("speak");
  }
  _broadcast();
}

void Controller::set_dialog_model(const std::string& model) {
  std::string name(text::strip(model));
  if (!is_model(llm::DIALOG_MODELS, name) && name.rfind("gemini-", 0) != 0) {
    throw config::InvalidValue("sohbet modeli " + literal(name) + " olmaz; gemini-... ile baslamali");
  }
  if (name == state_.dialog_model) return;
  cfg.listener.dialog_model = name;
  state_.dialog_model = name;
  _save({{"listener", {{"dialog_model", name}}}});
  if (auto it = _modes.find("listen"); it != _modes.end()) it->second->request_dialog_model(name);
  _broadcast();
}

loop::Task<void> Controller::set_wake_gate(std::string gate) {
  std::string name = internal::trim_lower(gate);
  if (!contains(config::WAKE_GATES, name)) {
    throw config::InvalidValue("cagri kapisi " + literal(name) + " olmaz; secenekler: " + joined(config::WAKE_GATES));
  }
  if (name == state_.wake_gate) co_return;
  cfg.listener.wake_gate = name;
  state_.wake_gate = name;
  _save({{"listener", {{"wake_gate", name}}}});
  {
    auto guard = co_await _lock.lock();
    if (state_.listen.mode == "assistant") co_await _restart_slot("listen");
  }
  _broadcast();
}

loop::Task<void> Controller::set_llm_model(std::string model) {
  std::string name(text::strip(model));
  if (!is_model(llm::LLM_MODELS, name) && name.rfind("claude-", 0) != 0) {
    throw config::InvalidValue("Claude modeli " + literal(name) + " olmaz; claude-... ile baslamali");
  }
  if (name == state_.llm_model) co_return;
  cfg.llm.model = name;
  state_.llm_model = name;
  _save({{"llm", {{"model", name}}}});
  print("[cyan]  Claude modeli: " + modes::Console::escape(name) + "[/cyan]");
  {
    auto guard = co_await _lock.lock();
    if (state_.speak.mode == "translate" && state_.backend == "claude_pipeline") co_await _restart_slot("speak");
  }
  _broadcast();
}

// ---------------------------------------------------------------------------
// Tier and keys.

loop::Task<void> Controller::set_tier(std::string tier) {
  if (!contains(TIERS, tier)) throw config::InvalidValue("tier " + literal(tier) + " olmaz; secenekler: free, paid");
  if (tier == state_.tier) co_return;
  cfg.gemini.tier = tier;
  state_.tier = tier;
  _save({{"gemini", {{"tier", tier}}}});
  print("[cyan]  Gemini katmani: " + modes::Console::escape(tier) + "[/cyan]");
  {
    auto guard = co_await _lock.lock();
    if (state_.speak.mode == "translate" && state_.backend == "gemini_live") co_await _restart_slot("speak");
    if (state_.listen.mode != "off") co_await _restart_slot("listen");
  }
  _broadcast();
}

loop::Task<void> Controller::set_keys(nlohmann::json keys) {
  std::set<std::string> changed;
  std::exception_ptr failure;
  for (const auto& [provider, value] : keys.items()) {
    std::optional<std::string_view> env = llm::key_env(provider);
    if (!env) continue;
    std::string key = prepared_text(value);
    if (key.empty()) continue;
    try {
      save_key(*env, key);
    } catch (...) {
      // The providers stored so far stay stored; they are announced and
      // applied below before the failure goes back to the page.
      failure = std::current_exception();
      break;
    }
    if (provider == "gemini") cfg.gemini_api_key = key;
    if (provider == "anthropic") cfg.anthropic_api_key = key;
    if (provider == "elevenlabs") cfg.elevenlabs_api_key = key;
    changed.insert(provider);
  }
  if (!changed.empty()) co_await _restart_for_keys(std::move(changed));
  if (failure) std::rethrow_exception(failure);
}

loop::Task<void> Controller::_restart_for_keys(std::set<std::string> changed) {
  state_.keys = _key_state();
  std::string names;
  for (const auto& name : changed) names += (names.empty() ? "" : ", ") + name;
  print("[cyan]  anahtar kaydedildi: " + names + "[/cyan]");
  {
    auto guard = co_await _lock.lock();
    const std::string& mode = state_.speak.mode;
    bool speak = false;
    if (mode == "translate" && state_.backend == "gemini_live") {
      speak = changed.count("gemini") > 0;
    } else if (mode == "translate" && state_.backend == "claude_pipeline") {
      speak = changed.count("anthropic") > 0 || changed.count("elevenlabs") > 0;
    } else if (mode == "voice") {
      speak = changed.count("elevenlabs") > 0;
    }
    if (speak) co_await _restart_slot("speak");
    if (changed.count("gemini") > 0 && state_.listen.mode != "off") co_await _restart_slot("listen");
  }
  _broadcast();
}

// ---------------------------------------------------------------------------
// Hearing.

void Controller::reset_listen() {
  if (auto it = _modes.find("listen"); it != _modes.end()) it->second->request_reset();
}

loop::Task<void> Controller::set_hear_audio(nlohmann::json on) {
  bool value = truthy(on);
  if (value == cfg.listener.hear_audio) co_return;
  cfg.listener.hear_audio = value;
  _save({{"listener", {{"hear_audio", value}}}});
  co_await _apply_hear();
}

loop::Task<void> Controller::set_hear_volume(nlohmann::json value) {
  double volume = unit_value(value, "hear volume must be 0-1: ");
  if (same_unit(volume, cfg.listener.hear_volume)) co_return;
  cfg.listener.hear_volume = volume;
  _save({{"listener", {{"hear_volume", volume}}}});
  co_await _apply_hear();
}

loop::Task<void> Controller::_apply_hear() {
  const auto& listener = cfg.listener;
  state_.hear = state::HearState{listener.hear_audio, listener.hear_volume};
  bool restart = false;
  if (auto it = _modes.find("listen"); it != _modes.end()) {
    std::shared_ptr<modes::Mode> mode = it->second;
    // The listen mode runs on its own copy of the settings: it sees the new
    // values only when they are written there too.
    if (auto copy = _mode_cfgs.find("listen"); copy != _mode_cfgs.end() && copy->second) {
      copy->second->listener.hear_audio = listener.hear_audio;
      copy->second->listener.hear_volume = listener.hear_volume;
    }
    double gain = mode->hear_gain().value_or(listener.hear_volume);
    std::optional<bool> taken = mode->request_hear_volume(gain);
    restart = taken.has_value() && !*taken;
  }
  if (restart) {
    auto guard = co_await _lock.lock();
    co_await _restart_slot("listen");
  }
  _broadcast();
}

// ---------------------------------------------------------------------------
// Avatar emotions.

void Controller::set_emotes(bool on) {
  if (on == emotes->enabled()) return;
  emotes->set_slots(state_.speak.mode, state_.listen.mode);
  emotes->set_enabled(on);
  // What the runtime reports, not what was asked: a runtime that could not
  // switch on saves "off".
  bool now = emotes->enabled();
  cfg.emotes.enabled = now;
  _save({{"emotes", {{"enabled", now}}}});
  state::EmoteState snap = _emote_state();
  if (on && !snap.running) {
    print("[yellow]  avatar duygulari acilamadi: OSC istemcisi kurulamadi[/yellow]");
  } else if (on && !snap.supported) {
    std::string avatar = snap.avatar.empty() ? std::string("avatar") : snap.avatar;
    print("[yellow]  '" + modes::Console::escape(avatar) + "' surulebilir ifade parametresi sunmuyor; duygular sessiz kalir.[/yellow]");
  }
  state_.emotes = std::move(snap);
  _broadcast();
}

void Controller::set_emote_intensity(const nlohmann::json& value) {
  double intensity = unit_value(value, "duygu gucu 0-1 arasi olmali: ");
  if (same_unit(intensity, cfg.emotes.intensity)) return;
  double before = cfg.emotes.intensity;
  cfg.emotes.intensity = intensity;
  try {
    emotes->set_intensity(intensity);
  } catch (...) {
    // Put back, so that a retry is not taken for an unchanged value and
    // reaches the runtime again.
    cfg.emotes.intensity = before;
    throw;
  }
  _save({{"emotes", {{"intensity", intensity}}}});
  state_.emotes = _emote_state();
  _broadcast();
}

void Controller::refresh_emotes() {
  emotes->refresh_avatar();
  state_.emotes = _emote_state();
  _broadcast();
}

void Controller::test_emote(const nlohmann::json& spec) {
  std::optional<std::string> emotion = optional_text(spec, "emotion");
  std::optional<std::string> gesture = optional_text(spec, "gesture");
  std::optional<std::int64_t> value = whole_value(spec, "value");
  emotes->test(std::move(emotion), std::move(gesture), value);
}

void Controller::set_emote_map(const nlohmann::json& mapping) {
  emotes->set_mapping(mapping);
  state_.emotes = _emote_state();
  _broadcast();
}

// ---------------------------------------------------------------------------
// Audio devices.

// Each device setter: clean, check that the endpoint exists (the default
// marker is never looked up), check the whole route choice with the
// candidate in its field's place, stop when the display form is unchanged,
// then store, save, print, rebuild the route and restart the slots that use
// the device. Everything before the lock runs without suspending.

loop::Task<void> Controller::set_headphones(nlohmann::json spec) {
  config::DeviceSpec name = _clean_device(spec, config::DeviceSpec("default"));
  if (!(name == config::DeviceSpec("default"))) _check_device(name, "output");
  auto& audio = cfg.audio;
  if (parts.route_check) parts.route_check(audio.room_device, name, audio.output_device);
  if (_device_name(name) == _device_name(audio.headphones)) co_return;
  audio.headphones = name;
  _save({{"audio", {{"headphones", setting_json(name)}}}});
  print("[cyan]  kulaklik: " + modes::Console::escape(name.to_string()) + "[/cyan]");
  _restart_router();
  {
    auto guard = co_await _lock.lock();
    co_await _restart_slot("speak");
    co_await _restart_slot("listen");
  }
  _broadcast();
}

loop::Task<void> Controller::set_room_device(nlohmann::json spec) {
  config::DeviceSpec name = _clean_device(spec, config::DeviceSpec());
  if (!name.is_none()) _check_room_device(name);
  auto& audio = cfg.audio;
  if (parts.route_check) parts.route_check(name, audio.headphones, audio.output_device);
  if (_device_name(name) == _device_name(audio.room_device)) co_return;
  audio.room_device = name;
  _save({{"audio", {{"room_device", setting_json(name)}}}});
  print("[cyan]  oda kablosu: " + (name.is_none() ? std::string("yok (hoparlor loopback)") : modes::Console::escape(name.to_string())) +
        "[/cyan]");
  _restart_router();
  {
    auto guard = co_await _lock.lock();
    co_await _restart_slot("listen");
  }
  _broadcast();
}

loop::Task<void> Controller::set_input_device(nlohmann::json spec) {
  config::DeviceSpec name = _clean_device(spec, config::DeviceSpec());
  if (!name.is_none()) _check_device(name, "input");
  auto& audio = cfg.audio;
  if (parts.mic_check) parts.mic_check(name, audio.output_device);
  if (_device_name(name) == _device_name(audio.input_device)) co_return;
  audio.input_device = name;
  _save({{"audio", {{"input_device", setting_json(name)}}}});
  print("[cyan]  mikrofon: " + (name.is_none() ? std::string("sistem varsayilani") : modes::Console::escape(name.to_string())) +
        "[/cyan]");
  _restart_mic_route();
  {
    auto guard = co_await _lock.lock();
    co_await _restart_slot("speak");
    co_await _restart_slot("listen");
  }
  _broadcast();
}

loop::Task<void> Controller::set_output_device(nlohmann::json spec) {
  config::DeviceSpec name = _clean_device(spec, config::DeviceSpec());
  if (name.is_none()) throw config::InvalidValue("VRChat mikrofon kablosu bos birakilamaz");
  _check_device(name, "output");
  auto& audio = cfg.audio;
  if (parts.route_check) parts.route_check(audio.room_device, audio.headphones, name);
  if (parts.mic_check) parts.mic_check(audio.input_device, name);
  if (_device_name(name) == _device_name(audio.output_device)) co_return;
  audio.output_device = name;
  router->set_game_microphone(name);
  _save({{"audio", {{"output_device", setting_json(name)}}}});
  print("[cyan]  VRChat mikrofon kablosu: " + modes::Console::escape(name.to_string()) + "[/cyan]");
  _restart_mic_route();
  {
    auto guard = co_await _lock.lock();
    co_await _restart_slot("speak");
    co_await _restart_slot("listen");
  }
  _broadcast();
}

// ---------------------------------------------------------------------------
// Room volume and the monitor.

void Controller::set_room_volume(const nlohmann::json& value) {
  double volume = unit_value(value, "oda sesi 0-1 arasi olmali: ");
  if (same_unit(volume, cfg.audio.room_volume)) return;
  bool was_enabled = router->enabled();
  cfg.audio.room_volume = volume;
  _save({{"audio", {{"room_volume", volume}}}});
  if (was_enabled && volume > 0.0) {
    router->set_volume(volume);
  } else {
    // A silent or device-less route is rebuilt: it starts when a room
    // device is set and the volume rose above 0, and stays off otherwise.
    _restart_router();
  }
  state_.audio = _audio_state();
  _broadcast();
}

loop::Task<void> Controller::set_monitor(nlohmann::json on) {
  bool value = truthy(on);
  if (value == cfg.audio.monitor_enabled) co_return;
  cfg.audio.monitor_enabled = value;
  _save({{"audio", {{"monitor_enabled", value}}}});
  print(std::string("[cyan]  kendi sesin: ") + (value ? "acik" : "kapali") + "[/cyan]");
  co_await _apply_monitor();
}

loop::Task<void> Controller::set_monitor_volume(nlohmann::json value) {
  double volume = unit_value(value, "kendi sesin 0-1 arasi olmali: ");
  if (same_unit(volume, cfg.audio.monitor_volume)) co_return;
  cfg.audio.monitor_volume = volume;
  _save({{"audio", {{"monitor_volume", volume}}}});
  co_await _apply_monitor();
}

loop::Task<void> Controller::_apply_monitor() {
  bool restart = false;
  if (auto it = _modes.find("speak"); it != _modes.end()) {
    std::optional<bool> taken = it->second->request_monitor_volume(cfg.audio.monitor_gain());
    restart = taken.has_value() && !*taken;
  }
  if (restart) {
    auto guard = co_await _lock.lock();
    co_await _restart_slot("speak");
  }
  state_.audio = _audio_state();
  _broadcast();
}

// ---------------------------------------------------------------------------
// Panel appearance.

void Controller::set_ui_theme(const nlohmann::json& value) {
  std::string text = internal::trim_lower(truthy(value) ? text_form(value) : std::string());
  if (!contains(UI_THEMES, text)) {
    throw config::InvalidValue("ui theme " + literal(text) + ": expected auto, dark or light");
  }
  if (text == cfg.ui.theme) return;
  cfg.ui.theme = text;
  state_.ui.theme = text;
  _save({{"ui", {{"theme", text}}}});
  _broadcast();
}

void Controller::set_ui_favorites(const nlohmann::json& value) {
  if (!value.is_array()) throw config::InvalidValue("ui_favorites must be a list of language codes");
  std::vector<std::string> out;
  size_t seen = 0;
  for (const auto& entry : value) {
    // Entries after the 40th are never looked at.
    if (seen++ == 40) break;
    if (!entry.is_string()) continue;
    const std::string& text = entry.get_ref<const std::string&>();
    if (!_known_lang(text)) continue;
    std::string code = llm::normalize(text);
    if (std::find(out.begin(), out.end(), code) == out.end()) out.push_back(code);
  }
  if (out == state_.ui.favorites) return;
  cfg.ui.favorites = out;
  state_.ui.favorites = out;
  _save({{"ui", {{"favorites", out}}}});
  _broadcast();
}

}  // namespace zorvik::control
