#pragma once
// Streaming float32 resampling through libsoxr. Every streaming resampler of
// the program (capture, playback sinks, pass-through) uses one quality:
// RESAMPLER_QUALITY, libsoxr's high-quality recipe. A stream is fed block by
// block and never ended: the samples held in the filter's delay stay there.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace zorvik::audio {

inline constexpr std::string_view RESAMPLER_QUALITY = "HQ";

class Resampler {
 public:
  // Interleaved float32 with `channels` channels from `in_rate` to
  // `out_rate` Hz. Throws std::runtime_error when libsoxr refuses.
  Resampler(double in_rate, double out_rate, int channels = 1);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Feeds `frames` frames and appends the output available so far (possibly
  // none) to `out`. Allocates only when `out` lacks capacity.
  void process(const float* in, std::size_t frames, std::vector<float>& out);
  // As process, into a caller's buffer of `out_capacity` frames; returns the
  // frames written. Allocation-free.
  std::size_t process(const float* in, std::size_t frames, float* out, std::size_t out_capacity);

  // Output frames that `frames` input frames yield at most (rounded up, with
  // slack for the filter's burst).
  std::size_t max_output(std::size_t frames) const;

  double in_rate() const { return in_rate_; }
  double out_rate() const { return out_rate_; }
  int channels() const { return channels_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  double in_rate_;
  double out_rate_;
  int channels_;
};

}  // namespace zorvik::audio
