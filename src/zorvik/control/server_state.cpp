/*
 * Fans state changes and events out to the connected pages and runs the work done for single
 * pages. `_on_state` and `_on_event` hand payloads to `broadcast`, which encodes once and spawns a
 * `_send` for each page; a failed write removes that page. Level events are only stored, and
 * `_level_pump` sends the latest values at its own pace. `_command` and `_voice_request` wait for
 * the controller and answer their own page through `_send`. `_loop` must be set before anything is
 * spawned.
 */
#include "zorvik/control/server_state.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "zorvik/config/errors.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/control/server_listener.h"
#include "zorvik/control/server_protocol.h"
#include "zorvik/control/server_websocket_session.h"
#include "zorvik/text/text.h"
#include "zorvik/text/values.h"

namespace zorvik::control {
namespace {

using ojson = nlohmann::ordered_json;

// A level event's value as a number: absent 0.0, a number as it is, a
// numeric text read as one; anything else is an error of the event.
double level_value(const state::Event& event) {
  auto it = event.find("value");
  if (it == event.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  // Text that does not read as a number falls through to the throw below.
  if (it->is_string()) {
    if (auto v = text::decimal_number(it->get_ref<const std::string&>())) return *v;
  }
  throw std::invalid_argument("level value is not a number: " + it->dump());
}

}  // namespace

LoggerPtr server_log() {
  static LoggerPtr logger = get_logger("zorvik.control.server");
  return logger;
}

ServerState::ServerState(Controller& c, std::string h, int p, ControlServerOptions options)
    : controller(c),
      host(std::move(h)),
      port(p),
      token(std::move(options.token)),
      _bound_port(p),
      hotkeys(std::move(options.hotkeys)),
      ui_dir(std::move(options.ui_dir)),
      _levels(ojson::object()) {
  // With both slots present from the start, the first level message names `speak` and `listen`
  // even when only one has had an event.
  _levels["speak"] = 0.0;
  _levels["listen"] = 0.0;
}

// Defined here, where `ServerListener` is a complete type; the header only declares it, and the
// `unique_ptr` to it could not be destroyed there.
ServerState::~ServerState() = default;

void ServerState::broadcast(std::string_view type, const ojson& payload) {
  if (_clients.empty()) return;
  auto text = std::make_shared<const std::string>(_encode(type, payload));
  ++_encoded;
  // A snapshot: pages that join or leave meanwhile do not change this message.
  auto snapshot = _clients;
  auto self = shared_from_this();
  for (auto& ws : snapshot) _spawn("zorvik-control-send", _send(self, ws, text));
}

void ServerState::_on_state(const state::State& state) {
  // `broadcast` makes the same check, but only after `to_dict` would have built the whole state
  // for nobody.
  if (_clients.empty()) return;
  broadcast("state", state.to_dict());
}

void ServerState::_on_event(const state::Event& event) {
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return;
  const std::string& kind = type_it->get_ref<const std::string&>();
  if (kind == "level") {
    auto slot_it = event.find("slot");
    const std::string slot = slot_it == event.end() ? "speak" : text_form(nlohmann::json(*slot_it));
    const double value = level_value(event);
    // 1.0 first, so a value that does not compare (NaN) ends as 1.0.
    const double upper = value < 1.0 ? value : 1.0;
    const double level = upper > 0.0 ? upper : 0.0;
    // An event of 1.7 is stored as 1.0 and one of -0.2 as 0.0. Several events between two ticks
    // overwrite each other, so they cost the pages one message with the last value of each slot.
    _levels[slot] = level;
    _levels_dirty = true;
    return;
  }
  if (kind == "turn" || kind == "log" || kind == "partial") {
    if (_clients.empty()) return;
    ojson payload = ojson::object();
    for (auto it = event.begin(); it != event.end(); ++it) {
      if (it.key() != "type") payload[it.key()] = it.value();
    }
    broadcast(kind, payload);
  }
}

loop::Task<void> ServerState::_level_pump() {
  for (;;) {
    co_await loop::sleep(1.0 / LEVEL_HZ);
    // Without pages the flag stays set, so a page that joins later gets the stored levels at the
    // next tick.
    if (!_levels_dirty || _clients.empty()) continue;
    _levels_dirty = false;
    ojson copy = _levels;
    broadcast("level", copy);
  }
}

namespace {

// Holds a background task until it ends and then forgets it; nobody reads
// its outcome, so a failure of its own stays with it.
loop::Task<void> held(std::shared_ptr<ServerState> state, std::map<std::uint64_t, loop::AnyTask> ServerState::*set,
                      std::uint64_t id, loop::Task<void> job) {
  // The erase after this block runs whether the job returned or threw. The map comes as a member
  // pointer, so `_sends` and `_connections` share this one helper.
  try {
    co_await std::move(job);
  } catch (...) {
  }
  ((*state).*set).erase(id);
}

}  // namespace

void ServerState::_spawn(std::string name, loop::Task<void> job) {
  const auto id = ++_next_task;
  auto task = _loop->spawn(std::move(name), held(shared_from_this(), &ServerState::_sends, id, std::move(job)));
  // A job that has already ended has also run its erase in `held`; storing it now would leave an
  // entry that nothing removes.
  if (!task.done()) _sends.emplace(id, task);
}

void ServerState::spawn_connection(loop::Task<void> job) {
  const auto id = ++_next_task;
  auto task = _loop->spawn("zorvik-control-conn", held(shared_from_this(), &ServerState::_connections, id, std::move(job)));
  if (!task.done()) _connections.emplace(id, task);
}

// Takes both pointers by value, so the state and the session live until the write has ended, even
// if the page has left `_clients` meanwhile.
loop::Task<void> ServerState::_send(std::shared_ptr<ServerState> self, std::shared_ptr<WebSocketSession> ws,
                                    std::shared_ptr<const std::string> data) {
  const bool sent = co_await ws->send(std::move(data));
  if (!sent) self->remove_client(ws.get());
}

loop::Task<void> ServerState::_command(std::shared_ptr<ServerState> self, std::shared_ptr<WebSocketSession> ws,
                                       nlohmann::json msg) {
  // Kept for after the handlers, because C++ does not allow `co_await` inside a catch block and
  // the answer to the page has to be awaited.
  std::exception_ptr failure;
  try {
    co_await self->controller.handle(msg);
  } catch (const loop::Cancelled&) {
    // A cancelled command is no failure to report; without this handler the last one would log it
    // and answer the page.
    throw;
  } catch (const config::InvalidValue&) {
    // A refused value is told to the page but not logged, unlike the failures below.
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
    // The API keys of a `set` stay out of the log.
    nlohmann::json shown = msg;
    if (shown.is_object()) shown.erase("keys");
    log_current_exception(*server_log(), LogLevel::ERROR, "komut islenemedi: " + shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (!failure) co_return;
  auto text = std::make_shared<const std::string>(_encode("log", _error_payload(failure)));
  co_await _send(self, ws, text);
}

loop::Task<void> ServerState::_voice_request(std::shared_ptr<ServerState> self, std::shared_ptr<WebSocketSession> ws,
                                             std::string kind, nlohmann::json msg) {
  Controller& controller = self->controller;
  // Every kind but `voice_search` is answered as `voices`, so adding a voice gives the page the
  // same message type as listing them.
  const std::string reply_type = kind == "voice_search" ? "voice_search" : "voices";
  auto member = [&](const char* key, nlohmann::json absent) {
    // A missing member becomes the given default: an empty query for the search, null for the
    // fields of a voice to add.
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
    log_current_exception(*server_log(), LogLevel::ERROR, "ses istegi islenemedi: " + msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // A failure is sent under the same reply type, with an empty `voices` list beside `error`, so
    // the page finds the list member in this case too.
    payload = ojson::object();
    payload["voices"] = ojson::array();
    payload["error"] = kind_name(e) + ": " + e.what();
  }
  auto text = std::make_shared<const std::string>(_encode(reply_type, payload));
  co_await _send(self, ws, text);
}

void ServerState::add_client(const std::shared_ptr<WebSocketSession>& ws) { _clients.push_back(ws); }

// Does nothing for a page no longer listed, which matters because several sends to one page can
// fail and each of them calls this. The pointer is only compared.
void ServerState::remove_client(const WebSocketSession* ws) {
  auto it = std::find_if(_clients.begin(), _clients.end(), [ws](const auto& c) { return c.get() == ws; });
  if (it != _clients.end()) _clients.erase(it);
}

}  // namespace zorvik::control
