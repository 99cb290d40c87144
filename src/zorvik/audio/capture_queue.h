#pragma once
// The bounded block queue between an audio producer (a device callback or a
// reader thread) and the thread that pulls frames.
//
// Lock-free single-producer/single-consumer ring of preallocated slots: a
// push copies into a slot and never waits or allocates; a full ring drops the
// newest block. End markers never need room: they are counted beside the
// ring, so a stop can always end the sequence, and the consumer still gets
// every block queued before the marker first.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::audio {

class BlockQueue {
 public:
  BlockQueue(std::size_t capacity, std::size_t max_block_samples);

  // Producer side (one producer at a time). Copies `n` samples as one block
  // (split into several when longer than a slot); false when the ring was
  // full and the block was dropped.
  bool try_push(const float* samples, std::size_t n);

  // Any thread: queues an end marker, with the failure that ended the
  // producer when there is one. Never waits.
  void push_end(std::optional<std::string> error = std::nullopt);

  // Consumer side. Waits for the next entry: a block (copied into `out`,
  // replacing its content) gives true; an end marker gives false and sets
  // `error` to the failure carried by the marker (none after a plain stop).
  bool pop(std::vector<float>& out, std::optional<std::string>& error);

  // As pop, but waits only until `deadline`: none when nothing came by then.
  std::optional<bool> pop_until(std::vector<float>& out, std::optional<std::string>& error,
                                std::chrono::steady_clock::time_point deadline);

  // Non-waiting pop; none when nothing is queued.
  std::optional<bool> try_pop(std::vector<float>& out, std::optional<std::string>& error);

  std::size_t capacity() const { return slots_.size(); }
  std::size_t size() const;

 private:
  struct Slot {
    std::vector<float> samples;
    std::size_t length = 0;
  };
  bool push_one(const float* samples, std::size_t n);

  std::vector<Slot> slots_;
  std::size_t slot_samples_;
  std::atomic<std::uint64_t> write_{0};  // producer
  std::atomic<std::uint64_t> read_{0};   // consumer
  std::atomic<std::uint64_t> ends_posted_{0};
  std::uint64_t ends_taken_ = 0;  // consumer only
  std::atomic<std::uint32_t> signal_{0};  // bumped on every push and marker
  std::mutex error_mutex_;  // marker side only, never the audio callback
  std::vector<std::optional<std::string>> errors_;
};

}  // namespace zorvik::audio
