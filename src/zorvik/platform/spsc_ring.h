#pragma once
// A ring of float samples between exactly one producer thread and one
// consumer thread, allocated once at construction. Neither side allocates,
// locks or blocks, so an audio callback may be the producer. A write that
// finds the ring full keeps what fits and tells how much it kept; the caller
// counts the rest.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace zorvik::platform {

class SpscRing {
 public:
  explicit SpscRing(std::size_t capacity) : buffer_(std::max<std::size_t>(capacity, 1), 0.0f) {}

  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const noexcept { return buffer_.size(); }

  // Producer: appends up to `n` samples of `data` (zeros when `data` is
  // null) and returns how many were appended.
  std::size_t write(const float* data, std::size_t n) noexcept {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t take = std::min(n, capacity() - (head - tail));
    copy_in(head, data, take);
    head_.store(head + take, std::memory_order_release);
    return take;
  }

  // Consumer: removes up to `n` samples, oldest first, into `out`, and
  // returns how many were removed.
  std::size_t read(float* out, std::size_t n) noexcept {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t take = std::min(n, head - tail);
    const std::size_t at = tail % capacity();
    const std::size_t first = std::min(take, capacity() - at);
    std::memcpy(out, buffer_.data() + at, first * sizeof(float));
    std::memcpy(out + first, buffer_.data(), (take - first) * sizeof(float));
    tail_.store(tail + take, std::memory_order_release);
    return take;
  }

  // Samples waiting (exact on the consumer's side, a lower bound elsewhere).
  std::size_t readable() const noexcept {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
  }

 private:
  void copy_in(std::size_t head, const float* data, std::size_t take) noexcept {
    const std::size_t at = head % capacity();
    const std::size_t first = std::min(take, capacity() - at);
    if (data) {
      std::memcpy(buffer_.data() + at, data, first * sizeof(float));
      std::memcpy(buffer_.data(), data + first, (take - first) * sizeof(float));
    } else {
      std::fill_n(buffer_.data() + at, first, 0.0f);
      std::fill_n(buffer_.data(), take - first, 0.0f);
    }
  }

  std::vector<float> buffer_;
  // Running totals of samples written and read; their difference is the fill.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace zorvik::platform
