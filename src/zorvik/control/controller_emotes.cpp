// The controller's avatar emotion commands: switching the emote runtime on
// and off, its intensity and mapping, a fresh look at the avatar and a
// test expression.
#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/control/controller_values.h"

namespace zorvik::control {

using internal::optional_text;
using internal::same_unit;
using internal::unit_value;
using internal::whole_value;

void Controller::set_emotes(bool on) {
  if (on == emotes->enabled()) return;
  emotes->set_slots(_state.speak.mode, _state.listen.mode);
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
  _state.emotes = std::move(snap);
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
  _state.emotes = _emote_state();
  _broadcast();
}

void Controller::refresh_emotes() {
  emotes->refresh_avatar();
  _state.emotes = _emote_state();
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
  _state.emotes = _emote_state();
  _broadcast();
}

}  // namespace zorvik::control
