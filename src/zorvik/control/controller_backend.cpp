// The controller's settings of the speech services: the translation backend,
// the dialog and Claude models, the wake gate, the Gemini tier and the API
// keys. A change restarts the slots that use it.
#include <set>

#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/control/controller_values.h"
#include "zorvik/llm/lang.h"
#include "zorvik/llm/models.h"
#include "zorvik/text/text.h"

namespace zorvik::control {

using internal::contains;
using internal::is_model;
using internal::joined;
using internal::prepared_text;

// ---------------------------------------------------------------------------
// Backend, models and wake gate.

loop::Task<void> Controller::set_backend(std::string backend) {
  // Exact: neither trimmed nor lower-cased.
  if (!is_model(llm::BACKENDS, backend)) {
    throw config::InvalidValue("backend " + literal(backend) + " olmaz; secenekler: gemini_live, claude_pipeline");
  }
  // Compared before anything is written, so choosing the current backend again neither saves nor
  // interrupts a running translation.
  if (backend == _state.backend) co_return;
  // Both copies must change together: _build_speak reads the backend from cfg, while the restart
  // checks here read it from _state.
  cfg.translator.backend = backend;
  _state.backend = backend;
  _save({{"translator", {{"backend", backend}}}});
  print("[cyan]  konusma arka ucu: " + modes::Console::escape(backend) + "[/cyan]");
  {
    // The new value is in place before this wait, so a speak slot built in the meantime already
    // starts on it. The mode is read only under the lock, because a switch that held it may have
    // changed the mode.
    auto guard = co_await _lock.lock();
    if (_state.speak.mode == "translate") co_await _restart_slot("speak");
  }
  // Needed even when nothing was restarted: _restart_slots pushes the state only if at least one
  // slot was on.
  _broadcast();
}

// Changes the model without a slot restart. Nothing here suspends, so the lock is not needed.
void Controller::set_dialog_model(const std::string& model) {
  std::string name(text::strip(model));
  // The prefix test also lets through gemini- names that the list does not know.
  if (!is_model(llm::DIALOG_MODELS, name) && name.rfind("gemini-", 0) != 0) {
    throw config::InvalidValue("sohbet modeli " + literal(name) + " olmaz; gemini-... ile baslamali");
  }
  if (name == _state.dialog_model) return;
  cfg.listener.dialog_model = name;
  _state.dialog_model = name;
  _save({{"listener", {{"dialog_model", name}}}});
  // A running listen mode works on its own copy of the settings and would not see the change in
  // cfg, so it is asked directly. Without a running mode, the next build copies the new name.
  if (auto it = _modes.find("listen"); it != _modes.end()) it->second->request_dialog_model(name);
  _broadcast();
}

loop::Task<void> Controller::set_wake_gate(std::string gate) {
  // Unlike the backend and the tier, the gate is trimmed and lower-cased first, and that form is
  // what gets stored.
  std::string name = internal::trim_lower(gate);
  if (!contains(config::WAKE_GATES, name)) {
    throw config::InvalidValue("cagri kapisi " + literal(name) + " olmaz; secenekler: " + joined(config::WAKE_GATES));
  }
  if (name == _state.wake_gate) co_return;
  cfg.listener.wake_gate = name;
  _state.wake_gate = name;
  _save({{"listener", {{"wake_gate", name}}}});
  {
    auto guard = co_await _lock.lock();
    // Only "assistant" is restarted for the gate; an "understand" session goes on undisturbed.
    if (_state.listen.mode == "assistant") co_await _restart_slot("listen");
  }
  _broadcast();
}

loop::Task<void> Controller::set_llm_model(std::string model) {
  std::string name(text::strip(model));
  if (!is_model(llm::LLM_MODELS, name) && name.rfind("claude-", 0) != 0) {
    throw config::InvalidValue("Claude modeli " + literal(name) + " olmaz; claude-... ile baslamali");
  }
  if (name == _state.llm_model) co_return;
  cfg.llm.model = name;
  _state.llm_model = name;
  _save({{"llm", {{"model", name}}}});
  print("[cyan]  Claude modeli: " + modes::Console::escape(name) + "[/cyan]");
  {
    auto guard = co_await _lock.lock();
    // On gemini_live the new model is just stored, and a later claude_pipeline build receives it
    // through cfg.
    if (_state.speak.mode == "translate" && _state.backend == "claude_pipeline") co_await _restart_slot("speak");
  }
  _broadcast();
}

// ---------------------------------------------------------------------------
// Tier and keys.

loop::Task<void> Controller::set_tier(std::string tier) {
  if (!contains(TIERS, tier)) throw config::InvalidValue("tier " + literal(tier) + " olmaz; secenekler: free, paid");
  if (tier == _state.tier) co_return;
  cfg.gemini.tier = tier;
  _state.tier = tier;
  _save({{"gemini", {{"tier", tier}}}});
  print("[cyan]  Gemini katmani: " + modes::Console::escape(tier) + "[/cyan]");
  {
    auto guard = co_await _lock.lock();
    std::vector<std::string> slots;
    if (_state.speak.mode == "translate" && _state.backend == "gemini_live") slots.push_back("speak");
    if (_state.listen.mode != "off") slots.push_back("listen");
    // Both slots go in one call so that they stop and start side by side. An empty list returns at
    // once.
    co_await _restart_slots(std::move(slots));
  }
  _broadcast();
}

// Stores the keys in the order given and stops at the first failure. With gemini, anthropic,
// elevenlabs and a failing anthropic save, gemini is stored and applied, elevenlabs is never
// tried, and the anthropic error is thrown at the end.
loop::Task<void> Controller::set_keys(nlohmann::ordered_json keys) {
  std::set<std::string> changed;
  // Kept outside the handler because a coroutine cannot await inside a catch block, and the
  // restart has to come before the rethrow.
  std::exception_ptr failure;
  for (const auto& [provider, value] : keys.items()) {
    std::optional<std::string_view> env = llm::key_env(provider);
    if (!env) continue;
    std::string key = prepared_text(value);
    // An empty entry leaves the stored key as it is.
    if (key.empty()) continue;
    try {
      save_key(*env, key);
    } catch (...) {
      // The providers stored so far stay stored; they are announced and
      // applied below before the failure goes back to the page.
      failure = std::current_exception();
      break;
    }
    // Set only after the save succeeded, so a key that could not be stored is not used in this
    // session either.
    if (provider == "gemini") cfg.gemini_api_key = key;
    if (provider == "anthropic") cfg.anthropic_api_key = key;
    if (provider == "elevenlabs") cfg.elevenlabs_api_key = key;
    changed.insert(provider);
  }
  if (!changed.empty()) co_await _restart_for_keys(std::move(changed));
  if (failure) std::rethrow_exception(failure);
}

// Restarts just the slots whose current mode depends on a changed key. A new anthropic key, for
// example, restarts a claude_pipeline translation but leaves a gemini_live one and the listen slot
// running.
loop::Task<void> Controller::_restart_for_keys(std::set<std::string> changed) {
  _state.keys = _key_state();
  std::string names;
  for (const auto& name : changed) names += (names.empty() ? "" : ", ") + name;
  print("[cyan]  anahtar kaydedildi: " + names + "[/cyan]");
  {
    auto guard = co_await _lock.lock();
    const std::string& mode = _state.speak.mode;
    bool speak = false;
    if (mode == "translate" && _state.backend == "gemini_live") {
      speak = changed.count("gemini") > 0;
    } else if (mode == "translate" && _state.backend == "claude_pipeline") {
      speak = changed.count("anthropic") > 0 || changed.count("elevenlabs") > 0;
    } else if (mode == "voice") {
      speak = changed.count("elevenlabs") > 0;
    }
    std::vector<std::string> slots;
    if (speak) slots.push_back("speak");
    if (changed.count("gemini") > 0 && _state.listen.mode != "off") slots.push_back("listen");
    co_await _restart_slots(std::move(slots));
  }
  _broadcast();
}

}  // namespace zorvik::control
