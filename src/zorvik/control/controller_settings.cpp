// The controller's settings commands: how a changed setting is saved, the
// languages and the panel's own options (language, theme, favourites). The
// speech services, the audio and the avatar emotions have files of their
// own beside this one.
//
// Every setter runs on the event loop. The plain ones run to their end
// without suspending; the awaited ones suspend only for `_lock` and for a
// slot restart, after settings, State and the override file already hold the
// new value, and push the state once after the lock is released.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/llm/lang.h"
#include "zorvik/text/text.h"

namespace zorvik::control {

using internal::contains;
using internal::log;

// ---------------------------------------------------------------------------
// Persistence.

void Controller::_save(const nlohmann::json& updates) {
  try {
    persist(updates);
  } catch (const std::exception& err) {
    log()->warn("ayar kaydedilemedi: {}", err.what());
    _tell_unsaved(std::string("ayar kaydedilemedi (bu oturumda gecerli): ") + err.what());
  }
}

void Controller::_tell_unsaved(const std::string& text) {
  print("[yellow]  " + modes::Console::escape(text) + "[/yellow]");
  // A log message without a slot, as the error of a refused command reads,
  // but to every page: the user looks at the panel, not at a console.
  bus->emit(state::Event{{"type", "log"}, {"level", "error"}, {"text", text}, {"code", SETTINGS_NOT_SAVED}});
}

namespace {

// Dotted names of the keys of an update set: "audio.room_volume, ui.theme".
std::string key_names(const nlohmann::json& updates) {
  std::string names;
  if (!updates.is_object()) return names;
  for (const auto& [section, keys] : updates.items()) {
    if (!keys.is_object()) continue;
    for (const auto& [key, value] : keys.items()) names += (names.empty() ? "" : ", ") + section + "." + key;
  }
  return names;
}

}  // namespace

std::string Controller::_unsaved_text(const std::string& why) const {
  // The writer keeps trying; what the user needs is that these changes are
  // not on disk yet, and are lost if the program ends before a try works.
  const std::string waiting = _settings_writer ? key_names(_settings_writer->waiting()) : std::string();
  std::string text = "ayar kaydedilemedi, yeniden deneniyor";
  if (!waiting.empty()) text += " (bekleyen degisiklikler: " + waiting + ")";
  return text + ": " + why;
}

std::optional<state::Event> Controller::settings_notice() const {
  if (!_save_failure) return std::nullopt;
  return state::Event{
      {"type", "log"}, {"level", "error"}, {"text", _unsaved_text(*_save_failure)}, {"code", SETTINGS_NOT_SAVED}};
}

void Controller::_write_settings(const nlohmann::json& updates) {
  if (!_settings_writer) {
    // Bursts of panel changes (a slider dragged) become one write, and the
    // disk is never waited on by the loop.
    loop::LoopHandle handle = loop::Loop::current() ? loop::Loop::current()->handle() : loop::LoopHandle();
    std::weak_ptr<bool> alive = _alive;
    const std::filesystem::path file = config::local_path();
    // Both callbacks run on the writer's thread, one after the other. A
    // stretch of failed writes is told once, at its first failure (and to a
    // page that connects during it), and once more when a write goes
    // through again: that write holds every change of the stretch, and the
    // pages may stop warning of them.
    auto failing = std::make_shared<bool>(false);
    auto on_error = [this, handle, alive, file, failing](const std::string& why_in) {
      if (*failing) return;
      *failing = true;
      log()->warn("ayar kaydedilemedi: {}", why_in);
      // The file is named even when the reason does not name it.
      std::string why = why_in;
      if (why.find(file.string()) == std::string::npos) why = file.string() + ": " + why;
      (void)handle.post([this, alive, why] {
        if (!alive.lock()) return;
        _save_failure = why;
        _tell_unsaved(_unsaved_text(why));
      });
    };
    auto on_stored = [this, handle, alive, file, failing](const std::vector<std::string>& kept) {
      if (!*failing) return;
      *failing = false;
      std::string text = "ayarlar yeniden kaydediliyor; bekleyen degisiklikler yazildi: " + file.string();
      if (!kept.empty()) {
        std::string names;
        for (const auto& name : kept) names += (names.empty() ? "" : ", ") + name;
        text += " (elle degistirilenler dosyadaki degerinde kaldi: " + names + ")";
      }
      log()->info("{}", text);
      (void)handle.post([this, alive, text] {
        if (!alive.lock()) return;
        _save_failure.reset();
        print("[cyan]  " + modes::Console::escape(text) + "[/cyan]");
        bus->emit(state::Event{{"type", "log"}, {"level", "info"}, {"text", text}, {"code", SETTINGS_SAVED}});
      });
    };
    _settings_writer = std::make_unique<config::LocalWriter>(file, config::LOCAL_SAVE_DELAY_S, std::move(on_error),
                                                             config::LocalWriter::Write{}, config::LOCAL_RETRY_FIRST_S,
                                                             config::LOCAL_RETRY_MOST_S, std::move(on_stored));
  }
  _settings_writer->save(updates);
}

void Controller::_flush_settings() {
  if (!_settings_writer) return;
  // The quit's write is the last: what it cannot write is named as lost
  // here, and no later try may make that word untrue.
  const nlohmann::json lost = _settings_writer->close();
  if (lost.is_null()) return;
  const std::string names = key_names(lost);
  log()->warn("kapanirken kaydedilemeyen ayarlar: {} ({})", names, config::local_path().string());
  _tell_unsaved("kapanirken kaydedilemeyen ayarlar (bir sonraki acilista eski degerleri gelir): " + names + " (" +
                config::local_path().string() + ")");
}

// ---------------------------------------------------------------------------
// Languages.

void Controller::set_target(const std::string& spec) {
  std::string code = llm::normalize(spec);
  cfg.translator.target_language = code;
  if (code == _state.target) return;
  _state.target = code;
  if (auto it = _modes.find("speak"); it != _modes.end()) it->second->request_target(code);
  _broadcast();
}

void Controller::set_source(const nlohmann::json& spec) {
  // Every false-like value (null, "", false, 0, an empty list) asks for
  // automatic recognition. Any other value names a language by its text: a
  // number or a list is a page that sends the wrong thing, not a language
  // the user chose, and fails as such.
  std::optional<std::string> code;
  if (truthy(spec)) {
    if (!spec.is_string()) {
      throw std::invalid_argument(std::string("source language is not a text but a ") + spec.type_name());
    }
    code = llm::normalize(spec.get<std::string>());
  }
  cfg.translator.source_language = code;
  if (code == _state.source) return;
  _state.source = code;
  if (auto it = _modes.find("speak"); it != _modes.end()) it->second->request_source(code);
  _broadcast();
}

void Controller::set_my_language(const std::string& spec) {
  std::string code = llm::normalize(spec);
  cfg.listener.my_language = code;
  if (code == _state.my_language) return;
  _state.my_language = code;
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
  _state.ui.language = text;
  _save({{"ui", {{"language", text}}}});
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
  _state.ui.theme = text;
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
  if (out == _state.ui.favorites) return;
  cfg.ui.favorites = out;
  _state.ui.favorites = out;
  _save({{"ui", {{"favorites", out}}}});
  _broadcast();
}

}  // namespace zorvik::control
