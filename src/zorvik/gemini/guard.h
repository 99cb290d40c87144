#pragma once
// The per-slot session guard: a local tokens-per-minute budget over a
// sliding 60 s window (with cooldowns once a share of it is used), and the
// reconnect policy that turns every session end into a delay and a failure
// kind, with a back-off counter per kind.
//
// Plain in-memory state on the owner's event loop. No I/O and no errors of
// its own; a running total outside the sane token range is ignored with a
// debug line. `cooldown_until` is atomic: the listen mode's audio
// reader thread reads it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace zorvik::gemini {

inline constexpr double WINDOW_S = 60.0;
inline constexpr double BASE_DELAY = 1.0;
inline constexpr double MAX_DELAY = 30.0;
inline constexpr double QUOTA_BASE_DELAY = 15.0;
inline constexpr double QUOTA_MAX_DELAY = 120.0;
inline constexpr double HEALTHY_SESSION_S = 30.0;
inline constexpr double BUSY_MIN_DELAY = 10.0;
inline constexpr double BUSY_MAX_DELAY = 30.0;
inline constexpr double UPSTREAM_BASE_DELAY = 5.0;
inline constexpr double UPSTREAM_MAX_DELAY = 120.0;
inline constexpr double RENEW_MIN_LIVED_S = 5.0;

// Kinds after which the owner stops the slot instead of reconnecting.
bool is_stop_kind(std::string_view kind);
inline constexpr std::string_view STOP_KINDS[] = {"signed_out", "forbidden", "out_of_minutes"};

// The budget for the configured `explicit` value, model and tier.
std::int64_t resolve_budget(std::optional<std::int64_t> explicit_budget, std::string_view model,
                            std::string_view tier);

// Seconds on the process's monotonic clock.
double monotonic_now();

class SessionGuard {
 public:
  // A uniform draw in [lo, hi]; the default uses a generator of its own.
  using Rng = std::function<double(double lo, double hi)>;
  struct Options {
    double headroom = 0.85;
    Rng rng;
  };

  explicit SessionGuard(std::int64_t budget = 0);
  SessionGuard(std::int64_t budget, Options options);

  void note_usage(std::int64_t total_tokens, std::optional<double> now = std::nullopt);
  std::int64_t tokens_last_minute(std::optional<double> now = std::nullopt);
  double check_budget(std::optional<double> now = std::nullopt);
  bool cooling() const;
  // (delay in seconds, kind) for a session that ended with `error` (null for
  // a clean end) after `lived_s` seconds.
  std::pair<double, std::string> session_ended(const std::exception_ptr& error, double lived_s);
  void reset();

  std::int64_t budget = 0;
  std::atomic<double> cooldown_until{0.0};
  int cooldowns = 0;
  std::string last_reason;

 private:
  void trim(double now);

  double headroom_;
  Rng rng_;
  std::deque<std::pair<double, std::int64_t>> usage_;
  std::int64_t last_total_ = 0;
  // Set by session_ended: the next running total is a new connection's,
  // counted from zero, even when it is not below the last one.
  bool new_connection_ = false;
  int failures_ = 0;
  int quota_failures_ = 0;
  int auth_failures_ = 0;
  int upstream_failures_ = 0;
};

}  // namespace zorvik::gemini
