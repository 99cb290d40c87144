#include "zorvik/control/server.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "zorvik/app/paths.h"
#include "zorvik/config/errors.h"
#include "zorvik/config/quote.h"
#include "zorvik/control/controller.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/control/server_listener.h"
#include "zorvik/control/server_state.h"
#include "zorvik/control/server_websocket_session.h"
#include "zorvik/net/url.h"

namespace zorvik::control {
namespace {

constexpr std::size_t TOKEN_BYTES = 24;

std::string fresh_token() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  unsigned char bytes[TOKEN_BYTES];
  randombytes_buf(bytes, sizeof bytes);
  char text[sodium_base64_ENCODED_LEN(TOKEN_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  sodium_memzero(bytes, sizeof bytes);
  return text;
}

// The token goes into the served page as an attribute value and into the
// page's WebSocket URL, so a given one must be printable ASCII that needs no
// escaping in either place.
void check_token(const std::string& token) {
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&') {
      throw config::InvalidValue("the control token must be printable ASCII without quotes, '<', '>' or '&'");
    }
  }
}

std::shared_ptr<ServerState> make_state(Controller& controller, std::string host, int port,
                                        ControlServerOptions options) {
  if (options.token.empty()) {
    options.token = fresh_token();
  } else {
    check_token(options.token);
  }
  if (options.ui_dir.empty()) options.ui_dir = app::ui_dir();
  return std::make_shared<ServerState>(controller, std::move(host), port, std::move(options));
}

}  // namespace

ControlServer::ControlServer(Controller& controller, std::string host, int port, ControlServerOptions options)
    : state_(make_state(controller, std::move(host), port, std::move(options))) {}

ControlServer::~ControlServer() = default;

loop::Task<void> ControlServer::start() {
  auto state = state_;
  if (state->_server) co_return;
  // The server listens only on one of the names its Host check accepts.
  if (!net::is_loopback_name(state->host)) {
    throw config::InvalidValue("overlay.host must be a loopback address (127.0.0.1, localhost or ::1), not " +
                               config::quoted(state->host));
  }
  // A cast would wrap an out-of-range number onto some other port.
  if (state->port < 0 || state->port > 65535) {
    throw config::InvalidValue("overlay.port must be a whole number from 0 to 65535, not " +
                               std::to_string(state->port));
  }
  state->_loop = loop::Loop::current();
  auto listener = std::make_unique<ServerListener>(state, state->host, state->port);
  // From here to the end nothing suspends: no request is handled before the
  // port, the registrations and the level pump are in place.
  state->_bound_port = listener->port();
  state->_server = std::move(listener);
  std::weak_ptr<ServerState> weak = state;
  state->_unsubscribe.push_back(state->controller.on_state([weak](const state::State& s) {
    if (auto st = weak.lock()) st->_on_state(s);
  }));
  state->_unsubscribe.push_back(state->controller.bus->subscribe([weak](const state::Event& e) {
    if (auto st = weak.lock()) st->_on_event(e);
  }));
  state->_level_task = loop::spawn("zorvik-levels", [](std::shared_ptr<ServerState> s) -> loop::Task<void> {
    co_await s->_level_pump();
  }(state));
  state->_server->start();
  co_return;
}

loop::Task<void> ControlServer::stop() {
  auto state = state_;
  auto unsubscribe = std::move(state->_unsubscribe);
  state->_unsubscribe.clear();
  for (auto& fn : unsubscribe) fn();
  if (state->_level_task) {
    state->_level_task->cancel();
    co_await internal::settle(*state->_level_task);
  }
  if (state->_server) {
    co_await state->_server->close();
    // Every page is told the server is going (1001) and gets a moment to
    // answer; then every connection goes, answered or not.
    auto pages = state->_clients;
    for (auto& page : pages) page->begin_close(1001);
    const double until = loop::monotonic() + CLOSE_GRACE_S;
    for (auto& page : pages) {
      const bool answered = co_await page->read_ended().wait_for(until - loop::monotonic());
      if (!answered) break;
    }
    auto connections = state->_connections;
    for (auto& [id, task] : connections) task.cancel();
    for (auto& [id, task] : connections) co_await internal::settle(task);
    state->_server.reset();
  }
}

std::string ControlServer::url() const {
  const std::string& host = state_->host;
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + shown + ":" + std::to_string(state_->port) + "/";
}

const std::string& ControlServer::token() const { return state_->token; }
int ControlServer::bound_port() const { return state_->_bound_port; }
loop::Event& ControlServer::panel_seen() { return state_->panel_seen; }
const Hotkeys& ControlServer::hotkeys() const { return state_->hotkeys; }
Controller& ControlServer::controller() const { return state_->controller; }

}  // namespace zorvik::control
