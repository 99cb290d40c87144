// The controller's cloned-voice operations: the speak slot's voice choice
// and the panel's voice library (listing the account's voices and plan,
// searching the shared library, adding a library voice).
//
// The voice service's component is outside this program: it comes in through
// `ControllerParts::voices`, or a test's `voices_api`, and is asked for only
// when an operation needs it. Every operation makes its own client and
// leaves its scope on every ending, so voice requests running as separate
// tasks never share one.
#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/app/registry.h"
#include "zorvik/text/text.h"

namespace zorvik::control {
namespace {

// An argument as the operations read it: a false-like value is the empty
// text, anything else its text form without surrounding blanks.
std::string argument_text(const nlohmann::json& value) {
  if (!truthy(value)) return "";
  return std::string(text::strip(text_form(value)));
}

nlohmann::ordered_json voice_list(const std::vector<nlohmann::ordered_json>& voices) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& voice : voices) out.push_back(voice);
  return out;
}

nlohmann::ordered_json list_failure(const std::string& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["voices"] = nlohmann::ordered_json::array();
  out["plan"] = nullptr;
  out["error"] = error;
  return out;
}

[[noreturn]] void no_voice_service() { throw app::ModuleUnavailable(std::string(app::CLONED_VOICES_MODULE)); }

}  // namespace

// ---------------------------------------------------------------------------
// The voice choice.

loop::Task<void> Controller::set_voice(nlohmann::json voice_id, nlohmann::json name) {
  std::string id = argument_text(voice_id);
  if (id.empty()) throw config::InvalidValue("ses kimligi bos olamaz");
  std::string shown = argument_text(name);
  if (shown.empty()) shown = id;
  if (cfg.voice.voice_id == id && cfg.voice.voice_name == shown) co_return;
  cfg.voice.voice_id = id;
  cfg.voice.voice_name = shown;
  _save({{"voice", {{"voice_id", id}, {"voice_name", shown}}}});
  state_.voice = _voice_state();
  print("[cyan]  ses: " + modes::Console::escape(shown) + "[/cyan]");
  if (state_.speak.mode == "voice" && state_.speak.status == "error") {
    // A voice mode that failed (say, on a voice that no longer exists) gets
    // another chance with the new voice.
    auto guard = co_await _lock.lock();
    co_await _restart_slot("speak");
  } else if (auto it = _modes.find("speak"); it != _modes.end()) {
    // Whatever the hook answers, nothing restarts.
    (void)it->second->request_voice(id, shown);
  }
  _broadcast();
}

// ---------------------------------------------------------------------------
// The service's client.

std::unique_ptr<VoicesClient> Controller::_voices_client() {
  const VoicesClientFactory* factory = &voices_api;
  if (!*factory) {
    if (!parts.voices) no_voice_service();
    factory = &parts.voices.client;
  }
  return (*factory)(cfg.elevenlabs_api_key.value_or(""));
}

const std::function<bool(const std::exception&)>& Controller::_elevenlabs_error() const {
  if (!parts.voices || !parts.voices.is_service_error) no_voice_service();
  return parts.voices.is_service_error;
}

loop::Task<std::optional<std::string>> Controller::_with_voices(
    std::function<loop::Task<void>(VoicesClient&)> body) {
  std::exception_ptr failure;
  std::unique_ptr<VoicesClient> client;
  try {
    client = _voices_client();
  } catch (...) {
    failure = std::current_exception();
  }
  if (client) {
    bool entered = false;
    try {
      co_await client->enter();
      entered = true;
      loop::Task<void> step = body(*client);
      co_await std::move(step);
    } catch (...) {
      failure = std::current_exception();
    }
    if (entered) {
      // The scope is left on every ending; a failure while leaving stands in
      // for the body's.
      std::exception_ptr left;
      try {
        loop::Task<void> leaving = client->leave(failure);
        co_await std::move(leaving);
      } catch (...) {
        left = std::current_exception();
      }
      if (left) failure = left;
    }
  }
  if (!failure) co_return std::nullopt;
  co_return _voices_error(failure);
}

std::string Controller::_voices_error(const std::exception_ptr& failure) const {
  try {
    std::rethrow_exception(failure);
  } catch (const loop::Cancelled&) {
    throw;
  } catch (const std::exception& err) {
    // The component is asked for its error kind only now; without it the
    // load error goes out in place of this failure.
    const auto& is_service_error = _elevenlabs_error();
    if (is_service_error(err) || dynamic_cast<const config::InvalidValue*>(&err)) return err.what();
    throw;
  }
}

// ---------------------------------------------------------------------------
// The voice library.

loop::Task<nlohmann::ordered_json> Controller::list_voices() {
  std::optional<VoicesPlan> plan;
  std::vector<nlohmann::ordered_json> voices;
  auto body = [&plan, &voices](VoicesClient& client) -> loop::Task<void> {
    plan = co_await client.plan();
    voices = co_await client.list();
  };
  std::function<loop::Task<void>(VoicesClient&)> job = body;
  std::optional<std::string> error = co_await _with_voices(job);
  if (error) co_return list_failure(*error);
  state_.voice = _voice_state(plan->plan);
  _broadcast();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["voices"] = voice_list(voices);
  out["plan"] = plan->map;
  out["error"] = "";
  co_return out;
}

loop::Task<nlohmann::ordered_json> Controller::search_voices(nlohmann::json query) {
  std::string q = argument_text(query);
  std::vector<nlohmann::ordered_json> voices;
  // The client is made (and left) for an empty query too.
  auto body = [&q, &voices](VoicesClient& client) -> loop::Task<void> {
    if (q.empty()) co_return;
    voices = co_await client.search(q);
  };
  std::function<loop::Task<void>(VoicesClient&)> job = body;
  std::optional<std::string> error = co_await _with_voices(job);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["q"] = q;
  out["voices"] = error ? nlohmann::ordered_json::array() : voice_list(voices);
  out["error"] = error.value_or("");
  co_return out;
}

loop::Task<nlohmann::ordered_json> Controller::add_voice(nlohmann::json owner_id, nlohmann::json voice_id,
                                                         nlohmann::json name) {
  std::string owner = argument_text(owner_id);
  std::string id = argument_text(voice_id);
  std::string shown = argument_text(name);
  if (shown.empty()) shown = id;
  if (owner.empty() || id.empty()) co_return list_failure("eklenecek ses belirsiz");
  std::string added;
  auto body = [&owner, &id, &shown, &added](VoicesClient& client) -> loop::Task<void> {
    added = co_await client.add(owner, id, shown);
  };
  std::function<loop::Task<void>(VoicesClient&)> job = body;
  std::optional<std::string> error = co_await _with_voices(job);
  if (error) co_return list_failure(*error);
  print("[cyan]  kutuphaneden eklendi: " + modes::Console::escape(shown) + "[/cyan]");
  nlohmann::json chosen_id = added;
  nlohmann::json chosen_name = shown;
  co_await set_voice(std::move(chosen_id), std::move(chosen_name));
  nlohmann::ordered_json out = co_await list_voices();
  out["added"] = added;
  co_return out;
}

}  // namespace zorvik::control
