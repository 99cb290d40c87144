/*
 * Converts interleaved float audio between two fixed rates through one libsoxr stream that lives
 * as long as its object. The vector overload sizes its space with max_output and passes the work
 * to the pointer overload, which drives soxr. Filter state carries over between calls, so blocks
 * must arrive in stream order.
 */
#include "zorvik/audio/resampler.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace zorvik::audio {

struct Resampler::Impl {
  soxr_t soxr = nullptr;
  ~Impl() {
    if (soxr) soxr_delete(soxr);
  }
};

Resampler::Resampler(double in_rate, double out_rate, int channels)
    : impl_(std::make_unique<Impl>()), in_rate_(in_rate), out_rate_(out_rate), channels_(channels) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  impl_->soxr = soxr_create(in_rate, out_rate, static_cast<unsigned>(channels), &err, &io, &q, &rt);
  if (err || !impl_->soxr) {
    throw std::runtime_error(std::string("resampler could not be created: ") + (err ? err : "?"));
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Resampler::~Resampler() = default;

// Counts frames, not floats: 100 frames from 48000 to 44100 Hz give 91.875, rounded up to 92, plus
// 64 is 156.
std::size_t Resampler::max_output(std::size_t frames) const {
  return static_cast<std::size_t>(std::ceil(static_cast<double>(frames) * out_rate_ / in_rate_)) + 64;
}

std::size_t Resampler::process(const float* in, std::size_t frames, float* out,
                               std::size_t out_capacity) {
  // A null or empty input would end the stream (libsoxr's flush): never.
  if (frames == 0 || in == nullptr) return 0;
  std::size_t total = 0;
  std::size_t consumed = 0;
  // soxr may take the input in parts when the output space runs short.
  for (int round = 0; round < 8; ++round) {
    // Counts are per channel while the pointers step over floats, hence the factor channels_ in
    // the offsets.
    std::size_t idone = 0, odone = 0;
    soxr_error_t err = soxr_process(impl_->soxr, in + consumed * channels_, frames - consumed, &idone,
                                    out + total * channels_, out_capacity - total, &odone);
    if (err) throw std::runtime_error(std::string("resampling failed: ") + err);
    consumed += idone;
    total += odone;
    if (consumed >= frames || total >= out_capacity) break;
  }
  return total;
}

void Resampler::process(const float* in, std::size_t frames, std::vector<float>& out) {
  std::size_t cap = max_output(frames);
  std::size_t old = out.size();
  // Grows to the worst case, then trims to what was written; samples already in the vector stay in
  // front.
  out.resize(old + cap * static_cast<std::size_t>(channels_));
  std::size_t n = process(in, frames, out.data() + old, cap);
  out.resize(old + n * static_cast<std::size_t>(channels_));
}

}  // namespace zorvik::audio
