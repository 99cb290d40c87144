// The listen mode's construction (its settings checked first) and its
// factory, derived settings, live hooks, the live clients and the session
// builders with the dialog's system prompt, and the slot's status reports.
#include "zorvik/modes/listener.h"
#include "zorvik/modes/internal.h"
#include "zorvik/modes/listener_factory.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "zorvik/app/identity.h"
#include "zorvik/audio/capture.h"
#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/client.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/gemini/session.h"
#include "zorvik/llm/lang.h"
#include "zorvik/llm/models.h"
#include "zorvik/llm/prompts.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/text.h"
#include "zorvik/vrchat/osc.h"

namespace zorvik::modes {
namespace {

// The match is exact, case and spaces included; a caller that wants to be lenient normalises the
// value first, as `checked_wake_gate` does.
template <class List>
bool contains(const List& items, std::string_view value) {
  return std::find(items.begin(), items.end(), value) != items.end();
}

// Validated before anything else is built: a refused setting leaves no
// meter, guard or feed behind.
const std::string& checked_behavior(const config::Config& cfg) {
  // Compared as written, without trimming or lowering, and returned as a reference into `cfg`, so
  // the result is only good while the config's text stays unchanged.
  const std::string& b = cfg.listener.behavior;
  if (!contains(listener::BEHAVIORS, b)) {
    throw std::invalid_argument("listener.behavior '" + b +
                                "' olmaz; secenekler: " + internal::joined(listener::BEHAVIORS, ", "));
  }
  return b;
}

// Returns the normalised text, so later comparisons can be plain: " Gemini " becomes "gemini". The
// error quotes the setting as the user wrote it.
std::string checked_wake_gate(const config::Config& cfg) {
  std::string gate = text::trim_lower(cfg.listener.wake_gate);
  if (!contains(config::WAKE_GATES, gate)) {
    throw std::invalid_argument("listener.wake_gate '" + cfg.listener.wake_gate +
                                "' olmaz; secenekler: " + internal::joined(config::WAKE_GATES, ", "));
  }
  return gate;
}

// No value means that usage is not logged to a file. A path given in the parts comes before the
// common one.
std::optional<std::filesystem::path> meter_path(const ListenerParts& parts) {
  if (!parts.usage_log) return std::nullopt;
  if (parts.usage_path) return *parts.usage_path;
  return gemini::usage_path();
}

// Widens the number while keeping "not set" apart from an explicit 0.
std::optional<std::int64_t> explicit_budget(const std::optional<int>& v) {
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

}  // namespace

namespace listener {

// Two words "a" and "b" give "a, b". A list of nothing but empty words gives none as well, because
// `joined` adds no separator while its output is still empty.
std::optional<std::string> hotwords(const std::vector<std::string>& wake_words) {
  std::string out = internal::joined(wake_words, ", ");
  if (out.empty()) return std::nullopt;
  return out;
}

// Only the exact text "cpu" selects "int8"; every other device name gets "int8_float16".
std::string compute_type(const std::string& device) { return device == "cpu" ? "int8" : "int8_float16"; }

}  // namespace listener

// --- construction -------------------------------------------------------------

ListenerMode::ListenerMode(config::Config& cfg_, std::shared_ptr<Console> console_, ListenerParts parts)
    : cfg(cfg_),
      console(console_ ? std::move(console_) : std::make_shared<Console>()),
      behavior(checked_behavior(cfg_)),
      wake_gate(checked_wake_gate(cfg_)),
      my_language(llm::normalize(cfg_.listener.my_language)),
      meter("listen", behavior == "understand" ? cfg_.gemini.model : cfg_.listener.dialog_model,
            meter_path(parts)),
      _parts(std::move(parts)) {
  // The initialisers above run in the order the class declares its members, not in the order
  // written. `meter` reads `behavior` and `parts`, so `behavior` has to be declared before it and
  // `_parts`, which moves `parts` away, after it.
  fill_default_parts(_parts);
  set_events(nullptr);
  // One clock reading serves all the marks below, so they start out equal and none lies before the
  // mode was built.
  const double built = _now();
  _last_text_at = built;
  _last_turn_at = built;
  _last_speech_at = _last_turn_at;
  _context_since = built;
  _topic = _build_topic();
  // The vector owns the guards and `_guard_now` points at the current one, so the guard is stored
  // before its address is published.
  _guards.push_back(std::make_shared<gemini::SessionGuard>(_budget()));
  _guard_now.store(_guards.back().get());
  _publish_settings();
}

ListenerMode::~ListenerMode() = default;

std::shared_ptr<Mode> make_listener_mode(
    config::Config& cfg, std::shared_ptr<Console> console,
    std::function<void(const config::DeviceSpec& room, const config::DeviceSpec& headphones,
                       const config::DeviceSpec& output)>
        route_check) {
  // Only the route check is handed in; the constructor fills in defaults through
  // `fill_default_parts`.
  ListenerParts parts;
  parts.route_check = std::move(route_check);
  return std::make_shared<ListenerMode>(cfg, std::move(console), std::move(parts));
}

// --- derived settings -----------------------------------------------------------

std::string ListenerMode::session_model() const {
  // The same split by behavior is written out in the constructor for the meter and in `_budget`,
  // so a change of the rule has to be made in all three.
  return behavior == "understand" ? cfg.gemini.model : cfg.listener.dialog_model;
}

void ListenerMode::set_events(std::shared_ptr<state::SlotEvents> events) {
  // Without an emitter the mode reports into one without a bus (dropped).
  _events = events ? std::move(events) : std::make_shared<state::SlotEvents>(nullptr, "listen");
  // Built anew with each emitter, so that partial texts do not go on to the previous one.
  _partial = std::make_shared<state::PartialFeed>(_events);
}

// For "assistant" the wake gate alone decides, and the list of streaming behaviors is not
// consulted: the gate "gemini" streams, any other does not.
bool ListenerMode::_streaming() const {
  if (behavior == "assistant") return wake_gate == "gemini";
  return contains(listener::STREAMING_BEHAVIORS, behavior);
}

bool ListenerMode::_needs_my_voice() const { return behavior == "assistant" && _streaming(); }

// Worked out from the config at each call, so a dialog model stored just before is already taken
// into account. The tier comes from the `gemini` settings in both cases.
std::int64_t ListenerMode::_budget() const {
  if (behavior == "understand") {
    return gemini::resolve_budget(explicit_budget(cfg.gemini.tpm_budget), cfg.gemini.model, cfg.gemini.tier);
  }
  return gemini::resolve_budget(explicit_budget(cfg.listener.tpm_budget), cfg.listener.dialog_model,
                                cfg.gemini.tier);
}

bool ListenerMode::_has_isolated_room_channel() const { return !cfg.audio.room_device.is_none(); }

// An explicit mode is returned as it stands. "auto" gives "open" when a room device is configured
// and "mute" when it is none.
std::string ListenerMode::feedback_mode() const {
  const std::string& mode = cfg.listener.feedback_mode;
  if (mode != "auto") return mode;
  return _has_isolated_room_channel() ? "open" : "mute";
}

std::string ListenerMode::interrupt_mode() const { return cfg.listener.interruption_mode(); }

// Silence is an explicit 0.0, not an absent value. Only "understand" heeds `hear_audio`; the other
// behaviors use the volume whatever it says.
std::optional<double> ListenerMode::hear_gain() const {
  if (behavior == "understand" && !cfg.listener.hear_audio) return 0.0;
  return cfg.listener.hear_volume;
}

// --- live hooks ---------------------------------------------------------------------

std::optional<bool> ListenerMode::request_hear_volume(double gain) {
  // Loaded once into a local, so the null check and the call below use the same pointer even if
  // `_speaker` changes in between.
  ListenSpeakerPort* speaker = _speaker.load();
  if (!speaker) return true;
  // Here the gain is left as it is and the answer is false. Without a speaker the answer is true,
  // as there is nothing to adjust.
  if (behavior != "understand" && cfg.listener.speak_to_vrchat) return false;
  speaker->set_output_gain(gain);
  return true;
}

std::optional<bool> ListenerMode::request_my_language(const std::string& code) {
  // A repeated request ends here, so it does not set off a restart.
  if (code == my_language) return true;
  my_language = code;
  console->print("[cyan]  dilim: " + Console::escape(llm::display(code)) + "[/cyan]");
  // The language and this flag are set before the event, so whoever wakes on it finds both in
  // place.
  _fresh = true;
  _restart_event.set();
  return true;
}

std::optional<bool> ListenerMode::request_dialog_model(const std::string& model) {
  if (model == cfg.listener.dialog_model) return true;
  // Stored first, because `_budget()` below and the next dialog session both read the model from
  // the config.
  cfg.listener.dialog_model = model;
  // A new guard in place of the old: a reader thread that has just read the
  // old one finishes its block on it (it stays alive), then reads the new.
  // A slot the relay meters keeps no local budget, whatever the model.
  const bool relayed = behavior == "understand" && clients_ && clients_->relay();
  auto fresh_guard = std::make_shared<gemini::SessionGuard>(relayed ? 0 : _budget());
  // Owned by the vector before the pointer is swapped, so a reader never sees a guard without an
  // owner. Erasing older entries here would leave a reader in the middle of a block with a
  // dangling pointer.
  _guards.push_back(fresh_guard);
  _guard_now.store(fresh_guard.get());
  console->print("[cyan]  sohbet modeli: " + Console::escape(model) + "[/cyan]");
  _fresh = true;
  _restart_event.set();
  return true;
}

void ListenerMode::request_reply_language(const std::string& value) {
  if (value == cfg.listener.reply_language) return;
  cfg.listener.reply_language = value;
  // The reply language goes into the dialog's system prompt, so "understand" keeps the new value
  // without a restart.
  if (behavior == "understand") return;
  _fresh = true;
  _restart_event.set();
}

// --- sessions -----------------------------------------------------------------------

std::shared_ptr<gemini::LiveClients> ListenerMode::_session_clients() {
  // The clients that were set serve "understand" only; the other behaviors get direct clients with
  // the configured key, a new object at each call.
  if (clients_ && behavior == "understand") return clients_;
  return std::make_shared<gemini::DirectClients>(cfg.gemini_api_key);
}

// One client is kept per API version, with "no version" as an entry of its own. The key is read
// only when a client is built, so a cached one goes on with the key it started with.
std::shared_ptr<gemini::LiveClient> ListenerMode::_client(const std::optional<std::string>& api_version) {
  if (auto it = _clients.find(api_version); it != _clients.end()) return it->second;
  const std::string key = cfg.gemini_api_key.value_or("");
  auto client = _parts.build_client(key, api_version);
  _clients[api_version] = client;
  return client;
}

// Unlike `_session_clients` this does not look at the behavior: clients that were set are used
// whenever there are any.
gemini::ClientRef ListenerMode::_translate_clients() {
  if (clients_) return gemini::ClientRef(*clients_);
  return gemini::ClientRef(_client());
}

std::unique_ptr<gemini::LiveSession> ListenerMode::_translate_session(gemini::LiveCallbacks callbacks,
                                                                      std::optional<std::string> handle) {
  gemini::TranslateOptions o;
  // The listen slot never wants its target language echoed.
  o.echo_target_language = false;
  o.resume_handle = std::move(handle);
  o.model = cfg.gemini.model;
  o.context_tokens = cfg.gemini.context_tokens;
  // The language and options are read when the session is built, so a later `request_my_language`
  // reaches the next session, not this one.
  return std::make_unique<gemini::LiveTranslateSession>(_translate_clients(), my_language, std::move(callbacks),
                                                         std::move(o));
}

std::unique_ptr<gemini::LiveSession> ListenerMode::_dialog_session(gemini::LiveCallbacks callbacks,
                                                                   std::optional<std::string> handle) {
  // One copy of the model serves both the API version and the options. The version picks the
  // cached client, so it has to be known before `_client` is called.
  const std::string model = cfg.listener.dialog_model;
  const auto api_version = gemini::LiveDialogSession::api_version(model, cfg.listener.proactive_audio);
  auto client = _client(api_version);
  std::string prompt = _system_prompt();
  gemini::DialogOptions o;
  o.voice_name = cfg.listener.voice_name;
  o.turn_silence_ms = cfg.listener.turn_silence_ms;
  // Only "off" forbids interruption; differences between the other modes do not reach the
  // session's options.
  o.allow_interruption = interrupt_mode() != "off";
  o.proactive_audio = cfg.listener.proactive_audio;
  o.resume_handle = std::move(handle);
  o.model = model;
  o.context_tokens = cfg.listener.context_tokens;
  return std::make_unique<gemini::LiveDialogSession>(gemini::ClientRef(std::move(client)), std::move(prompt),
                                                      std::move(callbacks), std::move(o));
}

std::string ListenerMode::_system_prompt() const {
  // The base text comes first, then one extra by behavior: everything but "assistant" gets the
  // autonomous one. The override has to stay last, since its wording refers to the rule above it.
  std::string prompt(llm::COMPANION_SYSTEM);
  if (behavior == "assistant") {
    std::string extra(llm::ASSISTANT_EXTRA);
    const std::string names = internal::joined(cfg.listener.wake_words, " / ");
    // Replaces the first "{names}" only, 7 characters long; a text without it goes in unchanged.
    // Wake words "a" and "b" are inserted as "a / b".
    if (auto at = extra.find("{names}"); at != std::string::npos) extra.replace(at, 7, names);
    prompt += extra;
  } else {
    prompt += llm::AUTONOMOUS_EXTRA;
  }
  // Tested on the setting as written, before it is normalised: "match" is a keyword here, not a
  // language.
  if (cfg.listener.reply_language != "match") {
    const std::string forced = llm::display(llm::normalize(cfg.listener.reply_language));
    prompt += "\n\nOVERRIDE: ignore the language-matching rule above. Always reply in " + forced +
              ", whatever language you hear.";
  }
  return prompt;
}

// Needs no null check, because `set_events` leaves an emitter in `_events` even when it is given
// none.
void ListenerMode::_status(const std::string& status, const std::string& detail, std::optional<double> until) {
  _events->status(status, detail, until);
}

}  // namespace zorvik::modes
