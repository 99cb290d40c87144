/*
 * Plays 16-bit mono PCM on a main output and, if wanted, on a second monitor output. Speaker turns
 * the bytes into float samples once and hands the same block to each Sink, which resamples it to
 * its device's rate, applies its own gain and writes it to its jitter buffer; the stream's
 * callback drains that buffer. start() must come before the first write when the rates differ,
 * because it makes the resampler that write() looks for. Speaker's write_lock_ keeps writing and
 * stop_now() apart, while the callbacks never take it.
 */
#include "zorvik/audio/playback.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "zorvik/audio/resampler.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/log.h"

namespace zorvik::audio {

// Counts from an arbitrary start and does not follow changes of the wall clock, so only
// differences between two readings mean anything. Sink uses it when it is given no clock.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace {

// Throws while the sink is being built, so a rate below 1 never reaches the buffer or the
// resampler.
int checked_device_rate(std::optional<int> index) {
  const int rate = device_rate(index, "output");
  if (rate < 1) {
    throw DeviceError(describe(index, "output") + ": the device reports no usable sample rate");
  }
  return rate;
}

int checked_source_rate(int rate) {
  if (rate < 1) {
    throw std::invalid_argument("playback source rate must be at least 1 Hz, got " +
                                std::to_string(rate));
  }
  return rate;
}

JitterOptions sink_buffer(int rate) {
  JitterOptions o;
  o.rate = rate;
  // With one channel a frame is a single sample, which is why pending_samples() can return the
  // buffer's frame count as it is.
  o.channels = 1;
  o.target_ms = PREBUFFER_MS;
  o.min_target_ms = MIN_PREBUFFER_MS;
  o.max_target_ms = MAX_PREBUFFER_MS;
  o.max_ms = BUFFER_MS;
  return o;
}

std::string format_g(double value) {
  char text[64];
  // %g drops trailing zeros and keeps six significant digits: 2.0 becomes "2" and 1.25 stays
  // "1.25".
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

// --- Sink ---------------------------------------------------------------------

Sink::Sink(std::optional<int> index, int source_rate, double gain, MonotonicClock clock)
    : index_(index),
      native_rate_(checked_device_rate(index)),
      description_(describe(index, "output")),
      source_rate_(checked_source_rate(source_rate)),
      gain_(gain),
      clock_(clock ? std::move(clock) : MonotonicClock(&monotonic_seconds)),
      buffer_(sink_buffer(native_rate_)) {}

Sink::~Sink() {
  if (!stream_) return;
  // stop() passes on a failed lock, stop or close, and an exception leaving a destructor would end
  // the program, so nothing may get past these handlers.
  try {
    stop();
  } catch (const std::exception& e) {
    get_logger("zorvik.audio.playback")
        ->warn("closing the output stream of {} failed: {}", description_, e.what());
  } catch (...) {
  }
  // Still open when the stop had no stream lock in time: the stream's own
  // destructor closes it (waiting for its last callback) before this sink's
  // buffer goes away.
  stream_.reset();
}

void Sink::start() {
  if (native_rate_ != source_rate_) {
    resampler_ = std::make_unique<Resampler>(source_rate_, native_rate_);
  }
  auto guard = stream_lock();
  platform::StreamParams params;
  params.direction = platform::StreamDirection::output;
  params.device = index_;
  params.channels = 1;
  params.sample_rate = native_rate_;
  params.frames_per_buffer = 0;  // the host chooses, and may vary it
  params.latency_hint = platform::LatencyHint::high;
  params.callback = [this](const float*, float* output, std::size_t frames,
                           const platform::StreamTime&, platform::StreamFlags status) {
    on_output(output, frames, status);
    return platform::CallbackResult::continue_stream;
  };
  // Captures a copy of the description instead of this, so the message needs nothing from the
  // sink.
  params.on_failure = [description = description_](const std::string& reason) {
    get_logger("zorvik.audio.playback")->warn("output stream of {} ended: {}", description, reason);
  };
  // The handle is stored before start() is called: if starting throws, stop() still finds the open
  // stream and closes it.
  stream_ = platform::audio_host()->open_stream(std::move(params));
  stream_->start();
}

void Sink::stop() {
  if (!stream_) return;
  std::exception_ptr failure;
  {
    // If the lock is not had, the exception leaves from here with stream_ still set, so a later
    // stop() or the destructor can deal with it.
    auto guard = stream_lock();
    // A stop that fails (a drain the server never answers) still closes the
    // stream: left open, the destructor would stop it once more, waiting
    // for the same lock and the same server again.
    try {
      stream_->stop();
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      stream_->close();
    } catch (...) {
      // The first error is the one reported; a failing close() does not replace the failure of
      // stop().
      if (!failure) failure = std::current_exception();
    }
  }
  // Reached even after a failed stop or close, so the next stop() returns at once instead of
  // trying the same stream again.
  stream_.reset();
  if (failure) std::rethrow_exception(failure);
}

// Runs as the stream's callback. Being noexcept, it would end the program if the buffer or the
// given clock threw.
void Sink::on_output(float* out, std::size_t frames, std::uint32_t status) noexcept {
  if (status != 0) xruns_.fetch_add(1, std::memory_order_relaxed);
  if ((status & platform::OUTPUT_UNDERFLOW) != 0) underflows_.fetch_add(1, std::memory_order_relaxed);
  if (buffer_.read_into(std::span<float>(out, frames))) {
    // The time moves on only when read_into() returns true; is_stalled() measures from this
    // moment.
    last_audio_at_.store(clock_(), std::memory_order_relaxed);
  }
}

// The comparison is written so that NaN also ends up as 0.
void Sink::set_gain(double gain) { gain_.store(gain > 0.0 ? gain : 0.0, std::memory_order_relaxed); }

// Takes no lock of its own, and scratch_ is reused from call to call, so two threads must not
// write to one sink at once. Speaker ensures this by calling it under write_lock_.
void Sink::write(std::span<const float> samples) {
  if (resampler_) {
    scratch_.clear();
    // The resampler keeps its history; a short chunk may yield nothing yet.
    resampler_->process(samples.data(), samples.size(), scratch_);
    if (scratch_.empty()) return;
  } else {
    scratch_.assign(samples.begin(), samples.end());
  }
  std::span<float> block(scratch_);
  const double gain = gain_.load(std::memory_order_relaxed);
  // A gain of exactly 1.0 leaves the samples unclamped. At gain 1.5, a sample of 0.8 becomes 1.2
  // and is cut to 1.0.
  if (gain != 1.0) {
    const auto g = static_cast<float>(gain);
    for (float& s : block) s = std::clamp(s * g, -1.0f, 1.0f);
  }
  buffer_.write(block);
}

void Sink::clear() { buffer_.clear(); }

std::int64_t Sink::pending_samples() const { return buffer_.pending_frames(); }

double Sink::pending_seconds() const {
  // The buffer holds samples already at the device's rate, so that rate gives the time: 4800
  // pending at 48000 Hz are 0.1 s, whatever the source rate.
  return static_cast<double>(pending_samples()) / std::max(1, native_rate_);
}

bool Sink::is_stalled(double after_s) const {
  if (pending_samples() <= 0) return false;
  const double last = last_audio_at_.load(std::memory_order_relaxed);
  // A stored time of exactly 0.0 stands for nothing played yet, and then waiting samples count as
  // stalled however large after_s is.
  return last == 0.0 || clock_() - last > after_s;
}

Stats Sink::stats() const {
  Stats s = buffer_.stats();
  const auto xruns = static_cast<double>(xruns_.load(std::memory_order_relaxed));
  // The callback's own count replaces an "xruns" entry of the buffer, so the name does not appear
  // twice.
  auto it = std::find_if(s.begin(), s.end(), [](const auto& e) { return e.first == "xruns"; });
  if (it != s.end()) {
    it->second = xruns;
  } else {
    s.emplace_back("xruns", xruns);
  }
  return s;
}

std::string monitor_line(const Sink& sink, double volume) {
  if (volume <= 0.0) return sink.description() + "  (kapali)";
  // Rounded to the nearest whole percent, with halves going to the even number in the default
  // mode: 0.35 shows 35 and 0.125 shows 12.
  const auto percent = static_cast<long long>(std::nearbyint(volume * 100.0));
  return sink.description() + "  (ses %" + std::to_string(percent) + ")";
}

// --- Speaker ------------------------------------------------------------------

Speaker::Speaker(const DeviceSpec& output_device, int source_rate, const DeviceSpec& monitor_device,
                 double monitor_volume, double output_gain, MonotonicClock clock)
    : output_gain_(output_gain) {
  const SoftResolution main = resolve_soft(output_device, "output");
  if (main.warning && !main.warning->empty()) warnings_.push_back(*main.warning);
  sinks_.push_back(
      std::make_unique<Sink>(main.index, source_rate, std::max(0.0, output_gain), clock));

  description_ = sinks_.front()->description();
  if (output_gain != 1.0) description_ += "  (kazanc x" + format_g(output_gain) + ")";

  // Written as a negated comparison so that NaN also means no monitor. Without a monitor sink
  // here, set_monitor_volume() cannot switch one on later.
  if (monitor_device.is_none() || !(monitor_volume > 0.0)) return;
  const SoftResolution monitor = resolve_soft(monitor_device, "output");
  if (monitor.warning && !monitor.warning->empty()) warnings_.push_back(*monitor.warning);
  // The monitor would play on the main output itself.
  if (monitor.index == main.index) return;

  sinks_.push_back(std::make_unique<Sink>(monitor.index, source_rate, std::max(0.0, monitor_volume),
                                          std::move(clock)));
  // Points at the sink itself, which the unique_ptr in sinks_ owns, so it must not be deleted
  // through this pointer.
  monitor_ = sinks_.back().get();
  monitor_description_ = monitor_line(*monitor_, monitor_volume);
}

// Either every sink runs or the first error is thrown. If the second of two sinks fails, both are
// stopped; one that never opened a stream returns from stop() at once.
Speaker& Speaker::start() {
  for (std::size_t i = 0; i < sinks_.size(); ++i) {
    try {
      sinks_[i]->start();
    } catch (...) {
      // Leave nothing running behind the error: the sinks started so far
      // and a stream the failing sink opened but could not start.
      for (std::size_t j = 0; j <= i; ++j) {
        try {
          sinks_[j]->stop();
        } catch (const std::exception& e) {
          get_logger("zorvik.audio.playback")
              ->warn("stopping {} after a failed start: {}", sinks_[j]->description(), e.what());
        }
      }
      throw;
    }
  }
  return *this;
}

// Each sink gets its stop even when an earlier one throws; the first error is passed on after the
// loop.
void Speaker::stop() {
  std::exception_ptr first;
  for (auto& sink : sinks_) {
    try {
      sink->stop();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void Speaker::write_pcm16(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  std::lock_guard guard(write_lock_);
  const bool carried = carry_.has_value();
  const std::size_t total = data.size() + (carried ? 1 : 0);
  const std::size_t count = total / 2;
  // Byte k of the joined stream: the carry first, then `data`.
  auto byte_at = [&](std::size_t k) -> std::uint8_t {
    if (carried) return k == 0 ? *carry_ : data[k - 1];
    return data[k];
  };
  std::optional<std::uint8_t> next_carry;
  if (total % 2 == 1) next_carry = data.back();
  carry_ = next_carry;
  if (count == 0) return;

  std::vector<float> block(count);
  float peak = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    const auto lo = static_cast<std::uint16_t>(byte_at(2 * i));
    const auto hi = static_cast<std::uint16_t>(byte_at(2 * i + 1));
    // The low byte comes first: the bytes 0x00 0x80 make 0x8000, which is -32768 as a signed value
    // and becomes -1.0. The largest positive sample, 32767, stays just below 1.0.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    block[i] = static_cast<float>(sample) / 32768.0f;
    // Measured before any sink's gain, so turning the volume down does not lower the reported
    // peak.
    peak = std::max(peak, std::fabs(block[i]));
  }
  if (peak > peak_.load(std::memory_order_relaxed)) peak_.store(peak, std::memory_order_relaxed);
  for (auto& sink : sinks_) sink->write(block);
}

void Speaker::set_output_gain(double gain) {
  output_gain_ = std::max(0.0, gain);
  sinks_.front()->set_gain(output_gain_);
}

bool Speaker::set_monitor_volume(double volume) {
  const double v = std::max(0.0, volume);
  // Without a monitor only silence can be granted, so a volume above 0 returns false. With one,
  // volume 0 keeps the sink running and feeds it zeros.
  if (monitor_ == nullptr) return v == 0.0;
  monitor_->set_gain(v);
  monitor_description_ = monitor_line(*monitor_, v);
  return true;
}

// Reading and resetting are one atomic step, so each call reports the peak since the call before.
double Speaker::take_peak() { return peak_.exchange(0.0f, std::memory_order_relaxed); }

void Speaker::stop_now() {
  // Holding the lock across the loop keeps write_pcm16() from refilling one sink while another is
  // still being cleared. The streams stay open, so later writes play again.
  std::lock_guard guard(write_lock_);
  carry_.reset();
  for (auto& sink : sinks_) sink->clear();
}

bool Speaker::is_draining() const {
  return std::any_of(sinks_.begin(), sinks_.end(),
                     [](const auto& s) { return s->pending_samples() > 0; });
}

double Speaker::pending_seconds() const {
  double longest = 0.0;
  // The sinks play side by side, so the longest wait counts and not the sum: 0.2 s and 0.5 s give
  // 0.5 s.
  for (const auto& sink : sinks_) longest = std::max(longest, sink->pending_seconds());
  return longest;
}

// True only when some sink has samples waiting and every such sink is stalled. One that still
// plays makes it false, and so does having nothing pending.
bool Speaker::is_stalled(double after_s) const {
  bool any = false;
  for (const auto& sink : sinks_) {
    if (sink->pending_samples() <= 0) continue;
    any = true;
    if (!sink->is_stalled(after_s)) return false;
  }
  return any;
}

// Reports the main output alone; the monitor's figures are not included.
Stats Speaker::stats() const { return sinks_.front()->stats(); }

}  // namespace zorvik::audio
