#pragma once
// The one writer to the game's OSC input (VRChat: UDP 127.0.0.1:9000).
//
// Chatbox text goes through the sender thread "zorvik-osc": only the newest
// text counts, at most one chatbox message leaves per `min_interval`, and an
// identical text is not sent twice in a row. Every other input (typing
// indicator, voice, movement, look, jump, avatar parameters) is sent at once
// from the caller's thread. liblo encodes the messages and owns the socket.
//
// Lifetime: build, `enter` (starts the thread when enabled), `exit` (clears
// the chatbox, switches the typing indicator off, stops and joins the
// thread). The destructor runs `exit` when it has not run yet.
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zorvik::vrchat {

// Longest chatbox text, in code points after trimming.
inline constexpr std::size_t CHATBOX_LIMIT = 144;

// Time source of the sender thread. The default reads the monotonic clock
// and waits on the condition variable for real; tests drive a virtual one.
class OscClock {
 public:
  virtual ~OscClock() = default;
  // Monotonic seconds.
  virtual double now() = 0;
  // Waits on `cv` (with `lock` held) for at most `timeout_s` seconds of this
  // clock. May return early (notify or spuriously): callers re-check.
  virtual void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    double timeout_s) = 0;
  // Sleeps `seconds` on the caller's thread (the jump pulse).
  virtual void sleep(double seconds) = 0;
};

// The process's real clock (shared, stateless).
std::shared_ptr<OscClock> system_osc_clock();

struct OscOptions {
  bool enabled = true;
  double min_interval = 1.3;  // seconds between two chatbox messages
  bool notify_sound = false;
  std::shared_ptr<OscClock> clock;  // none: the system clock
};

// Trims Unicode white space and caps the text at CHATBOX_LIMIT code points
// ("…" replaces the cut part). Invalid UTF-8 becomes U+FFFD.
std::string prepare_chatbox_text(std::string_view text);

// Clamps an axis value to [-1, 1]; not-a-number gives 1.0.
double clamp_axis(double value);

class VrchatOsc {
 public:
  // Resolves `host` when enabled (a failure, or a port outside 1-65535,
  // throws std::runtime_error); starts no thread.
  explicit VrchatOsc(std::string host = "127.0.0.1", int port = 9000, OscOptions options = {});
  ~VrchatOsc();
  VrchatOsc(const VrchatOsc&) = delete;
  VrchatOsc& operator=(const VrchatOsc&) = delete;

  // Scope entry: starts "zorvik-osc" when enabled. Returns *this.
  VrchatOsc& enter();
  // Scope exit: the shutdown sequence; runs once, later calls do nothing.
  void exit();

  // Hands the newest text to the sender thread; never waits for the network
  // or the interval. Nothing when disabled.
  void set_chatbox(std::string_view text);
  void clear_chatbox();

  void set_typing(bool typing);
  void set_voice(bool on);
  void move(double forward = 0.0, double strafe = 0.0);
  void look(double horizontal = 0.0);
  void jump();
  void stop_moving();
  void avatar_parameter(std::string_view name, bool value);
  void avatar_parameter(std::string_view name, int value);
  void avatar_parameter(std::string_view name, double value);

  const bool enabled;

 private:
  struct Client;
  void _pump();
  void _send_chatbox(const std::string& text);
  void _send_bool(const char* address, bool value);
  void _send_int(const std::string& address, int value);
  void _send_float(const std::string& address, float value);

  const double _min_interval;
  const bool _notify;
  std::unique_ptr<Client> _client;
  std::shared_ptr<OscClock> _clock;

  std::mutex _mutex;  // guards _pending and _stop's wake-ups
  std::condition_variable _cv;
  std::optional<std::string> _pending;
  bool _stop = false;  // written under _mutex

  // Sender thread only (read by exit after the join).
  std::optional<std::string> _last_sent_text;
  double _last_sent_at = 0.0;

  std::thread _worker;
  bool _entered = false;
  bool _exited = false;
};

}  // namespace zorvik::vrchat
