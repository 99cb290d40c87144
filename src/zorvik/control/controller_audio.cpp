// The controller's audio settings: the four devices, the room volume, the
// monitor of the player's own voice and the hearing of the listen slot.
#include <functional>

#include "zorvik/audio/devices.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/control/controller_values.h"
#include "zorvik/text/text.h"

namespace zorvik::control {

using internal::same_unit;
using internal::setting_json;
using internal::unit_value;

// ---------------------------------------------------------------------------
// Devices (module functions).

config::DeviceSpec _clean_device(const nlohmann::json& spec, const config::DeviceSpec& fallback) {
  // Null, blank text and the word "default" in any letter case all give the caller's fallback, so
  // each setter decides what "not chosen" means. For example, " Default " is stripped and lowered
  // to "default" and returns the fallback, while " Cable A " becomes a spec named "Cable A".
  if (spec.is_null()) return fallback;
  std::string text(text::strip(text_form(spec)));
  if (text.empty() || text::lower(text) == "default") return fallback;
  return config::DeviceSpec(std::move(text));
}

// The resolved endpoint is thrown away; the lookup is made for its failure alone. kind is the
// direction the endpoint must serve, "input" or "output".
void _check_device(const config::DeviceSpec& name, std::string_view kind) {
  try {
    (void)audio::resolve(audio::from_setting(name), kind);
  } catch (const audio::DeviceError& err) {
    // Callers get the same exception type as for other bad settings, and the DeviceError stays
    // nested inside it for code that wants the cause.
    std::throw_with_nested(config::InvalidValue(err.what()));
  }
}

// Same contract as _check_device, but the room device has its own lookup, which takes no
// direction.
void _check_room_device(const config::DeviceSpec& name) {
  try {
    (void)audio::resolve_room(audio::from_setting(name));
  } catch (const audio::DeviceError& err) {
    std::throw_with_nested(config::InvalidValue(err.what()));
  }
}

// ---------------------------------------------------------------------------
// Audio devices.

// Each device setter: clean, check that the endpoint exists (the default
// marker is never looked up), check the whole route choice with the
// candidate in its field's place, stop when the display form is unchanged,
// then store, save, print, rebuild the route and restart the slots that use
// the device. The checks list the devices, which waits for the sound
// server: they run on a worker, on copies of the settings of that moment;
// from the comparison on the setter runs on the loop.

namespace {

// The setters await this before they write to cfg, so a check that fails here leaves the settings,
// the route and the slots as they were.
loop::Task<void> check_off_loop(std::function<void()> checks) {
  loop::Task<void> checking = loop::to_thread("zorvik-device-check", std::move(checks));
  co_await std::move(checking);
}

}  // namespace

// The fallback is the "default" marker, not an empty spec, so clearing the headphones stores a
// named choice.
loop::Task<void> Controller::set_headphones(nlohmann::json spec) {
  config::DeviceSpec name = _clean_device(spec, config::DeviceSpec("default"));
  auto& audio = cfg.audio;
  std::function<void()> checks = [name, room = audio.room_device, output = audio.output_device,
                                  route_check = parts.route_check] {
    if (!(name == config::DeviceSpec("default"))) _check_device(name, "output");
    // The argument order is room, headphones, output. The candidate takes the middle place here,
    // and the marker goes through this check too although it skips the lookup above.
    if (route_check) route_check(room, name, output);
  };
  co_await check_off_loop(std::move(checks));
  // The comparison comes after the await and reads the live setting, which another call may have
  // changed while the worker ran.
  if (_device_name(name) == _device_name(audio.headphones)) co_return;
  audio.headphones = name;
  _save({{"audio", {{"headphones", setting_json(name)}}}});
  print("[cyan]  kulaklik: " + modes::Console::escape(name.to_string()) + "[/cyan]");
  // The route restart is awaited before the slots are restarted, and it runs before _lock is
  // taken.
  loop::Task<void> rerouting = loop::shielded("zorvik-route-restart", _restart_router_checked());
  co_await std::move(rerouting);
  {
    // The inner block limits the lock to the slot restart, so it is released before the broadcast.
    auto guard = co_await _lock.lock();
    std::vector<std::string> slots{"speak", "listen"};
    co_await _restart_slots(std::move(slots));
  }
  _broadcast();
}

// An empty spec is a valid choice here: it means no room cable, and the printed text then names
// the speaker loopback instead.
loop::Task<void> Controller::set_room_device(nlohmann::json spec) {
  config::DeviceSpec name = _clean_device(spec, config::DeviceSpec());
  auto& audio = cfg.audio;
  std::function<void()> checks = [name, phones = audio.headphones, output = audio.output_device,
                                  route_check = parts.route_check] {
    if (!name.is_none()) _check_room_device(name);
    // An empty room device has no endpoint to look up, but its combination with the other two
    // devices is still checked.
    if (route_check) route_check(name, phones, output);
  };
  co_await check_off_loop(std::move(checks));
  if (_device_name(name) == _device_name(audio.room_device)) co_return;
  audio.room_device = name;
  _save({{"audio", {{"room_device", setting_json(name)}}}});
  print("[cyan]  oda kablosu: " + (name.is_none() ? std::string("yok (hoparlor loopback)") : modes::Console::escape(name.to_string())) +
        "[/cyan]");
  loop::Task<void> rerouting = loop::shielded("zorvik-route-restart", _restart_router_checked());
  co_await std::move(rerouting);
  {
    auto guard = co_await _lock.lock();
    // Unlike the other device setters, this one restarts the listen slot alone.
    co_await _restart_slot("listen");
  }
  _broadcast();
}

loop::Task<void> Controller::set_input_device(nlohmann::json spec) {
  config::DeviceSpec name = _clean_device(spec, config::DeviceSpec());
  auto& audio = cfg.audio;
  std::function<void()> checks = [name, output = audio.output_device, mic_check = parts.mic_check] {
    if (!name.is_none()) _check_device(name, "input");
    // The microphone is checked as a pair with the output device; the room and the headphones play
    // no part in it.
    if (mic_check) mic_check(name, output);
  };
  co_await check_off_loop(std::move(checks));
  if (_device_name(name) == _device_name(audio.input_device)) co_return;
  audio.input_device = name;
  _save({{"audio", {{"input_device", setting_json(name)}}}});
  print("[cyan]  mikrofon: " + (name.is_none() ? std::string("sistem varsayilani") : modes::Console::escape(name.to_string())) +
        "[/cyan]");
  _restart_mic_route();
  {
    auto guard = co_await _lock.lock();
    std::vector<std::string> slots{"speak", "listen"};
    co_await _restart_slots(std::move(slots));
  }
  _broadcast();
}

loop::Task<void> Controller::set_output_device(nlohmann::json spec) {
  config::DeviceSpec name = _clean_device(spec, config::DeviceSpec());
  // The fallback is an empty spec, so null, blank text and "default" all end here, before a worker
  // is started.
  if (name.is_none()) throw config::InvalidValue("VRChat mikrofon kablosu bos birakilamaz");
  auto& audio = cfg.audio;
  // The output device belongs to both the playback route and the microphone pair, so the candidate
  // must pass both checks.
  std::function<void()> checks = [name, room = audio.room_device, phones = audio.headphones,
                                  input = audio.input_device, route_check = parts.route_check,
                                  mic_check = parts.mic_check] {
    _check_device(name, "output");
    if (route_check) route_check(room, phones, name);
    if (mic_check) mic_check(input, name);
  };
  co_await check_off_loop(std::move(checks));
  if (_device_name(name) == _device_name(audio.output_device)) co_return;
  audio.output_device = name;
  // The router is given the new name before the microphone route and the slots are restarted.
  router->set_game_microphone(name);
  _save({{"audio", {{"output_device", setting_json(name)}}}});
  print("[cyan]  VRChat mikrofon kablosu: " + modes::Console::escape(name.to_string()) + "[/cyan]");
  _restart_mic_route();
  {
    auto guard = co_await _lock.lock();
    std::vector<std::string> slots{"speak", "listen"};
    co_await _restart_slots(std::move(slots));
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
  // A running route going from 0.4 to 0.7 just gets the new volume. Going from 0.4 to 0, or from 0
  // to 0.5 with the route off, takes the rebuild branch.
  if (was_enabled && volume > 0.0) {
    router->set_volume(volume);
  } else {
    // A silent or device-less route is rebuilt: it starts when a room
    // device is set and the volume rose above 0, and stays off otherwise.
    _restart_router();
  }
  _state.audio = _audio_state();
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

// Both monitor setters finish here, after cfg is written, because the gain is computed from cfg.
loop::Task<void> Controller::_apply_monitor() {
  bool restart = false;
  if (auto it = _modes.find("speak"); it != _modes.end()) {
    std::optional<bool> taken = it->second->request_monitor_volume(cfg.audio.monitor_gain());
    // An empty answer or true needs nothing more; only an explicit false from the mode leads to a
    // restart of the slot. With no speak mode present, the new values simply stay in cfg.
    restart = taken.has_value() && !*taken;
  }
  if (restart) {
    auto guard = co_await _lock.lock();
    co_await _restart_slot("speak");
  }
  // The audio state is rebuilt after a possible restart and before the broadcast.
  _state.audio = _audio_state();
  _broadcast();
}

// ---------------------------------------------------------------------------
// Hearing.

void Controller::reset_listen() {
  // Without a listen mode there is nothing to reset, and the call does nothing.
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
  // The shared state is refreshed even when no listen mode exists, so the broadcast at the end
  // carries the new values in either case.
  _state.hear = state::HearState{listener.hear_audio, listener.hear_volume};
  bool restart = false;
  if (auto it = _modes.find("listen"); it != _modes.end()) {
    std::shared_ptr<modes::Mode> mode = it->second;
    // The listen mode runs on its own copy of the settings: it sees the new
    // values only when they are written there too.
    if (auto copy = _mode_cfgs.find("listen"); copy != _mode_cfgs.end() && copy->second) {
      copy->second->listener.hear_audio = listener.hear_audio;
      copy->second->listener.hear_volume = listener.hear_volume;
    }
    // The gain is asked for after the copy is updated, since the mode works from that copy. If the
    // mode gives none, the plain volume is used: 0.6 stays 0.6, whatever hear_audio says.
    double gain = mode->hear_gain().value_or(listener.hear_volume);
    std::optional<bool> taken = mode->request_hear_volume(gain);
    // Same rule as for the monitor: only an explicit false restarts the slot, and the lock is
    // taken just for that case.
    restart = taken.has_value() && !*taken;
  }
  if (restart) {
    auto guard = co_await _lock.lock();
    co_await _restart_slot("listen");
  }
  _broadcast();
}

}  // namespace zorvik::control
