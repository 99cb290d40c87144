#include "zorvik/audio/router.h"

#include <cxxabi.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <typeinfo>

#include <fmt/format.h>

#include "zorvik/audio/loopback_bridge.h"
#include "zorvik/audio/passthrough.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"
#include "zorvik/text/text.h"

namespace zorvik::audio {

namespace {

constexpr const char* ROUTER_LOGGER = "zorvik.audio.router";
constexpr const char* DIED_DETAIL = "ses aygiti koptu · yeniden aciliyor";

LoggerPtr logger() { return get_logger(ROUTER_LOGGER); }

std::string type_name(const std::exception& err) {
  const char* mangled = typeid(err).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

// The length in bytes of a line break starting at `s[i]`, 0 when none does:
// LF, CR (CR LF counts as one), VT, FF, FS, GS, RS, NEL, LS and PS.
std::size_t line_break_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto d = static_cast<unsigned char>(s[i + 2]);
    if (d == 0xa8 || d == 0xa9) return 3;
  }
  return 0;
}

// The device a spec stands for now, by its name: a fallback (to the default
// device of the direction) included when `soft`. The spec itself when it
// resolves to nothing.
DeviceSpec effective_device(const DeviceSpec& spec, std::string_view kind, bool soft) {
  std::optional<int> index;
  try {
    index = soft ? resolve_soft(spec, kind).index : resolve(spec, kind);
  } catch (const DeviceError&) {
    return spec;
  }
  if (!index) return spec;
  if (auto info = platform::audio_host()->device(*index)) return DeviceSpec(info->name);
  return spec;
}

bool any_same_cable(std::initializer_list<DeviceSpec> left, std::initializer_list<DeviceSpec> right) {
  for (const auto& a : left) {
    for (const auto& b : right) {
      if (same_cable(a, b)) return true;
    }
  }
  return false;
}

// The whole reason of a refused choice: a text of ours, on one line.
std::string refusal_text(const RouteError& err) {
  const std::string message = text::to_valid_utf8(err.what());
  const std::string_view whole = text::strip(message);
  return whole.empty() ? _short(err) : std::string(whole);
}

}  // namespace

std::string _short(const std::exception& err) {
  const std::string message = text::to_valid_utf8(err.what());
  std::string_view stripped = text::strip(message);
  std::string line;
  if (!stripped.empty()) {
    std::size_t end = 0;
    while (end < stripped.size() && line_break_at(stripped, end) == 0) ++end;
    line = std::string(stripped.substr(0, end));
  } else {
    line = type_name(err);
  }
  return std::string(text::cut(line, 80));
}

RouteTiming real_route_timing() {
  RouteTiming t;
  t.now = [] {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  t.wait = [](const platform::Event& stop, double seconds) { return stop.wait_for(seconds); };
  return t;
}

// ---------------------------------------------------------------------------
// Route

Route::Route(std::string name, std::string route_label, StatusFn on_status)
    : thread_name(std::move(name)), label(std::move(route_label)),
      _on_status(on_status ? std::move(on_status) : StatusFn([](const std::string&, const std::string&, const std::string&) {})),
      _timing(real_route_timing()) {}

Route::~Route() {
  std::lock_guard lock(_thread_mutex);
  // Only reached without a stop when the owner dropped a running route, or
  // on the supervision thread itself as it lets go of the last reference.
  if (_thread && _thread->thread.joinable()) _thread->thread.detach();
}

void Route::start() {
  {
    std::lock_guard lock(_thread_mutex);
    if (_thread) return;
  }
  if (!enabled()) {
    _set("off", _off_detail(), true);
    return;
  }
  {
    std::lock_guard lock(_state_mutex);
    _stopping = false;
  }
  _stop.clear();
  auto ended = std::make_shared<platform::Event>();
  auto self = shared_from_this();
  std::thread t = start_named_thread(thread_name, [self, ended] {
    self->_run();
    ended->set();
  });
  std::lock_guard lock(_thread_mutex);
  _thread = Worker{std::move(t), std::move(ended)};
}

void Route::stop() {
  {
    std::lock_guard lock(_state_mutex);
    _stopping = true;
  }
  _stop.set();
  std::optional<Worker> worker;
  {
    std::lock_guard lock(_thread_mutex);
    worker = std::move(_thread);
    _thread.reset();
  }
  if (worker && worker->thread.joinable()) {
    if (worker->ended->wait_for(ROUTE_JOIN_WAIT_S)) {
      worker->thread.join();
    } else {
      // Still inside an opening: it closes what it opened at its first check
      // and ends; it holds its own reference to the route.
      worker->thread.detach();
    }
  }
  _close();
  _set("off", "", true);
}

bool Route::running() const {
  std::lock_guard lock(_thread_mutex);
  return _thread && !_thread->ended->is_set();
}

void Route::set_gain(double gain) {
  std::lock_guard lock(_lock);
  if (_passthrough) _passthrough->set_gain(std::max(0.0, gain));
}

std::optional<Stats> Route::audio_stats() const {
  std::shared_ptr<RouteAudio> audio;
  {
    std::lock_guard lock(_lock);
    audio = _passthrough;
  }
  if (!audio) return std::nullopt;
  return audio->stats();
}

std::string Route::status() const {
  std::lock_guard lock(_state_mutex);
  return _status;
}

std::string Route::detail() const {
  std::lock_guard lock(_state_mutex);
  return _detail;
}

std::string Route::code() const {
  std::lock_guard lock(_state_mutex);
  return _code;
}

void Route::_set(const std::string& status, const std::string& detail, bool from_caller, const std::string& code) {
  std::lock_guard report(_report_mutex);
  {
    std::lock_guard lock(_state_mutex);
    if (_stopping && !from_caller) return;
    if (status == _status && detail == _detail) return;
    _status = status;
    _detail = detail;
    _code = code;
  }
  try {
    _on_status(status, detail, code);
  } catch (const std::exception&) {
    log_current_exception(*logger(), LogLevel::ERROR, label + " durum geri cagrisi patladi");
  } catch (...) {
    logger()->error("{} durum geri cagrisi patladi", label);
  }
}

void Route::_run() {
  int failures = 0;
  while (!_stop.is_set()) {
    bool failed = false;
    try {
      _attempt();
    } catch (const std::exception& e) {
      failures = _backoff(e, failures);
      failed = true;
    } catch (...) {
      failures = _backoff(std::runtime_error("unknown error"), failures);
      failed = true;
    }
    if (!failed) {
      failures = 0;
      _last_error.clear();
    }
  }
}

void Route::_cycle(const std::function<void()>& open_it) {
  try {
    open_it();
    _set("live", description());
    for (;;) {
      if (_timing.wait(_stop, CHECK_EVERY_S)) break;
      std::shared_ptr<RouteAudio> audio;
      bool alive = false;
      {
        std::lock_guard lock(_lock);
        audio = _passthrough;
        alive = audio && audio->active();
      }
      _report_glitches(audio.get());
      if (!alive) {
        _restarts.fetch_add(1);
        logger()->warn("{} durdu; yeniden aciliyor", label);
        _set("error", DIED_DETAIL);
        break;
      }
    }
  } catch (...) {
    try {
      _close();
    } catch (const std::exception& e) {
      logger()->debug("{}: closing after a failure failed too: {}", label, e.what());
    }
    throw;
  }
  _close();
}

int Route::_backoff(const std::exception& err, int failures) {
  const double delay =
      failures >= 4 ? RETRY_MAX_S : std::min(RETRY_BASE_S * std::pow(2.0, failures), RETRY_MAX_S);
  // A refused choice shows all of its reason: it is ours, written for the
  // user, and its end says what to pick instead. Its code is for programs
  // and for whoever reads the log, not for the sentence. Any other error
  // shows its short form.
  const auto* refused = dynamic_cast<const RouteError*>(&err);
  const std::string brief = refused ? refusal_text(*refused) : _short(err);
  if (brief != _last_error) {
    _last_error = brief;
    if (refused) {
      logger()->warn("{} acilamadi: {}: {}", label, refused->code(), err.what());
    } else {
      logger()->warn("{} acilamadi: {}", label, err.what());
    }
  } else {
    logger()->debug("{} hala acilamiyor: {}", label, err.what());
  }
  // A refusal comes back on every retry until the devices change, so its
  // report promises no retry: its end says what to pick instead. Any other
  // error may pass by itself and says when the next try comes.
  const std::string detail = refused ? brief : brief + " · " + fmt::format("{:.0f}", delay) + " sn sonra tekrar";
  _set("error", detail, false, refused ? refused->code() : std::string());
  _timing.wait(_stop, delay);
  return failures + 1;
}

void Route::_report_glitches(const RouteAudio* audio) {
  if (!audio) return;
  Stats stats;
  try {
    stats = audio->stats();
  } catch (...) {
    return;
  }
  const double underruns = find_stat(stats, "underruns").value_or(0.0);
  const double overflows = find_stat(stats, "overflows").value_or(0.0);
  const double xruns = find_stat(stats, "xruns").value_or(0.0);
  const double total = underruns + overflows + xruns;
  if (total <= _glitch_seen) return;
  const double now = _timing.now();
  if (now - _glitch_at < GLITCH_REPORT_S) return;
  logger()->warn("{}: {} kopma, {} surucu xrun, {:.0f} ms atilan ses, {:.0f} ms yapay sessizlik "
                 "(tampon {:.0f} ms, hedef {:.0f} ms)",
                 label, static_cast<long long>(underruns + overflows), static_cast<long long>(xruns),
                 find_stat(stats, "dropped_ms").value_or(0.0), find_stat(stats, "starved_ms").value_or(0.0),
                 find_stat(stats, "buffer_ms").value_or(0.0), find_stat(stats, "target_ms").value_or(0.0));
  _glitch_seen = total;
  _glitch_at = now;
}

void Route::_close() {
  std::shared_ptr<RouteAudio> audio;
  {
    std::lock_guard lock(_lock);
    audio = std::move(_passthrough);
    _passthrough.reset();
  }
  if (audio) audio->stop();
}

// ---------------------------------------------------------------------------
// MicRouter

MicRouter::MicRouter(DeviceSpec input, DeviceSpec output, double route_gain, StatusFn on_status)
    : Route("zorvik-mic-router", "mikrofon aktarimi", std::move(on_status)), input_device(std::move(input)),
      output_device(std::move(output)), gain(std::max(0.0, route_gain)) {}

std::string MicRouter::description() const {
  {
    std::lock_guard lock(_lock);
    if (_passthrough) return _passthrough->description();
  }
  const bool default_mic = input_device.is_none() || (input_device.is_text() && input_device.text().empty()) ||
                           (input_device.is_index() && input_device.index() == 0);
  return (default_mic ? std::string("varsayilan mikrofon") : input_device.to_string()) + "  ->  " +
         output_device.to_string();
}

void MicRouter::_attempt() {
  [[maybe_unused]] auto apartment = com_apartment();
  _cycle([this] { _open(); });
}

void MicRouter::_open() {
  std::optional<int> cable;
  try {
    cable = resolve(output_device, "output");
  } catch (const DeviceError&) {
  }
  if (!cable) {
    // Without the server every endpoint is missing: the server is named,
    // not a cable that a user would then set out to make. The command's
    // start has said why it does not answer; the short line fits the route's.
    if (!unreachable_sound_server().empty()) throw DeviceError("PulseAudio sunucusuna ulasilamadi");
    throw DeviceError("oyun mikrofon kablosu yok: " + output_device.to_string());
  }
  validate_microphone(input_device, output_device);
  auto audio = std::make_shared<MicPassthrough>(input_device, DeviceSpec(*cable), gain, 1);
  audio->ride_out_holds();
  audio->start();
  std::lock_guard lock(_lock);
  _passthrough = std::move(audio);
}

// ---------------------------------------------------------------------------
// RoomRouter

RoomRouter::RoomRouter(DeviceSpec room, DeviceSpec phones, double room_volume, StatusFn on_status,
                       DeviceSpec game_mic)
    : Route("zorvik-room-router", "oda yonlendiricisi", std::move(on_status)), room_device(std::move(room)),
      headphones(std::move(phones)), volume(std::max(0.0, room_volume)), _game_microphone(std::move(game_mic)) {}

void RoomRouter::set_game_microphone(DeviceSpec game_mic) {
  std::lock_guard lock(_lock);
  _game_microphone = std::move(game_mic);
}

std::string RoomRouter::_off_detail() const {
  return room_device.is_none() ? "oda hatti ayarli degil" : "ses kapali";
}

std::string RoomRouter::description() const {
  {
    std::lock_guard lock(_lock);
    if (_passthrough) return _passthrough->description();
  }
  return room_device.to_string() + "  ->  " + (headphones.is_none() ? std::string("default") : headphones.to_string());
}

void RoomRouter::set_volume(double v) {
  volume.store(std::max(0.0, v));
  set_gain(volume.load());
}

void RoomRouter::_attempt() {
  // What the specs resolve to has changed since the last opening as often
  // as not (unplugged headphones play on the default output): a choice that
  // would loop now opens nothing.
  DeviceSpec game_mic;
  {
    std::lock_guard lock(_lock);
    game_mic = _game_microphone;
  }
  validate(room_device, headphones, game_mic);
  RoomSource source = resolve_room(room_device);
  if (source.kind == "input") {
    [[maybe_unused]] auto apartment = com_apartment();
    _cycle([this, &source] { _open_cable(source.index); });
  } else {
    _cycle([this, &source] { _open_bridge(source.name); });
  }
}

void RoomRouter::store(std::shared_ptr<RouteAudio> audio) {
  std::lock_guard lock(_lock);
  // A volume change that fell between building and storing reaches the
  // object here.
  audio->set_gain(volume.load());
  _passthrough = std::move(audio);
}

void RoomRouter::_open_cable(std::optional<int> source) {
  auto audio = std::make_shared<MicPassthrough>(source ? DeviceSpec(*source) : DeviceSpec(), headphones,
                                                volume.load(), 2);
  audio->ride_out_holds();
  audio->start();
  store(std::move(audio));
}

void RoomRouter::_open_bridge(const std::string& source) {
  auto audio = std::make_shared<LoopbackBridge>(source, headphones, volume.load());
  audio->start();
  store(std::move(audio));
}

void RoomRouter::validate(const DeviceSpec& room, const DeviceSpec& phones, const DeviceSpec& output) {
  // Absent headphones play on the default output, so they are compared as
  // the default output: a loopback of that output would feed back.
  DeviceSpec effective;
  // The output the translation really plays on, by its name, when the
  // headphones fall back to the default output; their own spec otherwise.
  DeviceSpec heard = phones;
  const DeviceSpec asked = phones.is_none() ? DeviceSpec("default") : phones;
  try {
    SoftResolution r = resolve_soft(asked, "output");
    effective = r.index ? DeviceSpec(*r.index) : DeviceSpec();
    const bool fell_back = r.warning || (asked.is_text() && text::trim_lower(asked.text()) == "default");
    if (fell_back && r.index) {
      if (auto info = platform::audio_host()->device(*r.index)) heard = DeviceSpec(info->name);
    }
  } catch (const DeviceError&) {
    effective = phones;
  }
  std::string kind;
  if (!room.is_none()) {
    try {
      kind = resolve_room(room).kind;
    } catch (const DeviceError&) {
    }
  }
  if (kind == "loopback") {
    if (same_endpoint(room, effective, "output")) {
      throw RouteError("room_is_headphones",
                       "The room line and your headphones are the same output. The translation plays there too, so "
                       "the AI would hear itself through loopback. Pick an output you don't listen on for the room "
                       "(for example S/PDIF or a second HDMI).");
    }
    if (same_endpoint(room, output, "output")) {
      throw RouteError("room_is_game_mic",
                       "The room line and the game microphone are the same output: the room audio would go straight "
                       "back into your microphone.");
    }
    if (same_endpoint(effective, output, "output")) {
      throw RouteError("headphones_is_game_mic",
                       "Your headphones and the game microphone are the same output: everything you hear would go "
                       "into your microphone.");
    }
  }
  if (!room.is_none() && same_cable(room, output)) {
    throw RouteError("room_same_cable_as_mic",
                     "The room line and the game microphone are the same virtual cable: the room audio would go "
                     "straight back into your microphone. Use a second cable for the room (VAC: Line 2, VB-Cable: "
                     "CABLE Output).");
  }
  if (phones.is_none() && heard.is_none()) return;
  if (any_same_cable({phones, heard}, {room})) {
    throw RouteError("headphones_is_room_cable",
                     "Your headphones are the room cable itself. If the translation played there, the AI would hear "
                     "its own voice and loop. Pick real headphones.");
  }
  if (any_same_cable({phones, heard}, {output})) {
    throw RouteError("headphones_is_mic_cable",
                     "Your headphones are the microphone cable: everything you hear would go into your game "
                     "microphone. Pick real headphones.");
  }
}

void RoomRouter::validate(const DeviceSpec& room, const DeviceSpec& phones, const DeviceSpec& output,
                          const DeviceSpec& input) {
  validate(room, phones, output);
  validate_microphone(input, output);
}

void validate_microphone(const DeviceSpec& input, const DeviceSpec& output) {
  if (output.is_none()) return;
  const DeviceSpec heard = effective_device(input, "input", true);
  const DeviceSpec played = effective_device(output, "output", false);
  if (any_same_cable({input, heard}, {output, played})) {
    throw RouteError("microphone_is_game_cable",
                     "Your microphone is the game microphone cable: everything the translation says into the game "
                     "would come back as your own voice and loop. Pick your real microphone.");
  }
}

}  // namespace zorvik::audio
