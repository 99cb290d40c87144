#pragma once
// The microphone pass-through: one capture device played live on one
// playback device with low latency. Two callback streams of the process's
// audio host; the input callback fits each block to the output's channel
// count, measures its peak, applies the gain, resamples when the devices run
// at different rates and writes the block into an adaptive jitter buffer that
// the output callback drains.
//
// The microphone route builds it mono (microphone into the game's cable), the
// room route stereo (the room cable's recording side into the headphones).
// It has no thread of its own: its owner builds, starts and stops it, and its
// callbacks run on the host's audio threads. They allocate, log and lock
// nothing but the buffer's own short lock: every scratch block is sized in
// the constructor.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/audio/devices.h"
#include "zorvik/audio/jitter.h"
#include "zorvik/audio/resampler.h"
#include "zorvik/audio/router.h"
#include "zorvik/platform/audio_host.h"

namespace zorvik::audio {

inline constexpr int BLOCK_MS = 10;
inline constexpr double PASSTHROUGH_TARGET_MS = 45.0;
inline constexpr double PASSTHROUGH_MIN_TARGET_MS = 25.0;
inline constexpr double PASSTHROUGH_MAX_TARGET_MS = 140.0;
inline constexpr double PASSTHROUGH_BUFFER_MS = 400.0;
inline constexpr double PASSTHROUGH_TRIM_ABOVE_MS = 200.0;

// The latency a route's output stream asks for on a device whose low output
// latency is `device_low_latency_s`: twice that latency (a block at
// least). A sound server keeps about half of a stream's latency in its
// device's buffer and asks for more a quarter of it ahead, so a stream
// asked for the device's low latency alone runs dry when the route's
// thread misses its turn for about half that latency; asked for twice, it
// keeps the device's low latency in the server's hands between two
// requests and rides out a hold that long.
double output_stream_latency_s(double device_low_latency_s);

// Frames per input block at `rate`: 10 ms rounded half to even, at least 64.
std::size_t passthrough_block(int rate);

class MicPassthrough : public RouteAudio {
 public:
  // Resolves both specs (a missing device falls back to the system default
  // of its direction, with a warning in `warnings`) and makes the buffer;
  // opens nothing. Throws DeviceError when a spec and its default are both
  // unavailable.
  MicPassthrough(const DeviceSpec& input_device, const DeviceSpec& output_device, double gain = 1.0,
                 int channels = 1);
  // Closes every stream still held: those a failed start opened and those a
  // stop took out but could not close because the stream lock was not had.
  // A derived class that replaces _on_input closes them in its own
  // destructor (call _close_streams()), so no callback reaches a half-gone
  // object.
  ~MicPassthrough() override;
  MicPassthrough(const MicPassthrough&) = delete;
  MicPassthrough& operator=(const MicPassthrough&) = delete;

  // Makes the resampler when the rates differ, then under the stream lock
  // opens the input and the output stream and starts both. A stream opened
  // before a failing step stays recorded for stop (and the destructor).
  void start();
  // Takes both streams out (active() is false from then on), then under the
  // stream lock stops and closes them. An error of one stream is logged at
  // debug level and the other is still handled; a stream-lock time-out
  // throws DeviceError and leaves the streams to the destructor.
  void stop() override;
  // Before start(): the output stream asks for output_stream_latency_s()
  // instead of the device's low latency alone, so that it rides out a hold
  // of the callbacks' thread as long as that low latency. The routes ask
  // for it; without it the stream keeps the device's low latency overall.
  void ride_out_holds() { _ride_out_holds = true; }
  void set_gain(double gain) override;
  bool active() const override;
  Stats stats() const override;
  double take_peak() { return peak.exchange(0.0); }
  std::string description() const override { return _description; }

  std::vector<std::string> warnings;
  std::atomic<std::uint64_t> blocks_in{0};
  std::atomic<std::uint64_t> blocks_out{0};
  std::atomic<std::uint64_t> xruns{0};
  // The output underflows its stream reported: the server ran out of what
  // this side had written and played silence.
  std::atomic<std::uint64_t> underflows{0};
  std::atomic<double> peak{0.0};

  int in_rate() const { return _in_rate; }
  int out_rate() const { return _out_rate; }
  int in_channels() const { return _in_channels; }
  int out_channels() const { return _out_channels; }
  bool has_resampler() const { return static_cast<bool>(_resampler); }
  std::size_t in_block() const { return _in_block; }

 protected:
  // The input stream's callback: `indata` holds frames x _in_channels
  // samples. Derived tone sources replace it.
  virtual void _on_input(const float* indata, std::size_t frames, const platform::StreamTime& time,
                         platform::StreamFlags status);
  // The output stream's callback: fills frames x _out_channels samples.
  void _on_output(float* outdata, std::size_t frames, const platform::StreamTime& time,
                  platform::StreamFlags status);
  void _close_streams() noexcept;

  std::optional<int> _in_index;
  std::optional<int> _out_index;
  int _in_rate = 0;
  int _out_rate = 0;
  double _out_low_latency = 0.0;
  double _in_low_latency = 0.0;
  bool _ride_out_holds = false;
  int _in_channels = 1;
  int _out_channels = 1;
  std::atomic<double> _gain{1.0};
  std::string _description;
  std::unique_ptr<JitterBuffer> _buffer;
  std::unique_ptr<Resampler> _resampler;
  // The stream lock's wait in start and stop (tests shorten it).
  double _lock_timeout_s = STREAM_LOCK_TIMEOUT_S;

 private:
  friend class MicPassthroughPeer;
  void feed(const float* block, std::size_t frames);

  // The stream handles, guarded by _streams_mutex (never taken by a
  // callback): stop() takes them out while active() may look at them.
  mutable std::mutex _streams_mutex;
  std::unique_ptr<platform::AudioStream> _in_stream;
  std::unique_ptr<platform::AudioStream> _out_stream;
  std::vector<std::unique_ptr<platform::AudioStream>> _orphans;  // for the destructor

  // Input-callback scratch, sized in the constructor and start().
  std::size_t _in_block = 64;
  std::size_t _chunk_frames = 0;   // frames fitted per pass
  std::vector<float> _fitted;      // _chunk_frames x _out_channels
  std::vector<float> _resampled;   // resampler output for one chunk
};

}  // namespace zorvik::audio
