#include "zorvik/modes/live_translator_capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zorvik::modes {

ChunkCutter::ChunkCutter(std::size_t chunk_samples, std::size_t max_burst)
    : chunk_(chunk_samples), buf_(chunk_samples + max_burst) {}

void ChunkCutter::push(std::span<const float> out, const Emit& emit) {
  std::size_t off = 0;
  while (off < out.size()) {
    // Fill the buffer as far as it goes; a burst longer than the buffer is
    // taken in pieces, which cuts the same chunks.
    const std::size_t take = std::min(out.size() - off, buf_.size() - n_);
    std::memcpy(buf_.data() + n_, out.data() + off, take * sizeof(float));
    n_ += take;
    off += take;
    std::size_t start = 0;
    while (n_ - start >= chunk_) {
      emit(std::span<const float>(buf_.data() + start, chunk_));
      start += chunk_;
    }
    if (start > 0) {
      std::memmove(buf_.data(), buf_.data() + start, (n_ - start) * sizeof(float));
      n_ -= start;
    }
  }
}

void ChunkCutter::flush(const Emit& emit) {
  if (n_ == 0) return;
  emit(std::span<const float>(buf_.data(), n_));
  n_ = 0;
}

}  // namespace zorvik::modes
