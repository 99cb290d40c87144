/*
 * Limits how fast one slot spends tokens and decides when it may reconnect. Running totals enter
 * through note_usage, which stores each increase with its time; check_budget sums the recent ones
 * and sets the cooldown that cooling reads. session_ended turns a failure into a delay and a kind.
 * It also marks the next running total as a fresh count, so it has to run before the next
 * connection reports usage.
 */
#include "zorvik/gemini/guard.h"

#include <algorithm>
#include <chrono>

#include "zorvik/gemini/live.h"
#include "zorvik/gemini/meter.h"
#include "zorvik/llm/models.h"

namespace zorvik::gemini {

namespace {

// base * 2^n capped at `cap`, without overflow for any n.
double backoff(double base, int n, double cap) {
  // With base 1 and cap 30, n = 0 to 5 gives 1, 2, 4, 8, 16 and 30. The loop stops once d reaches
  // the cap.
  double d = base;
  for (int i = 0; i < n && d < cap; ++i) d *= 2.0;
  return std::min(d, cap);
}

}  // namespace

double monotonic_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool is_stop_kind(std::string_view kind) {
  return std::find(std::begin(STOP_KINDS), std::end(STOP_KINDS), kind) != std::end(STOP_KINDS);
}

std::int64_t resolve_budget(std::optional<std::int64_t> explicit_budget, std::string_view model,
                            std::string_view tier) {
  // An explicit value wins over model and tier. A negative one becomes 0, and a budget of 0
  // switches the token check off.
  if (explicit_budget) return std::max<std::int64_t>(0, *explicit_budget);
  if (tier != "free") return 0;
  auto tpm = llm::free_tpm(model);
  if (!tpm || *tpm <= 0) return 0;
  return *tpm;
}

SessionGuard::SessionGuard(std::int64_t budget_) : SessionGuard(budget_, Options{}) {}

SessionGuard::SessionGuard(std::int64_t budget_, Options options)
    : budget(std::max<std::int64_t>(0, budget_)), headroom_(options.headroom), rng_(std::move(options.rng)) {
  if (!rng_) {
    rng_ = [gen = std::mt19937_64(std::random_device{}())](double lo, double hi) mutable {
      return std::uniform_real_distribution<double>(lo, hi)(gen);
    };
  }
}

// Relies on entries being in time order, so callers must not pass times that go backwards. An
// entry exactly 60 s old still counts.
void SessionGuard::trim(double now) {
  while (!usage_.empty() && now - usage_.front().first > WINDOW_S) usage_.pop_front();
}

void SessionGuard::note_usage(std::int64_t total_tokens, std::optional<double> now) {
  // A rejected total leaves last_total_ and new_connection_ alone, so the next good one is
  // measured from the same starting point.
  if (!sane_token_count(total_tokens, "running total")) return;
  double t = now ? *now : monotonic_now();
  const std::int64_t total = total_tokens;
  // A running total below the last one is a new session counting from zero.
  // So is the first total after a session ended: a new connection that
  // already passed the old total would otherwise count only the difference.
  std::int64_t delta = (total >= last_total_ && !new_connection_) ? total - last_total_ : total;
  new_connection_ = false;
  last_total_ = total;
  usage_.emplace_back(t, delta);
  trim(t);
}

std::int64_t SessionGuard::tokens_last_minute(std::optional<double> now) {
  double t = now ? *now : monotonic_now();
  trim(t);
  std::int64_t sum = 0;
  for (const auto& [_, n] : usage_) sum = saturating_add(sum, n);
  return sum;
}

double SessionGuard::check_budget(std::optional<double> now) {
  double t = now ? *now : monotonic_now();
  double until = cooldown_until.load();
  // A running cooldown is answered first, so polling during it does not count it again.
  if (t < until) return until - t;
  if (budget <= 0) return 0.0;
  std::int64_t used = tokens_last_minute(t);
  if (static_cast<double>(used) < static_cast<double>(budget) * headroom_) return 0.0;
  double oldest = usage_.empty() ? t : usage_.front().first;
  // Waits until a second after the oldest entry leaves the window, and at least 2 s. If it was
  // noted 40 s ago, the wait is 21 s.
  until = std::max(t + 2.0, oldest + WINDOW_S + 1.0);
  cooldown_until.store(until);
  cooldowns += 1;
  last_reason = std::to_string(used) + " token/dk, butce " + std::to_string(budget);
  return until - t;
}

bool SessionGuard::cooling() const { return monotonic_now() < cooldown_until.load(); }

void SessionGuard::reset() {
  failures_ = 0;
  quota_failures_ = 0;
  auth_failures_ = 0;
  upstream_failures_ = 0;
}

std::pair<double, std::string> SessionGuard::session_ended(const std::exception_ptr& error, double lived_s) {
  bool healthy = lived_s >= HEALTHY_SESSION_S;
  new_connection_ = true;
  if (!error) {
    if (healthy) reset();
    return {0.0, ""};
  }
  // quota_failures_ survives a long session that ends in an error; only reset clears it.
  if (healthy) {
    failures_ = 0;
    auth_failures_ = 0;
    upstream_failures_ = 0;
  }
  if (is_signed_out(error)) {
    last_reason = "signed out";
    return {0.0, "signed_out"};
  }
  std::optional<int> code = relay_close_code(error);
  // A session end before 5 s falls through to the general back-off, so a relay that ends sessions
  // at once does not cause a tight reconnect loop.
  if (code == RELAY_SESSION_END && lived_s >= RENEW_MIN_LIVED_S) return {0.0, ""};
  if (code == RELAY_UNAUTHORIZED) {
    // The first failure retries at once; later ones wait 1, 2, 4 s and so on up to 30.
    double delay = auth_failures_ == 0 ? 0.0 : backoff(BASE_DELAY, auth_failures_ - 1, MAX_DELAY);
    auth_failures_ += 1;
    last_reason = "token";
    return {delay, "auth"};
  }
  if (code == RELAY_OUT_OF_MINUTES) {
    last_reason = "out of minutes";
    return {0.0, "out_of_minutes"};
  }
  if (code == RELAY_FORBIDDEN) {
    last_reason = "forbidden";
    return {0.0, "forbidden"};
  }
  if (code == RELAY_BUSY) {
    last_reason = "server busy";
    return {rng_(BUSY_MIN_DELAY, BUSY_MAX_DELAY), "busy"};
  }
  if (code == RELAY_UPSTREAM) {
    double delay = backoff(UPSTREAM_BASE_DELAY, upstream_failures_, UPSTREAM_MAX_DELAY);
    upstream_failures_ += 1;
    last_reason = "upstream";
    return {delay, "upstream"};
  }
  if (is_quota_error(error)) {
    double delay = backoff(QUOTA_BASE_DELAY, quota_failures_, QUOTA_MAX_DELAY);
    quota_failures_ += 1;
    last_reason = "kota";
    return {delay, "quota"};
  }
  double delay = backoff(BASE_DELAY, failures_, MAX_DELAY);
  failures_ += 1;
  last_reason = "hata";
  return {delay, "error"};
}

}  // namespace zorvik::gemini
