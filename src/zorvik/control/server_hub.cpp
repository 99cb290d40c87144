#include "zorvik/control/server_hub.h"

#include <algorithm>
#include <stdexcept>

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
  if (it->is_string()) {
    if (auto v = text::decimal_number(it->get_ref<const std::string&>())) return *v;
  }
  throw std::invalid_argument("level value is not a number: " + it->dump());
}

// Holds a background task until it ends and then forgets it; nobody reads
// its outcome, so a failure of its own stays with it.
loop::Task<void> held(std::shared_ptr<ServerHub> hub, std::map<std::uint64_t, loop::AnyTask> ServerHub::*set,
                      std::uint64_t id, loop::Task<void> job) {
  try {
    co_await std::move(job);
  } catch (...) {
  }
  ((*hub).*set).erase(id);
}

}  // namespace

LoggerPtr server_log() {
  static LoggerPtr logger = get_logger("zorvik.control.server");
  return logger;
}

ServerHub::ServerHub(Controller& c, std::string h, int p, ControlServerOptions options)
    : _controller(c),
      _host(std::move(h)),
      _port(p),
      _token(std::move(options.token)),
      _bound_port(p),
      _hotkeys(std::move(options.hotkeys)),
      _ui_dir(std::move(options.ui_dir)),
      _levels(ojson::object()) {
  _levels["speak"] = 0.0;
  _levels["listen"] = 0.0;
}

ServerHub::~ServerHub() = default;

loop::Task<void> ServerHub::start() {
  auto self = shared_from_this();
  if (_server) co_return;
  _loop = loop::Loop::current();
  auto listener = std::make_unique<ServerListener>(self, _host, _port);
  // From here to the end nothing suspends: no request is handled before the
  // port, the registrations and the level pump are in place.
  _bound_port = listener->port();
  _server = std::move(listener);
  std::weak_ptr<ServerHub> weak = self;
  _unsubscribe.push_back(_controller.on_state([weak](const state::State& s) {
    if (auto hub = weak.lock()) hub->_on_state(s);
  }));
  _unsubscribe.push_back(_controller.bus->subscribe([weak](const state::Event& e) {
    if (auto hub = weak.lock()) hub->_on_event(e);
  }));
  _level_task = loop::spawn("zorvik-levels", [](std::shared_ptr<ServerHub> hub) -> loop::Task<void> {
    co_await hub->_level_pump();
  }(self));
  _server->start();
}

loop::Task<void> ServerHub::stop() {
  auto self = shared_from_this();
  auto unsubscribe = std::move(_unsubscribe);
  _unsubscribe.clear();
  for (auto& fn : unsubscribe) fn();
  if (_level_task) {
    _level_task->cancel();
    co_await internal::settle(*_level_task);
  }
  if (!_server) co_return;
  co_await _server->close();
  // Every page is told the server is going (1001) and gets a moment to
  // answer; then every connection goes, answered or not.
  auto pages = _clients;
  for (auto& page : pages) page->begin_close(1001);
  const double until = loop::monotonic() + CLOSE_GRACE_S;
  for (auto& page : pages) {
    const bool answered = co_await page->read_ended().wait_for(until - loop::monotonic());
    if (!answered) break;
  }
  auto connections = _connections;
  for (auto& [id, task] : connections) task.cancel();
  for (auto& [id, task] : connections) co_await internal::settle(task);
  _server.reset();
}

void ServerHub::join(const std::shared_ptr<WebSocketSession>& page) { _clients.push_back(page); }

void ServerHub::leave(const WebSocketSession* page) {
  auto it = std::find_if(_clients.begin(), _clients.end(), [page](const auto& c) { return c.get() == page; });
  if (it != _clients.end()) _clients.erase(it);
}

void ServerHub::broadcast(std::string_view type, const ojson& payload) {
  if (_clients.empty()) return;
  auto text = std::make_shared<const std::string>(_encode(type, payload));
  ++_encoded;
  // A snapshot: pages that join or leave meanwhile do not change this message.
  auto snapshot = _clients;
  auto self = shared_from_this();
  // The state and the level table are sent whole: a page that is behind
  // needs only the newest of each.
  const std::string_view whole = type == "state" ? "state" : type == "level" ? "level" : "";
  // Each page's copy is queued now, in the order of the broadcasts; a task
  // per page waits for its write.
  for (auto& page : snapshot) spawn("zorvik-control-send", _sent(self, page, page->send(text, whole)));
}

loop::Task<void> ServerHub::send_to(std::shared_ptr<ServerHub> hub, std::shared_ptr<WebSocketSession> page,
                                    std::shared_ptr<const std::string> text, std::string_view whole) {
  auto sending = page->send(std::move(text), whole);
  co_await _sent(std::move(hub), std::move(page), std::move(sending));
}

loop::Task<void> ServerHub::_sent(std::shared_ptr<ServerHub> hub, std::shared_ptr<WebSocketSession> page,
                                  loop::Task<bool> sending) {
  const bool sent = co_await std::move(sending);
  if (!sent) hub->leave(page.get());
}

void ServerHub::spawn(std::string name, loop::Task<void> job) { _hold(&ServerHub::_sends, std::move(name), std::move(job)); }

void ServerHub::spawn_connection(loop::Task<void> job) {
  _hold(&ServerHub::_connections, "zorvik-control-conn", std::move(job));
}

void ServerHub::_hold(TaskSet ServerHub::*set, std::string name, loop::Task<void> job) {
  const auto id = ++_next_task;
  auto task = _loop->spawn(std::move(name), held(shared_from_this(), set, id, std::move(job)));
  if (!task.done()) (this->*set).emplace(id, task);
}

void ServerHub::_on_state(const state::State& state) {
  if (_clients.empty()) return;
  broadcast("state", state.to_dict());
}

void ServerHub::_on_event(const state::Event& event) {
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
    _levels[slot] = level;
    _levels_dirty = true;
    return;
  }
  if (kind == "turn" || kind == "log" || kind == "partial") {
    if (_clients.empty()) return;
    // `run` only tells the controller one slot task from the one before
    // it; the page gets the event as the slot wrote it.
    ojson payload = ojson::object();
    for (auto it = event.begin(); it != event.end(); ++it) {
      if (it.key() != "type" && it.key() != "run") payload[it.key()] = it.value();
    }
    broadcast(kind, payload);
  }
}

loop::Task<void> ServerHub::_level_pump() {
  for (;;) {
    co_await loop::sleep(1.0 / LEVEL_HZ);
    if (!_levels_dirty || _clients.empty()) continue;
    _levels_dirty = false;
    ojson copy = _levels;
    broadcast("level", copy);
  }
}

}  // namespace zorvik::control
