#pragma once
// The audio routes: the microphone route (the player's microphone into the
// game's microphone cable while the speak slot is off) and the room route
// (the room source on the player's headphones), and the check that refuses
// device choices that would feed the translation or the room back into
// itself.
//
// Each started route runs one supervision thread ("zorvik-mic-router",
// "zorvik-room-router") that opens the route's audio, reports "live", checks
// it once a second, reopens it at once when it died and after a growing
// delay (2, 4, 8, 16, then 20 s) when an opening failed, and logs glitches
// at most every 30 s. The thread co-owns its route (routes are made with
// std::make_shared), so a thread that outlives stop's 3 s wait ends on its
// own. Log lines go to "zorvik.audio.router".
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zorvik/audio/devices.h"
#include "zorvik/audio/jitter.h"
#include "zorvik/config/errors.h"
#include "zorvik/platform/thread.h"

namespace zorvik::audio {

inline constexpr double RETRY_BASE_S = 2.0;
inline constexpr double RETRY_MAX_S = 20.0;
inline constexpr double CHECK_EVERY_S = 1.0;
inline constexpr double GLITCH_REPORT_S = 30.0;
inline constexpr double ROUTE_JOIN_WAIT_S = 3.0;

// (status, detail, code): "off", "live" or "error", its text, and the code
// of the refusal an "error" reports (empty for any other).
using StatusFn = std::function<void(const std::string&, const std::string&, const std::string&)>;

// A refused device choice: a machine-readable code and an English message
// for the user (the error's own text).
class RouteError : public config::CodedError {
 public:
  RouteError(std::string code, const std::string& message)
      : config::CodedError(message), _code(std::move(code)) {}
  const std::string& code() const override { return _code; }

 private:
  std::string _code;
};

// The short one-line text of an error: the first line of its stripped
// message, or its class's unqualified name when the message is blank; at
// most 80 characters.
std::string _short(const std::exception& err);

// What a route keeps open: a pass-through or a loopback bridge. Every member
// may be called from the route's threads while the audio runs.
class RouteAudio {
 public:
  virtual ~RouteAudio() = default;
  virtual bool active() const = 0;
  virtual void stop() = 0;
  virtual void set_gain(double gain) = 0;
  // Glitch counters: the buffer's six entries (and "xruns" where the audio
  // object counts driver flags).
  virtual Stats stats() const = 0;
  virtual std::string description() const = 0;
};

// Raises `peak` to `value` when that is larger, without a lock: the route
// audio's peak meter, fed from its audio threads and taken by the caller.
inline void raise_peak(std::atomic<double>& peak, double value) {
  double seen = peak.load(std::memory_order_relaxed);
  while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// The supervision's clock and waits; tests put virtual ones in.
struct RouteTiming {
  std::function<double()> now;                                   // monotonic seconds
  std::function<bool(const platform::Event& stop, double seconds)> wait;   // true: stop is set
};
RouteTiming real_route_timing();

// The common base of the two routes.
class Route : public std::enable_shared_from_this<Route> {
 public:
  Route(std::string thread_name, std::string label, StatusFn on_status);
  virtual ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  // Whether the settings call for running the route; only start() asks.
  virtual bool enabled() const = 0;
  // The detail of "off" for a route that is not enabled.
  virtual std::string _off_detail() const { return ""; }
  // What the route connects: the open audio's text, else the settings'.
  virtual std::string description() const = 0;

  // Starts the supervision thread, or reports "off" with _off_detail() when
  // the route is not enabled. Does nothing while a thread handle is held.
  void start();
  // Ends the thread (waiting at most 3 s), closes the audio and reports
  // "off". From its start on, the thread reports nothing more.
  void stop();
  bool running() const;
  // Forwards a gain (at least 0.0) to the open audio; nothing is kept.
  void set_gain(double gain);

  // Safe from any thread.
  std::string status() const;
  std::string detail() const;
  // The code of the refusal the "error" detail reports, empty for any other
  // status and for an error that is no refusal.
  std::string code() const;
  int restarts() const { return _restarts.load(); }
  // The open audio's glitch counters, none while nothing is open.
  std::optional<Stats> audio_stats() const;

  // Replaces the clock and the waits; call before start().
  void set_timing(RouteTiming timing) { _timing = std::move(timing); }

  const std::string thread_name;
  const std::string label;

 protected:
  // One attempt: prepares and calls _cycle with an opening that builds,
  // starts and stores the audio; errors pass to the supervision loop.
  virtual void _attempt() = 0;
  // Opens, reports "live", checks every second until a stop or a dead
  // audio object, and closes, however it is left.
  void _cycle(const std::function<void()>& open_it);
  int _backoff(const std::exception& err, int failures);
  void _report_glitches(const RouteAudio* audio);
  void _close();
  // Reports a changed pair through the callback (outside the state lock).
  // Refused once stop began, except for stop's own "off".
  void _set(const std::string& status, const std::string& detail, bool from_caller = false,
            const std::string& code = {});

  // Guards _passthrough only; never held across device work or callbacks.
  mutable std::mutex _lock;
  std::shared_ptr<RouteAudio> _passthrough;

 private:
  friend class RoutePeer;
  void _run();

  StatusFn _on_status;
  RouteTiming _timing;
  platform::Event _stop;

  struct Worker {
    std::thread thread;
    std::shared_ptr<platform::Event> ended;
  };
  mutable std::mutex _thread_mutex;
  std::optional<Worker> _thread;

  std::mutex _report_mutex;         // one report at a time; stop waits for a running one
  mutable std::mutex _state_mutex;  // guards _status, _detail, _code, _stopping
  std::string _status = "off";
  std::string _detail;
  std::string _code;
  bool _stopping = false;

  std::atomic<int> _restarts{0};
  // Supervision thread only.
  std::string _last_error;
  double _glitch_seen = 0.0;
  double _glitch_at = 0.0;
};

// Throws RouteError "microphone_is_game_cable" when the microphone, as it
// resolves now (the default input included), is an end of the game's
// microphone cable: the speak slot's voice would come back as the player's.
void validate_microphone(const DeviceSpec& input_device, const DeviceSpec& output_device);

// The microphone route's output resolves strictly: a missing game cable is
// an error, never the default output (the microphone would play on the
// speakers). Before every opening the microphone is checked as above.
class MicRouter final : public Route {
 public:
  MicRouter(DeviceSpec input_device, DeviceSpec output_device, double gain = 1.0, StatusFn on_status = {});

  bool enabled() const override { return !output_device.is_none() && gain > 0.0; }
  std::string _off_detail() const override { return "kapali"; }
  std::string description() const override;

  const DeviceSpec input_device;
  const DeviceSpec output_device;
  const double gain;

 protected:
  void _attempt() override;

 private:
  void _open();
};

class RoomRouter final : public Route {
 public:
  // `game_microphone` is the game's microphone cable, checked against the
  // room source and the headphones before every opening.
  RoomRouter(DeviceSpec room_device, DeviceSpec headphones, double volume = 0.8, StatusFn on_status = {},
             DeviceSpec game_microphone = {});

  bool enabled() const override { return !room_device.is_none() && volume.load() > 0.0; }
  std::string _off_detail() const override;
  std::string description() const override;
  // Stores max(0, volume) and hands it to the open audio at once; an opening
  // under way gets it when its object is stored.
  void set_volume(double volume);

  // Throws RouteError for the first conflict of a choice (room source,
  // headphones, game microphone); returns for an acceptable one.
  static void validate(const DeviceSpec& room_device, const DeviceSpec& headphones,
                       const DeviceSpec& output_device);
  // The same, then validate_microphone of `input_device`.
  static void validate(const DeviceSpec& room_device, const DeviceSpec& headphones,
                       const DeviceSpec& output_device, const DeviceSpec& input_device);

  // A new game microphone cable for the checks of later openings.
  void set_game_microphone(DeviceSpec game_microphone);

  const DeviceSpec room_device;
  const DeviceSpec headphones;
  std::atomic<double> volume;

 protected:
  void _attempt() override;

 private:
  void _open_cable(std::optional<int> source);
  void _open_bridge(const std::string& source);
  void store(std::shared_ptr<RouteAudio> audio);

  DeviceSpec _game_microphone;  // guarded by _lock: set by the caller, read by each opening
};

}  // namespace zorvik::audio
