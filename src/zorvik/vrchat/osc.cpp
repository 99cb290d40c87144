#include "zorvik/vrchat/osc.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <lo/lo.h>

#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"
#include "zorvik/text/text.h"

namespace zorvik::vrchat {
namespace {

const LoggerPtr& osc_log() {
  static const LoggerPtr log = get_logger("zorvik.vrchat.osc");
  return log;
}

class SystemClock final : public OscClock {
 public:
  double now() override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
  void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
            double timeout_s) override {
    cv.wait_for(lock, std::chrono::duration<double>(timeout_s));
  }
  void sleep(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

std::shared_ptr<OscClock> system_osc_clock() {
  static const std::shared_ptr<OscClock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::string prepare_chatbox_text(std::string_view raw) {
  // OSC strings end at a NUL: one inside would cut the text on the wire.
  std::string valid = text::to_valid_utf8(raw);
  std::erase(valid, '\0');
  const std::string_view kept = text::strip(valid);
  if (text::length(kept) <= CHATBOX_LIMIT) return std::string(kept);
  // One place is left for the ellipsis; white space before it goes.
  std::string out(text::strip_right(text::cut(kept, CHATBOX_LIMIT - 1)));
  out += "\u2026";
  return out;
}

double clamp_axis(double value) {
  const double m = value < 1.0 ? value : 1.0;  // NaN compares false: 1.0
  return m > -1.0 ? m : -1.0;
}

// The liblo address. liblo opens its socket lazily on the first send and
// keeps per-address error state, so sends from the callers' threads and the
// sender thread take a short lock around the whole send.
struct VrchatOsc::Client {
  lo_address address = nullptr;
  std::mutex send_mutex;
  ~Client() {
    if (address) lo_address_free(address);
  }
};

VrchatOsc::VrchatOsc(std::string host, int port, OscOptions options)
    : enabled(options.enabled),
      _min_interval(options.min_interval),
      _notify(options.notify_sound),
      _clock(options.clock ? std::move(options.clock) : system_osc_clock()) {
  if (!enabled) return;
  // The resolver would take a larger number modulo 65536 and send to some
  // other port; the settings refuse such a port already.
  if (port < 1 || port > 65535) {
    throw std::runtime_error("OSC port must be from 1 to 65535, not " + std::to_string(port));
  }
  const std::string port_s = std::to_string(port);
  // Resolve now, so that a bad host fails the builder rather than every send.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port_s.c_str(), &hints, &res);
  if (rc != 0) {
    throw std::runtime_error("OSC host cannot be resolved: " + host + ": " + ::gai_strerror(rc));
  }
  ::freeaddrinfo(res);
  auto client = std::make_unique<Client>();
  client->address = lo_address_new(host.c_str(), port_s.c_str());
  if (!client->address) throw std::runtime_error("OSC client cannot be created for " + host);
  _client = std::move(client);
}

VrchatOsc::~VrchatOsc() {
  if (_entered && !_exited) {
    try {
      exit();
    } catch (...) {
    }
  }
  if (_worker.joinable()) _worker.join();
}

VrchatOsc& VrchatOsc::enter() {
  _entered = true;
  if (enabled && !_worker.joinable()) {
    _worker = start_named_thread("zorvik-osc", [this] { _pump(); });
  }
  return *this;
}

void VrchatOsc::exit() {
  if (_exited) return;
  _exited = true;
  // The sender thread stops first, dropping a waiting text: were the clear
  // queued to it, it could reach the game before typing-off, or be sent
  // when nothing is shown.
  {
    std::lock_guard lock(_mutex);
    _stop = true;
  }
  _cv.notify_all();
  // The sender thread only ever waits on _cv (woken above) or hands one
  // datagram to the socket, so this join is short.
  if (_worker.joinable()) _worker.join();
  set_typing(false);
  // Clear what the game shows directly, so a stopped slot never leaves its
  // last line on screen.
  if (enabled && _last_sent_text && !_last_sent_text->empty()) {
    _send_chatbox(std::string());
    _last_sent_text = std::string();
  }
}

void VrchatOsc::set_chatbox(std::string_view text) {
  if (!enabled) return;
  std::string prepared = prepare_chatbox_text(text);
  {
    std::lock_guard lock(_mutex);
    _pending = std::move(prepared);
  }
  _cv.notify_one();
}

void VrchatOsc::clear_chatbox() { set_chatbox(std::string_view()); }

void VrchatOsc::_pump() {
  for (;;) {
    std::string text;
    {
      std::unique_lock lock(_mutex);
      if (_stop) return;
      while (!_pending && !_stop) _clock->wait(_cv, lock, 0.25);
      if (_stop) return;  // a waiting text is dropped
      const double wait = _min_interval - (_clock->now() - _last_sent_at);
      if (wait > 0) {
        _clock->wait(_cv, lock, wait);
        continue;
      }
      text = std::move(*_pending);
      _pending.reset();
    }
    if (_last_sent_text && text == *_last_sent_text) continue;
    _send_chatbox(text);
    _last_sent_text = std::move(text);
    _last_sent_at = _clock->now();
  }
}

namespace {

void send_message(lo_address address, std::mutex& m, const char* path, lo_message msg) {
  int rc;
  std::string err;
  {
    std::lock_guard lock(m);
    rc = lo_send_message(address, path, msg);
    if (rc < 0) {
      const char* e = lo_address_errstr(address);
      err = e ? e : "send failed";
    }
  }
  lo_message_free(msg);
  if (rc < 0) osc_log()->debug("OSC gonderilemedi {}: {}", path, err);
}

}  // namespace

void VrchatOsc::_send_chatbox(const std::string& text) {
  if (!enabled || !_client) return;
  lo_message msg = lo_message_new();
  lo_message_add_string(msg, text.c_str());
  lo_message_add_true(msg);
  if (_notify) {
    lo_message_add_true(msg);
  } else {
    lo_message_add_false(msg);
  }
  send_message(_client->address, _client->send_mutex, "/chatbox/input", msg);
}

void VrchatOsc::_send_bool(const char* address, bool value) {
  if (!enabled || !_client) return;
  lo_message msg = lo_message_new();
  if (value) {
    lo_message_add_true(msg);
  } else {
    lo_message_add_false(msg);
  }
  send_message(_client->address, _client->send_mutex, address, msg);
}

void VrchatOsc::_send_int(const std::string& address, int value) {
  if (!enabled || !_client) return;
  lo_message msg = lo_message_new();
  lo_message_add_int32(msg, value);
  send_message(_client->address, _client->send_mutex, address.c_str(), msg);
}

void VrchatOsc::_send_float(const std::string& address, float value) {
  if (!enabled || !_client) return;
  lo_message msg = lo_message_new();
  lo_message_add_float(msg, value);
  send_message(_client->address, _client->send_mutex, address.c_str(), msg);
}

void VrchatOsc::set_typing(bool typing) { _send_bool("/chatbox/typing", typing); }

void VrchatOsc::set_voice(bool on) { _send_int("/input/Voice", on ? 1 : 0); }

void VrchatOsc::move(double forward, double strafe) {
  _send_float("/input/Vertical", static_cast<float>(clamp_axis(forward)));
  _send_float("/input/Horizontal", static_cast<float>(clamp_axis(strafe)));
}

void VrchatOsc::look(double horizontal) {
  _send_float("/input/LookHorizontal", static_cast<float>(clamp_axis(horizontal)));
}

void VrchatOsc::jump() {
  _send_int("/input/Jump", 1);
  _clock->sleep(0.05);
  _send_int("/input/Jump", 0);
}

void VrchatOsc::stop_moving() {
  move(0.0, 0.0);
  look(0.0);
}

void VrchatOsc::avatar_parameter(std::string_view name, bool value) {
  _send_bool(("/avatar/parameters/" + std::string(name)).c_str(), value);
}

void VrchatOsc::avatar_parameter(std::string_view name, int value) {
  _send_int("/avatar/parameters/" + std::string(name), value);
}

void VrchatOsc::avatar_parameter(std::string_view name, double value) {
  _send_float("/avatar/parameters/" + std::string(name), static_cast<float>(value));
}

}  // namespace zorvik::vrchat
