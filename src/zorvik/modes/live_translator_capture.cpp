#include "zorvik/modes/live_translator_capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zorvik::modes {

std::int16_t pcm16_sample(float x) noexcept {
  if (std::isnan(x)) return 0;
  double v = static_cast<double>(x) * 32767.0;
  v = std::clamp(v, -32768.0, 32767.0);
  return static_cast<std::int16_t>(v);  // truncation toward zero
}

std::string to_pcm16(std::span<const float> samples) {
  std::string out(samples.size() * 2, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto v = static_cast<std::uint16_t>(pcm16_sample(samples[i]));
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

float block_peak(std::span<const float> samples) noexcept {
  float peak = 0.0f;
  for (float s : samples) {
    const float a = std::fabs(s);
    if (a > peak) peak = a;  // NaN compares false
  }
  return peak;
}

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
