#pragma once
// The producing side of the speak slot's upload stream, as plain pieces the
// capture thread puts together: float samples to 16-bit PCM, the block
// level, and the cutting of gated audio into 100 ms chunks.
//
// Everything here runs on the capture thread ("zorvik-capture"); nothing
// allocates per frame once the cutter has been built.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace zorvik::modes {

// One sample to 16-bit PCM: times 32767, clamped to [-32768, 32767],
// truncated toward zero. Not-a-number gives 0.
std::int16_t pcm16_sample(float x) noexcept;

// Samples to little-endian 16-bit PCM bytes (two per sample).
std::string to_pcm16(std::span<const float> samples);

// The block's largest absolute sample (0.0 for an empty block; not-a-number
// samples are skipped).
float block_peak(std::span<const float> samples) noexcept;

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
