/*
 * Estimates how a played signal reaches a recording and reads the delayed copies out of that
 * estimate. The regularised division of the two spectra gives a response whose sample index is the
 * delay of heard behind source; peaks picks its strongest separated taps, and describe_copies
 * restates them relative to the strongest one. No state is kept between calls, so the same rate
 * must be passed at each stage for the milliseconds to agree.
 */
#include "zorvik/audio/echo.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <numeric>
#include <stdexcept>

#include "zorvik/audio/fft.h"

namespace zorvik::audio {

namespace {

// Drops the fraction: 44100 Hz and 2.5 ms give 110.25, hence 110. The comparison also turns zero,
// negative and NaN lengths into 1.
std::size_t response_length(int rate, double max_ms) {
  const double l = std::trunc(static_cast<double>(rate) * max_ms / 1000.0);
  return l >= 1.0 ? static_cast<std::size_t>(l) : 1;
}

// Copies x zero-filled into the transform's input with its mean removed.
void load_centred(std::span<const double> x, std::span<double> in) {
  const double mean = x.empty() ? 0.0 : std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) in[i] = x[i] - mean;
  std::fill(in.begin() + static_cast<std::ptrdiff_t>(x.size()), in.end(), 0.0);
}

}  // namespace

std::vector<double> impulse_response(std::span<const double> source, std::span<const double> heard,
                                     int rate, ImpulseOptions options) {
  const std::size_t n = std::min(source.size(), heard.size());
  const std::size_t out_len = response_length(rate, options.max_ms);
  // A constant source carries nothing to deconvolve by. Its centred copy is
  // not always exactly zero (the mean rounds), and dividing by the rounding
  // residue's power would return noise scaled up by many orders.
  const auto a = source.first(n);
  if (n == 0 || std::adjacent_find(a.begin(), a.end(), std::not_equal_to<>()) == a.end()) {
    return std::vector<double>(out_len, 0.0);
  }
  // At least twice n, because the transform is circular: without the zero padding, late echoes
  // would wrap round onto early delays. For n = 1000 the size becomes 2048.
  std::size_t size = 4;
  while (size < 2 * std::max<std::size_t>(n, 2)) size *= 2;

  RealForward fa(size), fb(size);
  load_centred(source.first(n), fa.input());
  load_centred(heard.first(n), fb.input());
  fa.run();
  fb.run();
  const auto sa = fa.output();
  const auto sb = fb.output();
  const std::size_t bins = fa.bins();
  std::vector<double> power(bins);
  double total = 0.0;
  for (std::size_t j = 0; j < bins; ++j) {
    power[j] = std::norm(sa[j]);
    total += power[j];
  }
  const double mean_power = total / static_cast<double>(bins);
  if (!(mean_power > 0.0)) return std::vector<double>(out_len, 0.0);

  RealInverse inv(size);
  auto h = inv.input();
  // Scaling by the mean power makes the damping independent of the source's level. It keeps bins
  // where the source has little energy from blowing up noise in the division.
  const double floor = options.regularization * mean_power;
  for (std::size_t j = 0; j < bins; ++j) h[j] = sb[j] * std::conj(sa[j]) / (power[j] + floor);
  inv.run();
  const auto out = inv.output();
  // Holds at most size samples, so a short input can return fewer than out_len values.
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(out_len, size))};
}

std::vector<double> impulse_response(std::span<const float> source, std::span<const float> heard,
                                     int rate, ImpulseOptions options) {
  const std::vector<double> a(source.begin(), source.end()), b(heard.begin(), heard.end());
  return impulse_response(std::span<const double>(a), std::span<const double>(b), rate, options);
}

Taps peaks(std::span<const double> response, int rate, PeakOptions options) {
  if (rate <= 0) throw std::invalid_argument("sample rate must be positive");
  std::vector<double> scratch(response.size());
  // Magnitudes let a polarity-inverted echo count like any other.
  std::transform(response.begin(), response.end(), scratch.begin(), [](double v) { return std::abs(v); });
  const double top = scratch.empty() ? 0.0 : *std::max_element(scratch.begin(), scratch.end());
  Taps found;
  if (!(top > 0.0)) return found;
  const double g = std::trunc(static_cast<double>(rate) * options.guard_ms / 1000.0);
  const std::size_t guard = g >= 1.0 ? static_cast<std::size_t>(g) : 1;
  for (int pick = 0; pick < options.count; ++pick) {
    const auto best = std::max_element(scratch.begin(), scratch.end());
    // Everything left is zeroed or silent, so fewer than count taps may come back.
    if (!(*best > 0.0)) break;
    const auto index = static_cast<std::size_t>(best - scratch.begin());
    // The level is relative to the strongest sample, so the first pick has level 1.
    found.emplace_back(static_cast<double>(index) / static_cast<double>(rate) * 1000.0, *best / top);
    // The zone reaches `guard` samples before the pick and guard - 1 after.
    const std::size_t from = index >= guard ? index - guard : 0;
    const std::size_t to = std::min(scratch.size(), index + guard);
    std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(from), scratch.begin() + static_cast<std::ptrdiff_t>(to), 0.0);
  }
  // Picks arrive by strength; callers get them by delay.
  std::sort(found.begin(), found.end());
  return found;
}

Taps describe_copies(std::span<const double> response, int rate, CopyOptions options) {
  const Taps found = peaks(response, rate);
  Taps copies;
  if (found.empty()) return copies;
  // max_element keeps the first of equal levels: the earliest wins.
  const auto main = std::max_element(found.begin(), found.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  const double main_ms = main->first;
  for (const auto& [delay, level] : found) {
    // Negative for a tap ahead of the strongest. Taps at 5 ms (level 1) and 30 ms (level 0.4) give
    // a copy at 25 ms if the threshold is below 0.4; the distance test drops the main tap itself,
    // at 0.
    const double rel = delay - main_ms;
    if (level > options.threshold && std::abs(rel) > GUARD_MS / 2) copies.emplace_back(rel, level);
  }
  return copies;
}

}  // namespace zorvik::audio
