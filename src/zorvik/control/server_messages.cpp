#include "zorvik/control/server_messages.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "zorvik/config/errors.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/controller_values.h"
#include "zorvik/control/server_hub.h"
#include "zorvik/control/server_protocol.h"
#include "zorvik/control/server_websocket_session.h"
#include "zorvik/llm/lang.h"
#include "zorvik/text/text.h"

namespace zorvik::control {
namespace {

using ojson = nlohmann::ordered_json;

bool is_dev_request(std::string_view kind) {
  for (auto k : DEV_REQUESTS) {
    if (k == kind) return true;
  }
  return false;
}

std::string shown_message(const nlohmann::json& msg) {
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Hands one message to the controller and reports a failure to that page.
loop::Task<void> run_command(std::shared_ptr<ServerHub> hub, std::shared_ptr<WebSocketSession> page,
                             ojson msg) {
  std::exception_ptr failure;
  try {
    co_await hub->controller().handle(msg);
  } catch (const loop::Cancelled&) {
    throw;
  } catch (const config::InvalidValue&) {
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
    // The API keys of a `set` stay out of the log.
    nlohmann::json shown = msg;
    if (shown.is_object()) shown.erase("keys");
    log_current_exception(*server_log(), LogLevel::ERROR, "komut islenemedi: " + shown_message(shown));
  }
  if (!failure) co_return;
  auto text = std::make_shared<const std::string>(_encode("log", _error_payload(failure)));
  co_await ServerHub::send_to(hub, page, text);
}

// Answers a voice request; a failure is answered as an empty list with the
// error.
loop::Task<void> run_voice_request(std::shared_ptr<ServerHub> hub, std::shared_ptr<WebSocketSession> page,
                                   std::string kind, nlohmann::json msg) {
  Controller& controller = hub->controller();
  const std::string reply_type = kind == "voice_search" ? "voice_search" : "voices";
  auto member = [&](const char* key, nlohmann::json absent) {
    auto it = msg.find(key);
    return it == msg.end() ? absent : *it;
  };
  ojson payload;
  try {
    if (kind == "voices") {
      payload = co_await controller.list_voices();
    } else if (kind == "voice_search") {
      payload = co_await controller.search_voices(member("q", ""));
    } else {
      payload = co_await controller.add_voice(member("owner_id", nullptr), member("voice_id", nullptr),
                                              member("name", nullptr));
    }
  } catch (const loop::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    log_current_exception(*server_log(), LogLevel::ERROR, "ses istegi islenemedi: " + shown_message(msg));
    payload = ojson::object();
    payload["voices"] = ojson::array();
    payload["error"] = kind_name(e) + ": " + e.what();
  }
  auto text = std::make_shared<const std::string>(_encode(reply_type, payload));
  co_await ServerHub::send_to(hub, page, text);
}

// The `set` keys whose operation stores one value and nothing else depends
// on the value it replaces: the languages, the volumes, the switches of the
// monitor, the hearing and the emotions, and the panel's own options. The
// device choices (checked against each other), the speech services (they
// restart slots), the keys and the one-shot requests are never merged.
constexpr std::string_view VALUE_KEYS[] = {
    "target",     "my_language", "source",      "emotes",      "emote_intensity", "room_volume", "monitor",
    "monitor_volume", "hear_audio", "hear_volume", "ui_language", "ui_theme",        "ui_favorites"};

bool is_value_key(std::string_view key) {
  for (auto k : VALUE_KEYS) {
    if (k == key) return true;
  }
  return false;
}

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_unit(const nlohmann::json& value) {
  try {
    (void)internal::unit_value(value, "");
    return true;
  } catch (const config::InvalidValue&) {
    return false;
  }
}

// Whether the setter of a value key takes `value`, by the rule it refuses
// values with. Only a value it takes may be merged: a refused one must
// still be refused, and must not stand in for a value before it that
// would have been applied.
bool taken(std::string_view key, const nlohmann::json& value) {
  if (key == "target" || key == "my_language") return llm::try_normalize(text_form(value)).has_value();
  if (key == "source") return !truthy(value) || llm::try_normalize(text_form(value)).has_value();
  if (key == "emote_intensity" || key == "room_volume" || key == "monitor_volume" || key == "hear_volume") {
    return is_unit(value);
  }
  if (key == "ui_language" || key == "ui_theme") {
    const std::string text = text::trim_lower(truthy(value) ? text_form(value) : std::string());
    return key == "ui_language" ? one_of(UI_LANGUAGES, text) : one_of(UI_THEMES, text);
  }
  if (key == "ui_favorites") return value.is_array();
  // The switches take any value as true or false.
  return true;
}

bool share_a_key(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& k : a) {
    if (std::binary_search(b.begin(), b.end(), k)) return true;
  }
  return false;
}

}  // namespace

std::optional<WaitingMessage> classify_message(std::string_view bytes, bool binary, bool consumer) {
  auto msg = decode_frame(bytes, binary);
  if (!msg || !msg->is_object()) return std::nullopt;
  WaitingMessage out;
  out.msg = std::move(*msg);
  auto type_it = out.msg.find("type");
  out.is_set = type_it != out.msg.end() && type_it->is_string() && type_it->get_ref<const std::string&>() == "set";
  if (!out.is_set) return out;
  bool values = true;
  for (const auto& item : out.msg.items()) {
    if (item.key() == "type") continue;
    out.keys.push_back(item.key());
    // The consumer edition refuses the whole set for a key it lacks.
    if (!is_value_key(item.key()) || (consumer && !one_of(CONSUMER_SET_KEYS, item.key())) ||
        !taken(item.key(), item.value())) {
      values = false;
    }
  }
  std::sort(out.keys.begin(), out.keys.end());
  out.values_only = values && !out.keys.empty();
  return out;
}

bool supersede_waiting(std::deque<WaitingMessage>& inbox, WaitingMessage& later) {
  if (!later.values_only) return false;
  for (auto it = inbox.rbegin(); it != inbox.rend(); ++it) {
    if (!it->is_set) return false;
    if (it->values_only && it->keys == later.keys) {
      it->msg = std::move(later.msg);
      return true;
    }
    if (share_a_key(it->keys, later.keys)) return false;
  }
  return false;
}

loop::Task<bool> handle_message(std::shared_ptr<ServerHub> hub, std::shared_ptr<WebSocketSession> page,
                                ojson msg) {
  Controller& controller = hub->controller();
  auto type_it = msg.find("type");
  const std::string kind = (type_it != msg.end() && type_it->is_string()) ? type_it->get<std::string>() : "";
  if (kind == "devices") {
    nlohmann::ordered_json devices = co_await device_catalog_off_loop();
    auto text = std::make_shared<const std::string>(_encode("devices", devices));
    const bool sent = co_await page->send(text);
    co_return sent;
  }
  if (is_dev_request(kind)) {
    if (controller.cfg.consumer()) {
      auto payload = _error_payload(config::InvalidValue(kind + ": not available in this edition"), "not_available");
      auto text = std::make_shared<const std::string>(_encode("log", payload));
      const bool sent = co_await page->send(text);
      co_return sent;
    }
    hub->spawn("zorvik-control-voice", run_voice_request(hub, page, kind, std::move(msg)));
  } else if (kind == "account") {
    hub->spawn("zorvik-control-account", run_command(hub, page, std::move(msg)));
  } else {
    auto command = run_command(hub, page, std::move(msg));
    co_await std::move(command);
  }
  co_return true;
}

}  // namespace zorvik::control
