#pragma once
// Microphone capture: one input device recorded at its own rate and handed
// out as 16 kHz mono float32 frames of a fixed size.
//
// The device's blocks arrive on the host's audio thread and wait in a bounded
// lock-free queue; the thread that pulls the frames resamples them (libsoxr,
// RESAMPLER_QUALITY) and cuts the frames, so the callback only copies and
// enqueues. A full queue drops the newest block.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/audio/capture_queue.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/resampler.h"
#include "zorvik/audio/vad.h"

namespace zorvik::platform {
class AudioStream;
}

namespace zorvik::audio {

using Frame = std::vector<float>;

// What the listen mode needs of a room source: the microphone capture and the
// loopback capture both offer it.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual const std::string& description() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  // The next frame of exactly `size` samples (16 kHz mono), waiting for it;
  // none at the end of the sequence. A last partial frame is never handed
  // out. One consumer pulls at a time.
  virtual std::optional<Frame> next_frame(std::size_t size = FRAME_SAMPLES) = 0;
};

// Starts a source for the length of a scope. close() stops it and throws what
// stop throws; the destructor stops a source still running and only logs an
// error, so an error already leaving the scope is never replaced.
class CaptureScope {
 public:
  explicit CaptureScope(FrameSource& source);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;
  void close();

 private:
  FrameSource* source_;
};

// The frame assembly shared by the captures: appends samples and cuts
// contiguous frames of a given size from the front.
class FrameTail {
 public:
  void append(const float* samples, std::size_t n);
  // The next frame of `size` samples, none while fewer are held.
  std::optional<Frame> take(std::size_t size);
  std::size_t size() const { return data_.size() - offset_; }

 private:
  std::vector<float> data_;
  std::size_t offset_ = 0;
};

class MicCapture final : public FrameSource {
 public:
  static constexpr std::size_t DEFAULT_QUEUE_SIZE = 64;

  // Resolves the device (resolve_soft for "input"); opens nothing. Throws
  // DeviceError when neither the device nor a default input can be found.
  explicit MicCapture(const DeviceSpec& device = DeviceSpec(),
                      std::size_t queue_size = DEFAULT_QUEUE_SIZE);
  ~MicCapture() override;
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  // Device frames per callback for a device rate: as long as one frame at
  // 16 kHz (32 ms), at least 256.
  static std::size_t block_size_for(int native_rate);

  // Opens and starts the input stream under the stream lock. Throws
  // DeviceError on a lock time-out, AudioHostError when the device refuses.
  void start() override;
  // Stops and closes the stream under the stream lock, and queues the end
  // marker (never waiting for room) whatever the stream or the lock do. On a
  // lock time-out it throws DeviceError, the frames ended all the same, and
  // the stream is left to the destructor.
  void stop() override;
  std::optional<Frame> next_frame(std::size_t size = FRAME_SAMPLES) override;
  // As next_frame, but waits only until `deadline`: none with `timed_out`
  // set when no whole frame had arrived by then (what did arrive stays for
  // the next call); none with `timed_out` clear at the end of the sequence.
  std::optional<Frame> next_frame(std::size_t size, std::chrono::steady_clock::time_point deadline,
                                  bool& timed_out);
  const std::string& description() const override { return description_; }

  // Callbacks that reported an input overflow.
  long long overflows() const { return overflows_.load(std::memory_order_relaxed); }

  const std::optional<int> index;
  const std::optional<std::string> warning;
  const int native_rate;
  std::size_t block_size() const { return blocksize_; }

  // The audio callback's work, public for tests and benchmarks: one flag
  // test, one copy into the queue, no wait, no allocation.
  void on_block(const float* input, std::size_t frames, std::uint32_t status);

 private:
  MicCapture(SoftResolution resolved, std::size_t queue_size);

  std::string description_;
  std::size_t blocksize_;
  BlockQueue queue_;
  // Consumer thread only (created by start, before the stream runs).
  std::unique_ptr<Resampler> resampler_;
  FrameTail tail_;
  std::vector<float> block_;      // consumer scratch
  std::vector<float> resampled_;  // consumer scratch
  // Controlling thread only.
  std::unique_ptr<platform::AudioStream> stream_;
  std::atomic<long long> overflows_{0};  // written by the audio callback
};

}  // namespace zorvik::audio
