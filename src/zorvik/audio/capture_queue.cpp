/*
 * Implements the ring with two counters that only grow: the producer advances one, the consumer
 * the other, and their difference is the number of blocks held. End markers bypass the ring and
 * are counted separately. Both kinds of entry bump a shared signal that wakes a waiting pop().
 */
#include "zorvik/audio/capture_queue.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace zorvik::audio {

// A slot holds at least one sample; with zero, the splitting loop in try_push() would never
// advance.
BlockQueue::BlockQueue(std::size_t capacity, std::size_t max_block_samples)
    : slots_(capacity), slot_samples_(std::max<std::size_t>(max_block_samples, 1)) {
  if (capacity == 0) throw std::invalid_argument("queue size must be at least 1");
  for (auto& s : slots_) s.samples.resize(slot_samples_);
}

bool BlockQueue::push_one(const float* samples, std::size_t n) {
  std::uint64_t w = write_.load(std::memory_order_relaxed);
  std::uint64_t r = read_.load(std::memory_order_acquire);
  // The acquire load of read_ ensures the consumer has finished copying out of a slot before it is
  // filled again.
  if (w - r >= slots_.size()) return false;
  Slot& slot = slots_[w % slots_.size()];
  std::memcpy(slot.samples.data(), samples, n * sizeof(float));
  slot.length = n;
  // Publishes the slot: data and length must be written before this release store, which the
  // consumer's acquire load pairs with.
  write_.store(w + 1, std::memory_order_release);
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_one();
  return true;
}

bool BlockQueue::try_push(const float* samples, std::size_t n) {
  bool all = true;
  while (n > 0) {
    std::size_t take = std::min(n, slot_samples_);
    // The push stands left of &&, so later pieces are still tried after one was dropped.
    all = push_one(samples, take) && all;
    samples += take;
    n -= take;
  }
  return all;
}

void BlockQueue::push_end(std::optional<std::string> error) {
  {
    // The error is stored before the counter rises, so a consumer that sees the new count finds
    // its entry.
    std::lock_guard lock(error_mutex_);
    errors_.push_back(std::move(error));
  }
  ends_posted_.fetch_add(1, std::memory_order_release);
  signal_.fetch_add(1, std::memory_order_release);
  signal_.notify_all();
}

std::optional<bool> BlockQueue::try_pop(std::vector<float>& out, std::optional<std::string>& error) {
  std::uint64_t r = read_.load(std::memory_order_relaxed);
  // Blocks are looked at before markers, which lets the queue drain before the end is reported.
  if (r < write_.load(std::memory_order_acquire)) {
    const Slot& slot = slots_[r % slots_.size()];
    out.assign(slot.samples.begin(), slot.samples.begin() + static_cast<std::ptrdiff_t>(slot.length));
    read_.store(r + 1, std::memory_order_release);
    return true;
  }
  if (ends_taken_ < ends_posted_.load(std::memory_order_acquire)) {
    std::lock_guard lock(error_mutex_);
    error = errors_[ends_taken_];
    ++ends_taken_;
    return false;
  }
  return std::nullopt;
}

bool BlockQueue::pop(std::vector<float>& out, std::optional<std::string>& error) {
  for (;;) {
    // Read before try_pop(): an entry arriving in between changes the value, so the wait returns
    // at once instead of missing it.
    std::uint32_t seen = signal_.load(std::memory_order_acquire);
    if (auto got = try_pop(out, error)) return *got;
    signal_.wait(seen, std::memory_order_acquire);
  }
}

std::optional<bool> BlockQueue::pop_until(std::vector<float>& out, std::optional<std::string>& error,
                                          std::chrono::steady_clock::time_point deadline) {
  // The ring's signal has no timed wait; a short poll bounds the wait
  // instead, which only the consumer thread pays for.
  constexpr auto POLL = std::chrono::milliseconds(2);
  for (;;) {
    if (auto got = try_pop(out, error)) return got;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(POLL, deadline - now));
  }
}

// Two separate loads, so the result is only an estimate while the other side is working.
std::size_t BlockQueue::size() const {
  return static_cast<std::size_t>(write_.load() - read_.load());
}

}  // namespace zorvik::audio
