#pragma once
// Usage metering of a slot's live sessions: the token counts of one usage
// report, the running usage record of one run of a mode, and the meter that
// fills it and appends one line per run to the usage log (usage.jsonl).
//
// All of it runs on the event loop's thread; nothing here locks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zorvik::gemini {

struct UsageMetadata;

inline constexpr double SILENCE_PEAK = 0.005;
inline constexpr double TOKENS_PER_MIN = 1500.0;
inline constexpr double AUDIO_TOKENS_PER_S = TOKENS_PER_MIN / 60.0;

// The usage log in the data folder. Computing it creates nothing.
std::filesystem::path usage_path();

// True when the chunk of 16-bit little-endian PCM has a peak strictly above
// `threshold` (a fraction of full scale).
bool has_sound(std::string_view pcm, double threshold = SILENCE_PEAK);

// Token counts from the live service are trusted only within this range:
// a count below zero, or above what any connection could use, is ignored
// (with a debug line) rather than added, and sums of counts saturate.
inline constexpr std::int64_t MAX_TOKEN_COUNT = 1'000'000'000'000;

// True when `count` is within [0, MAX_TOKEN_COUNT]; otherwise logs a debug
// line naming `what` and returns false.
bool sane_token_count(std::int64_t count, std::string_view what);

// a + b for non-negative counts, held at INT64_MAX instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// The token counts of one usage report of the live model.
struct TokenCount {
  std::int64_t prompt = 0;
  std::int64_t response = 0;
  std::int64_t prompt_audio = 0;
  std::int64_t response_audio = 0;

  static TokenCount from_usage(const UsageMetadata& usage);
  bool operator==(const TokenCount&) const = default;
};

// What one connection's usage reports add to the meter.
//
// The live service's counts are running totals of the connection, not
// counts per message: they grow over the connection, and a report repeats
// what the ones before it already counted. So each report is metered by its
// rise over the previous report of the same connection, and a repeated
// report adds nothing. A count lower than the previous one can only be a
// new run (the service started counting again) and is taken whole. A new
// connection, a resumed one included, starts its own run from zero: its
// owner makes one RunningTotals per connection, because a resumed
// connection's first total can be above the old one's last and would
// otherwise be undercounted. Counts outside the sane range are left out and
// keep the previous total.
class RunningTotals {
 public:
  TokenCount rise(const TokenCount& report);

 private:
  TokenCount last_;
};

// The running usage record of one meter, across all its sessions.
struct Usage {
  std::string slot = "speak";
  std::string model;
  double started = 0.0;  // wall clock, seconds since the epoch
  double session_s = 0.0;
  double spoken_s = 0.0;
  double streamed_s = 0.0;
  double sent_s = 0.0;
  std::int64_t in_tokens = 0;
  std::int64_t out_tokens = 0;
  std::int64_t in_audio_tokens = 0;
  std::int64_t out_audio_tokens = 0;

  Usage();  // `started` = now
  double billed_s() const;
  double silence_ratio() const;
};

// One JSON line of the usage log for `usage` (without the newline).
std::string usage_line(const Usage& usage);

class UsageMeter {
 public:
  explicit UsageMeter(std::string slot = "speak", std::string model = {},
                      std::optional<std::filesystem::path> path = std::nullopt);

  void spoke(std::string_view pcm, int rate);
  void sent(double seconds);
  // Adds one report's tokens (as RunningTotals gives them); counts outside
  // the sane range are left out, sums saturate.
  void billed(const TokenCount& tokens);
  // The usage callback for one new connection: its own RunningTotals, each
  // report's rise booked here. The meter must outlive the callback.
  std::function<void(const TokenCount&)> connection();
  // Whether anything was metered: model speech received or tokens billed.
  bool metered() const;
  double spoken_min() const;
  // Sets session_s and returns the meter's own record.
  Usage& snapshot();
  // Snapshot, then appends the record to the log when anything was metered
  // (a run whose connections only reported tokens is billed too).
  // A line that could not be written is lost; `failure` says why (cleared
  // when the line was written or there was nothing to write).
  Usage& close(std::error_code& failure);
  // The same for callers with no use for the failure.
  Usage& close();

  Usage usage;

 private:
  std::optional<std::filesystem::path> path_;
  double t0_;
};

}  // namespace zorvik::gemini
