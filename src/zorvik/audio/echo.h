#pragma once
// Echo analysis: the impulse response from a known played signal to its
// recording (regularised deconvolution in the frequency domain), its strongest
// taps, and the delayed copies relative to the main arrival.
//
// Pure functions: no state, callable from any thread at the same time.
#include <span>
#include <utility>
#include <vector>

namespace zorvik::audio {

inline constexpr double REGULARIZATION = 0.001;
inline constexpr double GUARD_MS = 1.5;
inline constexpr double COPY_THRESHOLD = 0.3;

struct ImpulseOptions {
  double max_ms = 120.0;
  double regularization = REGULARIZATION;
};

// Element d is the path's gain at a delay of d samples; at most
// max(1, int(rate * max_ms / 1000)) elements. A silent or constant source
// gives that many zeros.
std::vector<double> impulse_response(std::span<const double> source, std::span<const double> heard,
                                     int rate, ImpulseOptions options = {});
std::vector<double> impulse_response(std::span<const float> source, std::span<const float> heard,
                                     int rate, ImpulseOptions options = {});

// (delay in ms, level relative to the strongest magnitude) pairs.
using Taps = std::vector<std::pair<double, double>>;

struct PeakOptions {
  double guard_ms = GUARD_MS;
  int count = 6;
};

// Up to `count` strongest taps, each clearing a guard zone around itself, in
// ascending order of delay. Throws std::invalid_argument for rate <= 0.
Taps peaks(std::span<const double> response, int rate, PeakOptions options = {});

struct CopyOptions {
  double threshold = COPY_THRESHOLD;
};

// The taps above `threshold` other than the main (strongest) one, with their
// delays relative to it.
Taps describe_copies(std::span<const double> response, int rate, CopyOptions options = {});

}  // namespace zorvik::audio
