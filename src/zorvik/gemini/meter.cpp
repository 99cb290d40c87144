/*
 * Measures what one session streams, speaks and is billed for, and appends the result as one JSON
 * line to a file. Audio chunks add seconds through spoke. Token reports are running totals per
 * connection, so they pass through the callback from connection, where RunningTotals turns them
 * into increases before billed adds them up. snapshot brings the session length up to date, and
 * close does the same before it writes. Token counts outside the sane range are dropped on the
 * way, and sums stop at the largest integer instead of wrapping.
 */
#include "zorvik/gemini/meter.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "zorvik/app/paths.h"
#include "zorvik/gemini/protocol.h"
#include "zorvik/platform/log.h"

namespace zorvik::gemini {

namespace {

// Session length is measured on this clock, so a change of the system time cannot stretch or
// shrink it; wall_now serves only the start stamp.
double mono_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

const LoggerPtr& meter_log() {
  static const LoggerPtr log = get_logger("zorvik.gemini.meter");
  return log;
}

std::int64_t audio_tokens(const std::optional<std::vector<ModalityTokenCount>>& details) {
  std::int64_t total = 0;
  if (!details) return 0;
  for (const auto& e : *details) {
    // An entry without a modality cannot be told to be audio and is skipped; one without a count
    // adds 0.
    if (!e.modality) continue;
    if (!e.modality->ends_with("AUDIO")) continue;
    const std::int64_t n = e.token_count.value_or(0);
    if (sane_token_count(n, "audio detail")) total = saturating_add(total, n);
  }
  return total;
}

// Shortest text that reads back to the same double, laid out as Python's
// repr does: plain decimals for exponents -4..15 (a whole value keeps
// ".0"), scientific notation outside that range.
std::string format_double(double v) {
  // JSON has no number for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  auto e = sci.find('e');
  // The exponent and the bare digits are all the layout needs: 1234.5 is "1.2345e+03" here, so exp
  // is 3 and digits becomes "12345".
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  if (auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
  std::string out;
  if (exp >= -4 && exp < 16) {
    // Three layouts: 0.00012 has exp -4 and gets three zeros before "12"; 100 has the single digit
    // "1", padded with two zeros and ".0"; 1234.5 is split after its fourth digit.
    if (exp < 0) {
      out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
    }
  } else {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  }
  return negative ? "-" + out : out;
}

// Rounds to 3 decimals, a tie going to the even digit (as the decimal value
// of the double decides, like Python's round).
double round3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);  // correctly rounded, ties to even on exact ties
  return std::strtod(buf, nullptr);
}

std::string json_string(const std::string& s) {
  // ensure_ascii off: non-ASCII model names stay as UTF-8; invalid UTF-8 is
  // replaced rather than making the line unwritable.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::filesystem::path usage_path() { return app::data_dir() / "usage.jsonl"; }

bool sane_token_count(std::int64_t count, std::string_view what) {
  if (count >= 0 && count <= MAX_TOKEN_COUNT) return true;
  meter_log()->debug("token count ignored ({}): {}", what, count);
  return false;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // The test subtracts instead of adding so that it cannot overflow itself. It needs a to be zero
  // or more, since max - a would overflow for a negative a.
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  return b > max - a ? max : a + b;
}

TokenCount RunningTotals::rise(const TokenCount& report) {
  auto step = [](std::int64_t now, std::int64_t& last, std::string_view what) -> std::int64_t {
    if (!sane_token_count(now, what)) return 0;
    // The stored total is replaced even when the count falls, because a fall means counting began
    // again. Reports of 500, 800 and 200 give 500, 300 and 200. A rejected count gives 0 and keeps
    // the old total. The four counts are followed separately.
    const std::int64_t before = std::exchange(last, now);
    return now >= before ? now - before : now;
  };
  return TokenCount{step(report.prompt, last_.prompt, "prompt"), step(report.response, last_.response, "response"),
                    step(report.prompt_audio, last_.prompt_audio, "prompt audio"),
                    step(report.response_audio, last_.response_audio, "response audio")};
}

bool has_sound(std::string_view pcm, double threshold) {
  // Samples are 16-bit little-endian; an odd last byte is ignored.
  std::size_t n = pcm.size() / 2;
  if (n == 0) return false;
  int peak = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(pcm.data());
  for (std::size_t i = 0; i < n; ++i) {
    auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
    // The magnitude is an int because 32768, the size of the lowest sample, does not fit in 16
    // bits.
    int mag = s < 0 ? -static_cast<int>(s) : s;
    if (mag > peak) peak = mag;
  }
  return peak / 32768.0 > threshold;
}

TokenCount TokenCount::from_usage(const UsageMetadata& u) {
  return TokenCount{u.prompt_token_count.value_or(0), u.response_token_count.value_or(0),
                    audio_tokens(u.prompt_tokens_details), audio_tokens(u.response_tokens_details)};
}

Usage::Usage() : started(wall_now()) {}

double Usage::billed_s() const {
  // Audio tokens reported by the service take precedence; the locally measured speech stands in
  // until there are some.
  if (out_audio_tokens != 0) return static_cast<double>(out_audio_tokens) / AUDIO_TOKENS_PER_S;
  return spoken_s;
}

double Usage::silence_ratio() const {
  // Avoids a division by zero. Otherwise 60 s streamed with 20 s spoken gives 3.0, so a higher
  // value means more silence.
  if (spoken_s == 0.0) return 0.0;
  return streamed_s / spoken_s;
}

// Keys are written by hand in a fixed order, with no line break at the end; close adds it.
std::string usage_line(const Usage& u) {
  std::string s = "{";
  s += "\"slot\": " + json_string(u.slot);
  s += ", \"model\": " + json_string(u.model);
  s += ", \"started\": " + format_double(u.started);
  s += ", \"session_s\": " + format_double(u.session_s);
  s += ", \"spoken_s\": " + format_double(u.spoken_s);
  s += ", \"streamed_s\": " + format_double(u.streamed_s);
  s += ", \"sent_s\": " + format_double(u.sent_s);
  s += ", \"in_tokens\": " + std::to_string(u.in_tokens);
  s += ", \"out_tokens\": " + std::to_string(u.out_tokens);
  s += ", \"in_audio_tokens\": " + std::to_string(u.in_audio_tokens);
  s += ", \"out_audio_tokens\": " + std::to_string(u.out_audio_tokens);
  s += ", \"billed_s\": " + format_double(round3(u.billed_s()));
  s += ", \"silence_ratio\": " + format_double(round3(u.silence_ratio()));
  s += "}";
  return s;
}

UsageMeter::UsageMeter(std::string slot, std::string model, std::optional<std::filesystem::path> path)
    : path_(std::move(path)), t0_(mono_now()) {
  usage.slot = std::move(slot);
  usage.model = std::move(model);
}

void UsageMeter::spoke(std::string_view pcm, int rate) {
  // 3200 bytes at 16000 Hz are 1600 samples, or 0.1 s. The rate must not be zero. One loud sample
  // makes the whole chunk count as spoken.
  double seconds = static_cast<double>(pcm.size() / 2) / rate;
  usage.streamed_s += seconds;
  if (has_sound(pcm)) usage.spoken_s += seconds;
}

// Replaces the value instead of adding to it, so the caller passes the total so far.
void UsageMeter::sent(double seconds) { usage.sent_s = seconds; }

// Expects increases, not running totals: passing totals here directly would count earlier tokens
// again with every report.
void UsageMeter::billed(const TokenCount& t) {
  auto add = [](std::int64_t& sum, std::int64_t n, std::string_view what) {
    if (sane_token_count(n, what)) sum = saturating_add(sum, n);
  };
  add(usage.in_tokens, t.prompt, "prompt");
  add(usage.out_tokens, t.response, "response");
  add(usage.in_audio_tokens, t.prompt_audio, "prompt audio");
  add(usage.out_audio_tokens, t.response_audio, "response audio");
}

std::function<void(const TokenCount&)> UsageMeter::connection() {
  // Copies of the callback share one RunningTotals, so they continue the same count. Take a new
  // callback for each connection, or a first total above the old one would count only the
  // difference. It holds a plain pointer to the meter, which must outlive it.
  return [this, run = std::make_shared<RunningTotals>()](const TokenCount& report) { billed(run->rise(report)); };
}

bool UsageMeter::metered() const {
  return usage.streamed_s > 0.0 || usage.in_tokens > 0 || usage.out_tokens > 0 || usage.in_audio_tokens > 0 ||
         usage.out_audio_tokens > 0;
}

double UsageMeter::spoken_min() const { return usage.spoken_s / 60.0; }

// Returns the meter's own record, not a copy, so later calls change what the caller sees.
Usage& UsageMeter::snapshot() {
  usage.session_s = mono_now() - t0_;
  return usage;
}

Usage& UsageMeter::close() {
  std::error_code ignored;
  return close(ignored);
}

Usage& UsageMeter::close(std::error_code& failure) {
  failure.clear();
  snapshot();
  // Without a path or any metered activity nothing is written, and failure stays clear. Nothing
  // marks the meter as closed: a second call on a metered session appends a second line.
  if (!path_ || !metered()) return usage;
  if (path_->has_parent_path()) std::filesystem::create_directories(path_->parent_path(), failure);
  if (failure) return usage;
  // One write of the whole line on an O_APPEND descriptor: lines of the two
  // slots never interleave and a failed write leaves no partial line behind
  // that a later line would be glued to.
  std::string line = usage_line(usage) + "\n";
  int fd = ::open(path_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    failure.assign(errno, std::generic_category());
    return usage;
  }
  ssize_t n = ::write(fd, line.data(), line.size());
  if (n < 0) {
    failure.assign(errno, std::generic_category());
  } else if (static_cast<std::size_t>(n) != line.size()) {
    // A short write (disk full): take the partial line back out.
    failure = std::make_error_code(std::errc::no_space_on_device);
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end >= n) (void)::ftruncate(fd, end - n);
  }
  // An error from closing is reported only when the write went through, so it cannot hide the
  // earlier cause.
  if (::close(fd) != 0 && !failure) failure.assign(errno, std::generic_category());
  return usage;
}

}  // namespace zorvik::gemini
