#pragma once
// Playback of model speech on output devices.
//
// Sink is one output stream on one device: it resamples mono float audio
// from the source rate to the device's rate, applies its gain with clipping
// and queues the result in its own JitterBuffer, which the device's callback
// drains. Speaker sits above the sinks: it turns 16-bit PCM into floats once
// and hands every block to the main sink (the game's microphone cable, or
// the headphones) and, when there is one, to the monitor sink (the
// headphones at the monitor volume).
//
// Threads: the output callbacks run on the audio host's threads and touch
// only their sink's jitter buffer (which has its own lock), the last-played
// time and the flagged-callback and underflow counts (atomics). Everything
// else runs on the caller's thread: writes on the owning mode's event loop;
// the listen mode also asks for the stall state and drops the queue from its
// reader threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvik/audio/devices.h"
#include "zorvik/audio/jitter.h"

namespace zorvik::platform {
class AudioStream;
}

namespace zorvik::audio {

// The jitter-buffer preset of every output sink (milliseconds).
inline constexpr double PREBUFFER_MS = 120.0;      // initial target, and after each re-prime
inline constexpr double MIN_PREBUFFER_MS = 80.0;   // lowest target
inline constexpr double MAX_PREBUFFER_MS = 400.0;  // highest target
inline constexpr double BUFFER_MS = 30000.0;       // ring capacity

// Seconds on a monotonic clock. The output callback reads it, so it must
// neither allocate nor block. Empty: std::chrono::steady_clock.
using MonotonicClock = std::function<double()>;

double monotonic_seconds();

class Resampler;

// One playback stream on one output device.
class Sink {
 public:
  // Queries the device (its default rate and its description) and builds
  // the buffer; opens nothing. Device errors pass through; a source rate or
  // a device rate below 1 Hz is refused (std::invalid_argument, DeviceError).
  // The gain is stored as given.
  Sink(std::optional<int> index, int source_rate, double gain = 1.0, MonotonicClock clock = {});
  // Closes a stream that is still open.
  ~Sink();

  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Makes a fresh resampler when the rates differ, then opens and starts the
  // output stream under the stream lock. Errors pass through: when opening
  // fails no stream is kept; when only starting fails the opened stream is
  // kept for stop() to close.
  void start();

  // Stops (letting queued device buffers play out) and closes the stream
  // under the stream lock; nothing when no stream is open. A stop that
  // fails closes the stream all the same, then its error passes on; only a
  // lock time-out leaves the stream open. The queue, the resampler, the
  // counters and the last-played time stay.
  void stop();

  // Gain for audio written from now on; 0.0 for anything not above 0.0.
  void set_gain(double gain);
  double gain() const { return gain_.load(std::memory_order_relaxed); }

  // Producer side, one thread at a time: resample (the resampler keeps its
  // history and is never flushed), apply the gain with clipping unless it is
  // exactly 1.0, queue. Used after start() when the rates differ.
  void write(std::span<const float> samples);

  // Drops the queue with a short fade-out; the buffer primes again.
  void clear();

  std::int64_t pending_samples() const;
  double pending_seconds() const;

  // True when audio is queued and no whole block has played since the sink
  // was made, or for strictly more than `after_s` seconds.
  bool is_stalled(double after_s) const;

  // The buffer's statistics followed by "xruns".
  Stats stats() const;

  std::optional<int> index() const { return index_; }
  int native_rate() const { return native_rate_; }
  const std::string& description() const { return description_; }
  std::int64_t xruns() const { return xruns_.load(std::memory_order_relaxed); }
  // The underflows the stream reported: the server ran out of what this
  // sink had written and played silence in its place.
  std::int64_t underflows() const { return underflows_.load(std::memory_order_relaxed); }
  bool has_resampler() const { return resampler_ != nullptr; }
  bool running() const { return stream_ != nullptr; }

 private:
  // The stream's callback, on the audio thread: count flagged blocks and
  // underflows, drain the buffer, note when a whole block of audio played.
  void on_output(float* out, std::size_t frames, std::uint32_t status) noexcept;

  const std::optional<int> index_;
  const int native_rate_;
  const std::string description_;
  const int source_rate_;
  std::atomic<double> gain_;
  const MonotonicClock clock_;
  JitterBuffer buffer_;
  // Producer side only (write, start); never touched by the callback.
  std::unique_ptr<Resampler> resampler_;
  std::vector<float> scratch_;
  // Caller's thread only (start, stop, destructor).
  std::unique_ptr<platform::AudioStream> stream_;
  // Written by the callback, read by is_stalled() and stats().
  std::atomic<double> last_audio_at_{0.0};
  std::atomic<std::int64_t> xruns_{0};
  std::atomic<std::int64_t> underflows_{0};
};

// The console line of a monitor sink: "<description>  (kapali)" at 0.0 or
// below, else "<description>  (ses %<volume x 100, rounded>)".
std::string monitor_line(const Sink& sink, double volume);

// Model speech (16-bit little-endian mono PCM) on a main output and an
// optional monitor output.
class Speaker {
 public:
  static constexpr double DEFAULT_MONITOR_VOLUME = 0.35;

  // Resolves the devices (falling back to the default output with a
  // warning) and builds the sinks; opens no stream. A monitor exists only
  // when `monitor_device` is given, `monitor_volume` is above 0 and it does
  // not resolve to the main output. DeviceError passes through.
  Speaker(const DeviceSpec& output_device, int source_rate, const DeviceSpec& monitor_device = {},
          double monitor_volume = DEFAULT_MONITOR_VOLUME, double output_gain = 1.0,
          MonotonicClock clock = {});

  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // Starts every sink, main first. When one fails, the sinks already
  // started (and the failing one) are stopped before the error passes on.
  Speaker& start();
  // Stops every sink in order; every sink is tried and the first error
  // passes on.
  void stop();

  // Queues the samples on every sink. An odd trailing byte waits for the
  // next write.
  void write_pcm16(std::span<const std::uint8_t> data);

  // Gain of the main output, clamped below at 0.0; the description stays.
  void set_output_gain(double gain);
  // Volume of the monitor, clamped below at 0.0. False when a positive
  // volume would need a monitor sink that does not exist.
  bool set_monitor_volume(double volume);

  // The largest absolute sample written since the last call, before gains.
  double take_peak();

  // Barge-in: drops every queued sample and the carry byte. Streams run on.
  void stop_now();

  bool is_draining() const;
  double pending_seconds() const;
  // True when some sink holds audio and every sink that holds audio is
  // stalled.
  bool is_stalled(double after_s) const;
  // The main sink's statistics.
  Stats stats() const;

  const std::vector<std::string>& warnings() const { return warnings_; }
  const std::string& description() const { return description_; }
  const std::optional<std::string>& monitor_description() const { return monitor_description_; }
  double output_gain() const { return output_gain_; }
  std::size_t sink_count() const { return sinks_.size(); }
  Sink& main_sink() { return *sinks_.front(); }
  Sink* monitor_sink() { return monitor_; }

 private:
  std::vector<std::string> warnings_;
  std::vector<std::unique_ptr<Sink>> sinks_;  // main, then the monitor
  double output_gain_;
  std::atomic<float> peak_{0.0f};
  std::string description_;
  std::optional<std::string> monitor_description_;
  Sink* monitor_ = nullptr;  // owned by sinks_
  // write_pcm16 runs on the event loop while stop_now may come from a
  // reader thread: the carry and the hand-off to the sinks share one lock,
  // so a barge-in drops everything written before it returns.
  std::mutex write_lock_;
  std::optional<std::uint8_t> carry_;
};

}  // namespace zorvik::audio
