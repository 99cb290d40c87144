// The controller's settings commands that the slots need from the start (the
// three language setters and the panel's own options); the other settings
// commands refuse until the settings layer is part of the build.
#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/llm/lang.h"

namespace zorvik::control {

using internal::contains;
using internal::log;

namespace {

[[noreturn]] void unavailable(const char* what) {
  throw CommandError("not_available", std::string(what) + " is not available in this build");
}

}  // namespace

void Controller::_save(const nlohmann::json& updates) {
  try {
    persist(updates);
  } catch (const std::exception& err) {
    log()->warn("ayar kaydedilemedi: {}", err.what());
    print("[yellow]  ayar kaydedilemedi (bu oturumda gecerli): " + modes::Console::escape(err.what()) + "[/yellow]");
  }
}

void Controller::set_target(const std::string& spec) {
  std::string code = llm::normalize(spec);
  cfg.translator.target_language = code;
  if (code == state_.target) return;
  state_.target = code;
  if (auto it = _modes.find("speak"); it != _modes.end()) it->second->request_target(code);
  _broadcast();
}

void Controller::set_source(const nlohmann::json& spec) {
  std::optional<std::string> code;
  if (!spec.is_null() && !(spec.is_string() && spec.get_ref<const std::string&>().empty())) {
    code = llm::normalize(text_form(spec));
  }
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

void Controller::reset_listen() {
  if (auto it = _modes.find("listen"); it != _modes.end()) it->second->request_reset();
}

void Controller::set_ui_language(const nlohmann::json& value) {
  std::string text = value.is_null() ? "" : text_form(value);
  text = internal::trim_lower(text);
  if (!contains(UI_LANGUAGES, text)) {
    throw config::InvalidValue("ui language " + literal(text) + ": expected auto, en or tr");
  }
  if (text == cfg.ui.language) return;
  cfg.ui.language = text;
  state_.ui.language = text;
  _save({{"ui", {{"language", text}}}});
  _broadcast();
}

void Controller::set_ui_theme(const nlohmann::json& value) {
  std::string text = value.is_null() ? "" : text_form(value);
  text = internal::trim_lower(text);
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
    if (seen++ == 40) break;
    std::string text = text_form(entry);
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

loop::Task<void> Controller::set_backend(std::string) { unavailable("backend"); co_return; }
void Controller::set_dialog_model(const std::string&) { unavailable("dialog_model"); }
loop::Task<void> Controller::set_wake_gate(std::string) { unavailable("wake_gate"); co_return; }
loop::Task<void> Controller::set_llm_model(std::string) { unavailable("llm_model"); co_return; }
loop::Task<void> Controller::set_tier(std::string) { unavailable("tier"); co_return; }
loop::Task<void> Controller::set_keys(nlohmann::json) { unavailable("keys"); co_return; }
loop::Task<void> Controller::set_voice(nlohmann::json, nlohmann::json) { unavailable("voice_id"); co_return; }
void Controller::set_emotes(bool) { unavailable("emotes"); }
void Controller::set_emote_intensity(const nlohmann::json&) { unavailable("emote_intensity"); }
void Controller::refresh_emotes() { unavailable("emote_refresh"); }
void Controller::test_emote(const nlohmann::json&) { unavailable("emote_test"); }
void Controller::set_emote_map(const nlohmann::json&) { unavailable("emote_map"); }
loop::Task<void> Controller::set_headphones(nlohmann::json) { unavailable("headphones"); co_return; }
loop::Task<void> Controller::set_room_device(nlohmann::json) { unavailable("room_device"); co_return; }
void Controller::set_room_volume(const nlohmann::json&) { unavailable("room_volume"); }
loop::Task<void> Controller::set_monitor(nlohmann::json) { unavailable("monitor"); co_return; }
loop::Task<void> Controller::set_monitor_volume(nlohmann::json) { unavailable("monitor_volume"); co_return; }
loop::Task<void> Controller::set_input_device(nlohmann::json) { unavailable("input_device"); co_return; }
loop::Task<void> Controller::set_output_device(nlohmann::json) { unavailable("output_device"); co_return; }
loop::Task<void> Controller::set_hear_audio(nlohmann::json) { unavailable("hear_audio"); co_return; }
loop::Task<void> Controller::set_hear_volume(nlohmann::json) { unavailable("hear_volume"); co_return; }

}  // namespace zorvik::control
