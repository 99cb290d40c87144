/*
 * Builds the control server's hub and puts a thin public class in front of it. Construction
 * settles the options first, drawing or checking the token and filling in the page folder, so the
 * hub starts out with a usable token. After that ControlServer holds only a shared pointer, and
 * its methods forward to the hub. Starting and stopping are coroutines that hold their own
 * reference to the hub while they run.
 */
#include "zorvik/control/server.h"

#include <sodium.h>

#include <stdexcept>

#include "zorvik/app/paths.h"
#include "zorvik/config/config.h"
#include "zorvik/control/server_hub.h"

namespace zorvik::control {
namespace {

constexpr std::size_t TOKEN_BYTES = 24;

std::string fresh_token() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  unsigned char bytes[TOKEN_BYTES];
  randombytes_buf(bytes, sizeof bytes);
  // 24 bytes are 192 bits, which make 32 characters of 6 bits without padding. The length macro
  // also counts the closing NUL, so the array can be returned as a C string.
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
    // Plain char may be signed, so the cast keeps bytes from 0x80 up above the 0x7E limit instead
    // of letting them turn negative.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || c == '"' || c == '\'' || c == '<' || c == '>' || c == '&') {
      throw config::InvalidValue("the control token must be printable ASCII without quotes, '<', '>' or '&'");
    }
  }
}

std::shared_ptr<ServerHub> make_hub(Controller& controller, std::string host, int port, ControlServerOptions options) {
  if (options.token.empty()) {
    options.token = fresh_token();
  } else {
    check_token(options.token);
  }
  if (options.ui_dir.empty()) options.ui_dir = app::ui_dir();
  return std::make_shared<ServerHub>(controller, std::move(host), port, std::move(options));
}

}  // namespace

ControlServer::ControlServer(Controller& controller, std::string host, int port, ControlServerOptions options)
    : _hub(make_hub(controller, std::move(host), port, std::move(options))) {}

ControlServer::~ControlServer() = default;

loop::Task<void> ControlServer::start() {
  // The local copy keeps the hub alive while this coroutine is suspended, even if the
  // ControlServer is destroyed meanwhile.
  auto hub = _hub;
  // The check command reports the same refusals.
  config::check_overlay_address(hub->host(), hub->port());
  co_await hub->start();
}

loop::Task<void> ControlServer::stop() {
  auto hub = _hub;
  co_await hub->stop();
}

std::string ControlServer::url() const {
  const std::string& host = _hub->host();
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // This is the configured port, so a server set up with port 0 shows 0 here; bound_port gives the
  // one in use.
  return "http://" + shown + ":" + std::to_string(_hub->port()) + "/";
}

const std::string& ControlServer::token() const { return _hub->token(); }
int ControlServer::bound_port() const { return _hub->bound_port(); }
loop::Event& ControlServer::panel_seen() { return _hub->panel_seen(); }
const Hotkeys& ControlServer::hotkeys() const { return _hub->hotkeys(); }
Controller& ControlServer::controller() const { return _hub->controller(); }

}  // namespace zorvik::control
