#include "zorvik/audio/wiretest.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <numeric>
#include <stdexcept>

#include "zorvik/audio/fft.h"

namespace zorvik::audio {

namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;

// Samples advanced by one rotation of a phasor before the phasor is set
// afresh from the exact angle: the rounding of a few hundred complex products
// stays near 1e-14, far below anything the analysis resolves, while sine and
// cosine are evaluated once per stretch instead of once per sample.
constexpr std::size_t ANCHOR = 256;

double median(std::vector<double> v) {
  const std::size_t n = v.size();
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(v.begin(), mid, v.end());
  const double upper = *mid;
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(v.begin(), mid);
  return (lower + upper) / 2.0;
}

// Complex mean of each whole window of x demodulated at hz, the phase
// reference being x[0]; the samples after the last whole window are dropped.
// Each window starts from the exact angle of its first sample and rotates
// from there (float samples are widened one by one, so a float recording and
// its double copy give the same figures).
template <class T>
std::vector<std::complex<double>> window_means(std::span<const T> x, double hz, int rate, std::size_t win) {
  if (win < 1) throw std::invalid_argument("window length must be at least 1");
  const std::size_t m = x.size() / win;
  std::vector<std::complex<double>> z(m);
  const double step = -TWO_PI * hz;
  const double r = static_cast<double>(rate);
  const std::complex<double> turn = std::polar(1.0, step / r);
  for (std::size_t w = 0; w < m; ++w) {
    std::complex<double> sum{0.0, 0.0};
    const std::size_t base = w * win;
    std::complex<double> rot;
    for (std::size_t k = 0; k < win; ++k) {
      const std::size_t i = base + k;
      if (k % ANCHOR == 0) {
        const double angle = step * static_cast<double>(i) / r;
        rot = {std::cos(angle), std::sin(angle)};
      }
      sum += static_cast<double>(x[i]) * rot;
      rot *= turn;
    }
    z[w] = sum / static_cast<double>(win);
  }
  return z;
}

// The symmetric Hann window applied to x into `out`, w[i] = 0.5 - 0.5 cos(2 pi
// i / (n - 1)), the cosine rotated between exact anchors.
template <class T>
void hann_into(std::span<const T> x, std::span<double> out) {
  const std::size_t n = x.size();
  if (n == 1) {
    out[0] = static_cast<double>(x[0]);
    return;
  }
  const double span_len = static_cast<double>(n - 1);
  const std::complex<double> turn = std::polar(1.0, TWO_PI / span_len);
  std::complex<double> rot;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % ANCHOR == 0) {
      const double angle = TWO_PI * static_cast<double>(i) / span_len;
      rot = {std::cos(angle), std::sin(angle)};
    }
    out[i] = static_cast<double>(x[i]) * (0.5 - 0.5 * rot.real());
    rot *= turn;
  }
}

// On `fft`, re-planned for x's length: the analysis's two transforms share
// one buffer.
template <class T>
double peak_hz(std::span<const T> x, int rate, RealForward& fft) {
  const std::size_t n = x.size();
  if (n < 2) throw std::invalid_argument("peak frequency needs at least two samples");
  if (fft.size() != n) fft.resize(n);
  hann_into(x, fft.input());
  fft.run();
  const auto out = fft.output();
  const std::size_t bins = fft.bins();
  // The largest magnitude is the largest squared magnitude: no root per bin.
  std::size_t k = 1;
  double best = std::norm(out[1]);
  for (std::size_t j = 2; j < bins; ++j) {
    const double p = std::norm(out[j]);
    if (p > best) {
      best = p;
      k = j;
    }
  }
  const double r = static_cast<double>(rate);
  const double nd = static_cast<double>(n);
  if (k + 1 >= bins) return static_cast<double>(k) * r / nd;
  const double a0 = std::log(std::abs(out[k - 1]) + 1e-30);
  const double a1 = std::log(std::abs(out[k]) + 1e-30);
  const double a2 = std::log(std::abs(out[k + 1]) + 1e-30);
  const double denom = a0 - 2.0 * a1 + a2;
  const double delta = denom == 0.0 ? 0.0 : 0.5 * (a0 - a2) / denom;
  return (static_cast<double>(k) + delta) * r / nd;
}

template <class T>
double peak_hz(std::span<const T> x, int rate) {
  if (x.size() < 2) throw std::invalid_argument("peak frequency needs at least two samples");
  RealForward fft(x.size());
  return peak_hz(x, rate, fft);
}

template <class T>
std::vector<double> envelope(std::span<const T> x, double hz, int rate, std::size_t win) {
  const auto z = window_means(x, hz, rate, win);
  std::vector<double> env(z.size());
  for (std::size_t i = 0; i < z.size(); ++i) env[i] = 2.0 * std::abs(z[i]);
  return env;
}

// Unwraps a phase track: a step of more than pi either way is folded back by
// whole turns, carried into every later value; a step of exactly pi stays.
void unwrap(std::vector<double>& p) {
  double correction = 0.0;
  for (std::size_t i = 1; i < p.size(); ++i) {
    const double raw_prev = p[i - 1] - correction;
    const double dd = p[i] - raw_prev;
    double ddmod = std::fmod(dd + std::numbers::pi, TWO_PI);
    if (ddmod < 0) ddmod += TWO_PI;
    ddmod -= std::numbers::pi;
    if (ddmod == -std::numbers::pi && dd > 0) ddmod = std::numbers::pi;
    double fix = ddmod - dd;
    if (std::abs(dd) < std::numbers::pi) fix = 0.0;
    correction += fix;
    p[i] += correction;
  }
}

}  // namespace

void make_tone(std::span<float> out, std::int64_t phase, int rate, double amp) {
  const double omega = TWO_PI * TONE_HZ;
  const double r = static_cast<double>(rate);
  const double p = static_cast<double>(phase);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = (static_cast<double>(i) + p) / r;
    out[i] = static_cast<float>(amp * std::sin(omega * t));
  }
}

double _peak_hz(std::span<const double> x, int rate) { return peak_hz(x, rate); }
double _peak_hz(std::span<const float> x, int rate) { return peak_hz(x, rate); }

std::vector<double> _envelope(std::span<const double> x, double hz, int rate, std::size_t win) {
  return envelope(x, hz, rate, win);
}
std::vector<double> _envelope(std::span<const float> x, double hz, int rate, std::size_t win) {
  return envelope(x, hz, rate, win);
}

namespace {

struct BlockFit {
  double signal = 0.0;    // power of the fitted tone
  double residual = 0.0;  // power of what it leaves
};

// The tone at `hz` fitted anew (amplitude and phase) to each whole block of
// `length` samples of `seg`.
template <class T>
std::vector<BlockFit> block_fits(std::span<const T> seg, double hz, int rate, std::size_t length) {
  const std::size_t count = seg.size() / length;
  std::vector<BlockFit> out(count);
  const double r = static_cast<double>(rate);
  const double omega = TWO_PI * hz;
  std::vector<double> cos_t(length), sin_t(length);
  for (std::size_t row = 0; row < count; ++row) {
    double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
    const std::size_t base = row * length;
    for (std::size_t c = 0; c < length; ++c) {
      const double t = static_cast<double>(base + c) / r;
      const double co = std::cos(omega * t), si = std::sin(omega * t);
      cos_t[c] = co;
      sin_t[c] = si;
      const double v = static_cast<double>(seg[base + c]);
      cc += co * co;
      ss += si * si;
      cs += co * si;
      xc += v * co;
      xs += v * si;
    }
    double det = cc * ss - cs * cs;
    if (std::abs(det) < 1e-12) det = 1e-12;
    const double a = (ss * xc - cs * xs) / det;
    const double b = (cc * xs - cs * xc) / det;
    double signal_sum = 0.0, noise_sum = 0.0;
    for (std::size_t c = 0; c < length; ++c) {
      const double fit = a * cos_t[c] + b * sin_t[c];
      const double res = static_cast<double>(seg[base + c]) - fit;
      signal_sum += fit * fit;
      noise_sum += res * res;
    }
    out[row] = {signal_sum / static_cast<double>(length), noise_sum / static_cast<double>(length)};
  }
  return out;
}

std::size_t fit_block_length(int rate, double block_s) {
  return std::max<std::size_t>(64, static_cast<std::size_t>(std::trunc(static_cast<double>(rate) * block_s)));
}

double snr_of(const std::vector<BlockFit>& fits) {
  if (fits.empty()) return std::numeric_limits<double>::quiet_NaN();
  double signal = 0.0, noise = 0.0;
  for (const auto& f : fits) {
    signal += f.signal;
    noise += f.residual;
  }
  // Mean powers over every sample used, the floor applied to the mean.
  const double count = static_cast<double>(fits.size());
  return 10.0 * std::log10((signal / count) / std::max(noise / count, 1e-30));
}

template <class T>
double residual_snr(std::span<const T> seg, double hz, int rate, ResidualSnrOptions options) {
  return snr_of(block_fits(seg, hz, rate, fit_block_length(rate, options.block_s)));
}

// The blocks whose residual stands GLITCH_DB above the median block's and
// within GLITCH_FLOOR_DB of their own tone.
std::vector<bool> glitch_blocks(const std::vector<BlockFit>& fits) {
  std::vector<bool> out(fits.size(), false);
  if (fits.empty()) return out;
  std::vector<double> residuals;
  residuals.reserve(fits.size());
  for (const auto& f : fits) residuals.push_back(f.residual);
  const double typical = median(residuals);
  const double above = std::pow(10.0, GLITCH_DB / 10.0);
  const double floor = std::pow(10.0, GLITCH_FLOOR_DB / 10.0);
  for (std::size_t i = 0; i < fits.size(); ++i) {
    out[i] = fits[i].residual > typical * above && fits[i].residual > fits[i].signal * floor;
  }
  return out;
}

}  // namespace

double _residual_snr(std::span<const double> seg, double hz, int rate, ResidualSnrOptions options) {
  return residual_snr(seg, hz, rate, options);
}

std::optional<double> WireResult::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

double WireResult::at(std::string_view key) const {
  if (auto v = find(key)) return *v;
  throw std::out_of_range("no figure named " + std::string(key));
}

namespace {

// The recording is read in its own sample type and every sample widened
// where it is used: no double copy of the whole recording is made.
template <class T>
WireResult analyse_samples(std::span<const T> recorded, int rate, const AnalyseOptions& options) {
  std::span<const T> x = recorded;
  if (options.skip_s > 0) {
    const auto k = static_cast<std::size_t>(std::trunc(static_cast<double>(rate) * options.skip_s));
    if (x.size() > 2 * k) x = x.subspan(k, x.size() - 2 * k);
  }
  const std::size_t half_second = static_cast<std::size_t>(rate / 2);
  if (x.size() < half_second) return WireResult::make_empty();
  const std::size_t win =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::trunc(static_cast<double>(rate) * WINDOW_S)));
  const auto edge = static_cast<std::size_t>(std::trunc(EDGE_S / WINDOW_S));

  RealForward fft(x.size());
  const double rough = peak_hz(x, rate, fft);
  const auto env0 = envelope(x, rough, rate, win);
  const double live_floor = options.amp * 0.2;
  const auto is_live = [&](double v) { return v > live_floor; };
  const auto first = std::find_if(env0.begin(), env0.end(), is_live);
  if (first == env0.end()) return WireResult::make_empty();
  std::size_t lo = static_cast<std::size_t>(first - env0.begin());
  std::size_t hi = env0.size() - static_cast<std::size_t>(std::find_if(env0.rbegin(), env0.rend(), is_live) - env0.rbegin());
  if (hi - lo > 4 * edge) {
    lo += edge;
    hi -= edge;
  } else if (options.short_edges) {
    const std::size_t quarter = (hi - lo) / 4;
    lo += quarter;
    hi -= quarter;
  }
  const auto seg = x.subspan(lo * win, (hi - lo) * win);
  if (seg.size() < half_second) return WireResult::make_empty();

  const double f_hat = peak_hz(seg, rate, fft);
  const auto z = window_means(seg, f_hat, rate, win);
  const std::size_t m = z.size();
  std::vector<double> level(m), phase(m);
  for (std::size_t i = 0; i < m; ++i) {
    const double env = 2.0 * std::abs(z[i]);
    level[i] = 20.0 * std::log10(std::max(env, 1e-12));
    phase[i] = std::arg(z[i]);
  }
  unwrap(phase);
  const double secs = static_cast<double>(m) * WINDOW_S;
  const double nominal_db = 20.0 * std::log10(options.amp);
  const double ref_db = median(level);

  std::vector<double> gaps;
  std::size_t run = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (level[i] < ref_db - DROP_DB) {
      ++run;
    } else if (run != 0) {
      gaps.push_back(static_cast<double>(run) * WINDOW_S * 1000.0);
      run = 0;
    }
  }
  if (run != 0) gaps.push_back(static_cast<double>(run) * WINDOW_S * 1000.0);

  // Least-squares line through the phase track: what is left over is the
  // phase's wobble around the steady rotation a small frequency error leaves.
  const double md = static_cast<double>(m);
  const double mean_i = (md - 1.0) / 2.0;
  const double mean_p = std::accumulate(phase.begin(), phase.end(), 0.0) / md;
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double di = static_cast<double>(i) - mean_i;
    sxy += di * (phase[i] - mean_p);
    sxx += di * di;
  }
  const double slope = sxx > 0 ? sxy / sxx : 0.0;
  const double intercept = mean_p - slope * mean_i;
  // Glitches are looked for on two grids of blocks, the second shifted by
  // half a block: a slip right at a block boundary leaves both blocks of one
  // grid clean, but falls in the middle of a block of the other. Marks are
  // kept per half block.
  const std::size_t block = fit_block_length(rate, ResidualSnrOptions{}.block_s);
  const std::size_t half = block / 2;
  const auto fits = block_fits(seg, f_hat, rate, block);
  std::vector<bool> broken(seg.size() / half + 1, false);
  const auto mark = [&](const std::vector<BlockFit>& grid, std::size_t first_half) {
    const std::vector<bool> flagged = glitch_blocks(grid);
    for (std::size_t i = 0; i < flagged.size(); ++i) {
      if (!flagged[i]) continue;
      broken[first_half + 2 * i] = true;
      broken[first_half + 2 * i + 1] = true;
    }
  };
  mark(fits, 0);
  if (seg.size() > half) mark(block_fits(seg.subspan(half), f_hat, rate, block), 1);
  double prev = phase[0] - intercept;
  for (std::size_t i = 1; i < m; ++i) {
    const double resid = phase[i] - (slope * static_cast<double>(i) + intercept);
    if (std::abs(resid - prev) > JUMP_RAD) broken[std::min(i * win / half, broken.size() - 1)] = true;
    prev = resid;
  }
  // One lost stretch spoils neighbouring blocks: a run of marks is one place.
  std::size_t jumps = 0;
  for (std::size_t i = 0; i < broken.size(); ++i) {
    if (broken[i] && (i == 0 || !broken[i - 1])) ++jumps;
  }

  const double snr = snr_of(fits);
  const double lost = std::accumulate(gaps.begin(), gaps.end(), 0.0);
  const double lost_pct = secs == 0.0 ? 0.0 : lost / (secs * 1000.0) * 100.0;
  const double longest = gaps.empty() ? 0.0 : *std::max_element(gaps.begin(), gaps.end());
  return WireResult({{"seconds", secs},
                     {"level_db", ref_db},
                     {"level_error_db", ref_db - nominal_db},
                     {"snr_db", snr},
                     {"gaps", static_cast<double>(gaps.size())},
                     {"lost_ms", lost},
                     {"lost_pct", lost_pct},
                     {"longest_gap_ms", longest},
                     {"jumps", static_cast<double>(jumps)},
                     {"drift_ppm", (f_hat / TONE_HZ - 1.0) * 1000000.0}});
}

}  // namespace

WireResult analyse(std::span<const float> recorded, int rate, AnalyseOptions options) {
  return analyse_samples(recorded, rate, options);
}

WireResult analyse(std::span<const double> recorded, int rate, AnalyseOptions options) {
  return analyse_samples(recorded, rate, options);
}

}  // namespace zorvik::audio
