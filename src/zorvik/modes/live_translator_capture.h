#pragma once
// The producing side of the speak slot's upload stream: the cutting of
// gated audio into 100 ms chunks (the sample conversion and the block level
// are shared with the listen slot, in common.h).
//
// Everything here runs on the capture thread ("zorvik-capture"); nothing
// allocates per frame once the cutter has been built.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "zorvik/modes/common.h"

namespace zorvik::modes {

// Cuts what the speech gate lets through into chunks of `chunk_samples`.
// `push` adds the gate's output for one frame and emits every full chunk;
// `flush` emits the remainder as one short chunk (the closing edge of a
// burst); `drop` forgets it. Fewer than `chunk_samples` samples stay pending
// between calls.
class ChunkCutter {
 public:
  using Emit = std::function<void(std::span<const float> chunk)>;

  // `max_burst` bounds one push (the gate's pre-roll burst) so the buffer is
  // sized once here.
  explicit ChunkCutter(std::size_t chunk_samples, std::size_t max_burst = 64 * 512);

  void push(std::span<const float> out, const Emit& emit);
  void flush(const Emit& emit);
  void drop() noexcept { n_ = 0; }
  std::size_t pending() const noexcept { return n_; }

 private:
  std::size_t chunk_;
  std::vector<float> buf_;
  std::size_t n_ = 0;
};

}  // namespace zorvik::modes
