/*
 * Keeps the queue in a fixed ring where head_ marks the oldest sample and (head_ + size_) % cap_
 * the next free place. push writes there, advancing head_ when room is short, and mix obtains its
 * samples through take.
 */
#include "zorvik/audio/mixer.h"

#include <algorithm>
#include <cmath>

namespace zorvik::audio {

namespace {

std::int64_t capacity_for(double max_lag_s, int rate) {
  // 0.5 s at 16000 gives 8000. The floor of 1 also keeps the ring's modulo from dividing by zero.
  const double product = std::trunc(max_lag_s * rate);
  // Also guards a NaN lag, which compares false to everything.
  if (!(product >= 1.0)) return 1;
  return static_cast<std::int64_t>(product);
}

}  // namespace

StreamMixer::StreamMixer(double max_lag_s, int rate)
    : cap_(capacity_for(max_lag_s, rate)), ring_(static_cast<std::size_t>(cap_), 0.0f) {}

void StreamMixer::push(std::span<const float> block) {
  if (block.empty()) return;
  // Only the newest cap_ samples of the block can survive.
  const auto total = static_cast<std::int64_t>(block.size());
  const std::int64_t n = std::min(total, cap_);
  const float* src = block.data() + (total - n);

  std::lock_guard guard(lock_);
  // With cap_ 8, size_ 6 and n 4, the overflow is 2: head_ skips two samples, size_ drops to 4 and
  // ends at 8.
  const std::int64_t overflow = size_ + n - cap_;
  std::int64_t lost = total - n;  // the block's own oldest, never queued
  if (overflow > 0) {
    head_ = (head_ + overflow) % cap_;
    size_ -= overflow;
    lost += overflow;
  }
  if (lost > 0) dropped_.fetch_add(lost, std::memory_order_relaxed);
  std::int64_t at = (head_ + size_) % cap_;
  // Split where the ring wraps: at 6 of 8, four samples go to 6, 7, 0 and 1.
  const std::int64_t first = std::min(n, cap_ - at);
  std::copy(src, src + first, ring_.begin() + at);
  std::copy(src + first, src + n, ring_.begin());
  size_ += n;
}

std::vector<float> StreamMixer::take(std::int64_t count) {
  if (count <= 0) return {};
  // Allocated before locking; places the queue cannot fill stay zero.
  std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
  std::lock_guard guard(lock_);
  const std::int64_t have = std::min(count, size_);
  const std::int64_t first = std::min(have, cap_ - head_);
  std::copy(ring_.begin() + head_, ring_.begin() + head_ + first, out.begin());
  std::copy(ring_.begin(), ring_.begin() + (have - first), out.begin() + first);
  head_ = (head_ + have) % cap_;
  size_ -= have;
  return out;
}

std::vector<float> StreamMixer::mix(std::vector<float> block) {
  const std::vector<float> queued = take(static_cast<std::int64_t>(block.size()));
  // True for an empty queue and for queued silence, which is still consumed; neither counts as
  // mixed.
  if (std::all_of(queued.begin(), queued.end(), [](float s) { return s == 0.0f; })) {
    return block;
  }
  mixed_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = std::clamp(block[i] + queued[i], -1.0f, 1.0f);
  }
  return block;
}

void StreamMixer::clear() {
  std::lock_guard guard(lock_);
  head_ = 0;
  size_ = 0;
}

std::int64_t StreamMixer::pending() const {
  std::lock_guard guard(lock_);
  return size_;
}

}  // namespace zorvik::audio
