#pragma once
// StreamMixer: carries one mono sample stream from a producer thread to a
// consumer thread and adds it into the consumer's own stream, block by block.
//
// A bounded queue with a lag limit: push() appends and keeps only the newest
// `max_lag_s` worth of samples; mix() takes exactly as many queued samples as
// the consumer's block holds (zeros where the queue runs short) and adds them
// in with clipping. The listen slot's streaming runner uses it to put the
// player's microphone beside the heard audio.
//
// Every operation may be called from any thread; one mutex guards the queue
// and is held only for the copies into and out of it.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "zorvik/audio/vad.h"

namespace zorvik::audio {

class StreamMixer {
 public:
  static constexpr double DEFAULT_MAX_LAG_S = 0.5;

  // The queue holds at most trunc(max_lag_s x rate) samples, but at least 1.
  explicit StreamMixer(double max_lag_s = DEFAULT_MAX_LAG_S, int rate = SAMPLE_RATE);

  StreamMixer(const StreamMixer&) = delete;
  StreamMixer& operator=(const StreamMixer&) = delete;

  // Appends `block`; when the queue grows past its capacity the oldest
  // samples go, so a block longer than the capacity leaves only its own
  // newest samples.
  void push(std::span<const float> block);

  // Removes up to `count` queued samples, oldest first, and returns them
  // filled up with zeros to exactly `count` (nothing for count <= 0).
  std::vector<float> take(std::int64_t count);

  // `block` with as many queued samples added in, clipped to [-1, 1]. When
  // every taken sample is 0.0 the block comes back as it was, unclipped.
  std::vector<float> mix(std::vector<float> block);

  // Drops every queued sample.
  void clear();

  // Samples queued.
  std::int64_t pending() const;

  std::int64_t capacity() const { return cap_; }

  // Samples that push() dropped to stay within the capacity, and blocks
  // that mix() added queued audio into; both 0 at the start and never reset.
  std::int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::int64_t mixed() const { return mixed_.load(std::memory_order_relaxed); }

 private:
  const std::int64_t cap_;
  mutable std::mutex lock_;
  std::vector<float> ring_;  // cap_ samples, allocated once
  std::int64_t head_ = 0;    // index of the oldest queued sample
  std::int64_t size_ = 0;    // samples queued
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> mixed_{0};
};

}  // namespace zorvik::audio
