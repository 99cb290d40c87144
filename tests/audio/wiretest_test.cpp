#include "zorvik/audio/wiretest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace zorvik::audio {
namespace {

constexpr int WIRE_RATE = 48000;
constexpr std::size_t WIN = 240;  // samples per analysis window at 48 kHz

std::vector<double> sine(std::size_t n, double hz, double amp, int rate = WIRE_RATE, double phi = 0.0) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phi);
  }
  return x;
}

std::vector<double> tone_seconds(double seconds, double hz = TONE_HZ, double amp = TONE_AMP) {
  return sine(static_cast<std::size_t>(seconds * WIRE_RATE), hz, amp);
}

WireResult run(const std::vector<double>& x, AnalyseOptions options = {}) {
  return analyse(std::span<const double>(x), WIRE_RATE, options);
}

TEST(MakeTone, BlocksJoinIntoOneSineWithinTheAmplitude) {
  std::vector<float> whole(2 * 441), first(441), second(441);
  make_tone(whole, 7, 44100);
  make_tone(first, 7, 44100);
  make_tone(second, 7 + 441, 44100);
  for (std::size_t i = 0; i < 441; ++i) {
    ASSERT_EQ(whole[i], first[i]) << i;
    ASSERT_EQ(whole[441 + i], second[i]) << i;
  }
  std::vector<float> block(4800);
  make_tone(block, 0, WIRE_RATE);
  EXPECT_EQ(block[0], 0.0f);
  float peak = 0;
  for (float v : block) peak = std::max(peak, std::abs(v));
  EXPECT_LE(peak, 0.25f);
  EXPECT_GT(peak, 0.2499f);
  std::vector<float> none;
  make_tone(none, 5, WIRE_RATE);  // an empty block writes nothing and does not fault
}

TEST(PeakHz, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<double> x;
    double expected;
  };
  std::vector<double> nyquist(8);
  for (std::size_t i = 0; i < nyquist.size(); ++i) nyquist[i] = (i % 2 == 0) ? 1.0 : -1.0;
  const std::vector<Case> cases = {
      {"zeros: bin 1, no refinement", std::vector<double>(16, 0.0), 1000.0 / 16},
      {"two samples: bin 1 is the last", {0.3, -0.1}, 1000.0 / 2},
      {"three samples: bin 1 is the last", {0.3, -0.1, 0.2}, 1000.0 / 3},
      {"peak in the last bin is not refined", nyquist, 4 * 1000.0 / 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_peak_hz(std::span<const double>(c.x), 1000), c.expected) << c.name;
  }
  const std::vector<double> one{0.5};
  EXPECT_THROW(_peak_hz(std::span<const double>(one), 1000), std::invalid_argument);
  const std::vector<double> empty;
  EXPECT_THROW(_peak_hz(std::span<const double>(empty), 1000), std::invalid_argument);
}

TEST(PeakHz, SteadyToneWithinAFractionOfABin) {
  for (std::size_t n : {4800u, 48000u, 44101u}) {
    const auto x = sine(n, TONE_HZ, 0.25);
    const double bin = static_cast<double>(WIRE_RATE) / static_cast<double>(n);
    EXPECT_NEAR(_peak_hz(std::span<const double>(x), WIRE_RATE), TONE_HZ, 0.05 * bin) << n;
  }
}

TEST(Envelope, WholeWindowsOnlyAndPhaseIndependent) {
  auto x = sine(10 * WIN + 3, 1000.0, 0.3);
  const auto env = _envelope(std::span<const double>(x), 1000.0, WIRE_RATE, WIN);
  ASSERT_EQ(env.size(), 10u);
  x[10 * WIN] = x[10 * WIN + 1] = x[10 * WIN + 2] = 50.0;  // the tail beyond the last window
  EXPECT_EQ(_envelope(std::span<const double>(x), 1000.0, WIRE_RATE, WIN), env);
  for (double phi : {0.0, 0.4, 1.7, 3.0, -2.2}) {
    const auto y = sine(10 * WIN, 1000.0, 0.3, WIRE_RATE, phi);  // 5 whole cycles per window
    for (double v : _envelope(std::span<const double>(y), 1000.0, WIRE_RATE, WIN)) {
      ASSERT_NEAR(v, 0.3, 1e-12) << phi;
    }
  }
  EXPECT_TRUE(_envelope(std::span<const double>(x).first(WIN - 1), 1000.0, WIRE_RATE, WIN).empty());
  EXPECT_THROW(_envelope(std::span<const double>(x), 1000.0, WIRE_RATE, 0), std::invalid_argument);
}

TEST(ResidualSnr, PureSineIsFiniteShortSegmentIsNan) {
  // The tone on the fit's own time base: nothing is left over to call noise.
  std::vector<double> x(48000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.25 * std::sin(2.0 * std::numbers::pi * TONE_HZ * (static_cast<double>(i) / WIRE_RATE));
  }
  EXPECT_NEAR(_residual_snr(x, TONE_HZ, WIRE_RATE), 10 * std::log10(0.03125 / 1e-30), 0.05);  // ~284.9
  EXPECT_TRUE(std::isnan(_residual_snr(std::span<const double>(x).first(2399), TONE_HZ, WIRE_RATE)));
  EXPECT_FALSE(std::isnan(_residual_snr(std::span<const double>(x).first(2400), TONE_HZ, WIRE_RATE)));
  // Below 64 samples per block the block is 64 samples long.
  const auto slow = sine(64, 50.0, 0.25, 1000);
  EXPECT_TRUE(std::isnan(_residual_snr(std::span<const double>(slow).first(63), 50.0, 1000)));
  EXPECT_FALSE(std::isnan(_residual_snr(slow, 50.0, 1000)));
}

TEST(Analyse, LengthsAndThresholds) {
  struct Case {
    const char* name;
    std::vector<double> x;
    AnalyseOptions options;
    double seconds;  // 0 for an empty result
  };
  const std::vector<Case> cases = {
      {"192,000 samples are analysed whole", tone_seconds(4.0), {}, 4.0},
      {"192,001 samples lose 96,000 at each end", sine(192001, TONE_HZ, TONE_AMP), {}, 0},
      {"23,999 samples are too short", sine(23999, TONE_HZ, TONE_AMP), {.skip_s = 0}, 0},
      {"24,000 samples of tone are enough", sine(24000, TONE_HZ, TONE_AMP), {.skip_s = 0}, 0.5},
      {"negative skip drops nothing", sine(24000, TONE_HZ, TONE_AMP), {.skip_s = -1}, 0.5},
      {"800 live windows stay whole", sine(800 * WIN, TONE_HZ, TONE_AMP), {.skip_s = 0}, 4.0},
      {"801 live windows lose 200 at each end", sine(801 * WIN, TONE_HZ, TONE_AMP), {.skip_s = 0}, 2.005},
      {"silence", std::vector<double>(5 * WIRE_RATE, 0.0), {}, 0},
      {"silence at the threshold itself", std::vector<double>(WIRE_RATE, 0.0), {.amp = 0.0, .skip_s = 0}, 0},
      {"just under a fifth of amp", tone_seconds(2.0, 1000.0, 0.05), {.amp = 0.25 * (1 + 1e-6), .skip_s = 0}, 0},
      {"just over a fifth of amp", tone_seconds(2.0, 1000.0, 0.05), {.amp = 0.25 * (1 - 1e-6), .skip_s = 0}, 2.0},
  };
  for (const auto& c : cases) {
    const auto r = run(c.x, c.options);
    if (c.seconds == 0) {
      EXPECT_TRUE(r.empty()) << c.name;
      EXPECT_EQ(r.entries().size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(r.empty()) << c.name;
      EXPECT_NEAR(r.at("seconds"), c.seconds, 1e-9) << c.name;
    }
  }
}

TEST(Analyse, BurstShorterThanHalfASecondIsEmptyAndSilenceAroundIsNotMeasured) {
  std::vector<double> x(3 * WIRE_RATE, 0.0);
  const auto burst = sine(100 * WIN, TONE_HZ, TONE_AMP);  // 0.5 s minus nothing: exactly 24,000
  std::copy(burst.begin(), burst.end() - static_cast<std::ptrdiff_t>(WIN), x.begin() + WIRE_RATE);
  EXPECT_TRUE(run(x, {.skip_s = 0}).empty());
  std::copy(burst.begin(), burst.end(), x.begin() + WIRE_RATE);
  const auto r = run(x, {.skip_s = 0});
  ASSERT_FALSE(r.empty());
  EXPECT_NEAR(r.at("seconds"), 0.5, 1e-9);
  EXPECT_EQ(r.at("gaps"), 0.0);
}

TEST(Analyse, CleanToneKeepsItsKeysInOrder) {
  const auto r = run(tone_seconds(10.0));
  const std::vector<std::string> keys = {"seconds", "level_db", "level_error_db", "snr_db", "gaps",
                                         "lost_ms", "lost_pct", "longest_gap_ms", "jumps", "drift_ppm"};
  ASSERT_EQ(r.entries().size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(r.entries()[i].first, keys[i]);
  EXPECT_NEAR(r.at("level_db"), 20 * std::log10(0.25), 0.01);
  EXPECT_NEAR(r.at("level_error_db"), 0.0, 0.01);
  EXPECT_GT(r.at("snr_db"), 100.0);
  for (const char* k : {"gaps", "lost_ms", "lost_pct", "longest_gap_ms", "jumps"}) EXPECT_EQ(r.at(k), 0.0) << k;
  EXPECT_NEAR(r.at("drift_ppm"), 0.0, 1.0);
  EXPECT_FALSE(r.find("empty").has_value());
  EXPECT_THROW((void)r.at("latency_ms"), std::out_of_range);
}

// 24 s of tone: the default ends (2 s) and margins (1 s) leave 18 s.
std::vector<double> long_tone() { return tone_seconds(24.0); }

// Zeroes `windows` whole analysis windows from window `first` (200 a second).
void zero_windows(std::vector<double>& x, std::size_t first, std::size_t windows) {
  std::fill_n(x.begin() + static_cast<std::ptrdiff_t>(first * WIN), windows * WIN, 0.0);
}

TEST(Analyse, DropoutsAreCountedAndTimed) {
  auto x = long_tone();
  zero_windows(x, 2400, 3);
  auto r = run(x);
  EXPECT_NEAR(r.at("seconds"), 18.0, 1e-9);
  EXPECT_EQ(r.at("gaps"), 1.0);
  EXPECT_NEAR(r.at("lost_ms"), 15.0, 1e-9);
  EXPECT_NEAR(r.at("longest_gap_ms"), 15.0, 1e-9);
  EXPECT_NEAR(r.at("lost_pct"), 15.0 / 18000.0 * 100.0, 1e-9);

  x = long_tone();
  zero_windows(x, 1600, 2);
  zero_windows(x, 2800, 5);
  r = run(x);
  EXPECT_EQ(r.at("gaps"), 2.0);
  EXPECT_NEAR(r.at("lost_ms"), 35.0, 1e-9);
  EXPECT_NEAR(r.at("longest_gap_ms"), 25.0, 1e-9);
  EXPECT_LT(r.at("snr_db"), 40.0);  // a dropout is noise to the block fit

  // Low windows that run to the end of the stretch are one dropout too.
  x = long_tone();
  zero_windows(x, 21 * 200 - 3, 3);  // the stretch ends at 21 s
  r = run(x);
  EXPECT_EQ(r.at("gaps"), 1.0);
  EXPECT_NEAR(r.at("lost_ms"), 15.0, 1e-9);
}

TEST(Analyse, DriftFollowsTheReceivedFrequency) {
  for (double ppm : {100.0, -100.0, 1000.0, -1000.0}) {
    const auto r = run(tone_seconds(24.0, TONE_HZ * (1 + ppm * 1e-6)));
    EXPECT_NEAR(r.at("drift_ppm"), ppm, 3.0) << ppm;
    EXPECT_EQ(r.at("gaps"), 0.0) << ppm;
    EXPECT_EQ(r.at("jumps"), 0.0) << ppm;  // a steady rotation is no jump
  }
}

TEST(Analyse, NoiseAndLevel) {
  for (double down_db : {40.0, 60.0}) {
    auto x = long_tone();
    std::mt19937 gen(42);
    const double noise_rms = std::sqrt(TONE_AMP * TONE_AMP / 2 / std::pow(10.0, down_db / 10));
    std::normal_distribution<double> noise(0.0, noise_rms);
    for (auto& v : x) v += noise(gen);
    const auto r = run(x);
    EXPECT_NEAR(r.at("snr_db"), down_db, 1.0) << down_db;
    EXPECT_EQ(r.at("gaps"), 0.0) << down_db;
  }
  const auto quiet = tone_seconds(24.0, TONE_HZ, TONE_AMP * std::pow(10.0, -6.0 / 20));
  EXPECT_NEAR(run(quiet).at("level_error_db"), -6.0, 0.05);
  // The nominal level follows amp.
  EXPECT_NEAR(run(quiet, {.amp = TONE_AMP / 2}).at("level_error_db"), -6.0 + 20 * std::log10(2.0), 0.05);
}

TEST(Analyse, SlippedSamplesAreAPhaseJumpNotAGap) {
  auto x = long_tone();
  const auto at = static_cast<std::ptrdiff_t>(12.3 * WIRE_RATE) + 17;
  x.erase(x.begin() + at, x.begin() + at + 12);
  const auto r = run(x);
  EXPECT_GE(r.at("jumps"), 1.0);
  EXPECT_EQ(r.at("gaps"), 0.0);
}

// A wire fault injected into a recording of the tone at `rate`.
struct Fault {
  const char* name;
  double lost_ms;  // a stretch taken out (negative: repeated)
  double every_s;  // 0: once, at each of the positions; else all along
};

// 3 s of tone at `rate` with the fault at `at_s` (or every `every_s` from
// 0.875 s on), and white noise `noise_db` under the tone (none when 0).
std::vector<double> faulty(const Fault& f, int rate, double at_s, double noise_db) {
  auto x = sine(static_cast<std::size_t>(3.0 * rate), TONE_HZ, TONE_AMP, rate);
  const auto n = static_cast<std::ptrdiff_t>(std::lround(std::abs(f.lost_ms) * rate / 1000.0));
  std::vector<double> positions;
  if (f.every_s > 0) {
    for (double t = 0.875; t < 2.2; t += f.every_s) positions.push_back(t);
  } else if (f.lost_ms != 0) {
    positions.push_back(at_s);
  }
  // From the end backwards, so earlier positions stay where they were.
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    const auto at = static_cast<std::ptrdiff_t>(*it * rate);
    if (f.lost_ms > 0) {
      x.erase(x.begin() + at, x.begin() + at + n);
    } else {
      std::vector<double> again(x.begin() + at - n, x.begin() + at);
      x.insert(x.begin() + at, again.begin(), again.end());
    }
  }
  if (noise_db > 0) {
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, std::sqrt(TONE_AMP * TONE_AMP / 2 / std::pow(10.0, noise_db / 10)));
    for (auto& v : x) v += noise(gen);
  }
  return x;
}

// A lost or repeated block turns the phase by a few hundredths of a radian
// only; the block fit still sees that no single sine runs across it. Each
// fault: one glitch where it is, and no dropout (the level never dips); the
// clean control finds nothing. Positions inside the analysed stretch (the
// middle half, 0.75 to 2.25 s): a block boundary of the fit at 48 kHz
// (1.25 s) and a place inside a block.
void expect_faults_found(int rate, double noise_db) {
  const Fault faults[] = {
      {"clean", 0.0, 0.0},          {"lost 5 ms", 5.0, 0.0},      {"lost 10 ms", 10.0, 0.0},
      {"lost 20 ms", 20.0, 0.0},    {"repeated 5 ms", -5.0, 0.0}, {"repeated 10 ms", -10.0, 0.0},
      {"10 ms lost every 0.5 s", 10.0, 0.5},
  };
  for (const Fault& f : faults) {
    for (double at : {1.25, 1.5123}) {
      SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(at) + " s");
      const auto x = faulty(f, rate, at, noise_db);
      const auto r = analyse(std::span<const double>(x), rate, {.skip_s = 0, .short_edges = true});
      ASSERT_FALSE(r.empty());
      EXPECT_EQ(r.at("gaps"), 0.0);
      // From 0.875 s every 0.5 s: all three inside the analysed stretch.
      const double expected = f.lost_ms == 0 ? 0.0 : f.every_s > 0 ? 3.0 : 1.0;
      EXPECT_EQ(r.at("jumps"), expected);
      if (f.every_s > 0 || f.lost_ms == 0) break;  // the positions do not matter
    }
  }
}

TEST(Analyse, LostAndRepeatedBlocksAreGlitchesOnADigitalWire) { expect_faults_found(48000, 0.0); }

// Noise 60 dB under the tone (over the clean verdict's 55): the margin above
// the median block still separates every fault from the noise.
TEST(Analyse, LostAndRepeatedBlocksAreGlitchesOverANoiseFloor) { expect_faults_found(48000, 60.0); }

TEST(Analyse, LostAndRepeatedBlocksAreGlitchesAt44100Hz) { expect_faults_found(44100, 60.0); }

// The sender starts late and stops early within the recording: the tone's
// own ends bound what is measured, so a short clean run measures clean.
TEST(Analyse, ShortEdgesFollowTheToneWhereverItStartsAndEnds) {
  for (double tone_s : {2.0, 3.0, 4.0}) {
    for (double late_s : {0.3, 1.9, 2.6}) {
      SCOPED_TRACE(std::to_string(tone_s) + " s of tone, " + std::to_string(late_s) + " s late");
      std::vector<float> x(static_cast<std::size_t>((tone_s + 4.0) * WIRE_RATE), 0.0f);
      std::vector<float> tone(static_cast<std::size_t>(tone_s * WIRE_RATE));
      make_tone(tone, 0, WIRE_RATE);
      // The jitter buffer's fade in and out.
      const std::size_t fade = WIRE_RATE / 400;
      for (std::size_t i = 0; i < fade; ++i) {
        const float g = static_cast<float>(i) / static_cast<float>(fade);
        tone[i] *= g;
        tone[tone.size() - 1 - i] *= g;
      }
      std::copy(tone.begin(), tone.end(), x.begin() + static_cast<std::ptrdiff_t>(late_s * WIRE_RATE));
      const auto r = analyse(std::span<const float>(x), WIRE_RATE, {.skip_s = 0, .short_edges = true});
      ASSERT_FALSE(r.empty());
      EXPECT_NEAR(r.at("seconds"), tone_s / 2, 0.02);
      EXPECT_EQ(r.at("gaps"), 0.0);
      EXPECT_EQ(r.at("jumps"), 0.0);
      EXPECT_GT(r.at("snr_db"), 100.0);
    }
  }
  // Past four seconds the ends lose a second each, as without short edges.
  const auto x = tone_seconds(6.0);
  EXPECT_NEAR(run(x, {.skip_s = 0, .short_edges = true}).at("seconds"), 4.0, 1e-9);
}

TEST(Analyse, FloatRecordingMatchesItsWidenedCopy) {
  const auto x = tone_seconds(6.0);
  const std::vector<float> f(x.begin(), x.end());
  const std::vector<double> widened(f.begin(), f.end());
  EXPECT_EQ(analyse(std::span<const float>(f), WIRE_RATE).entries(),
            analyse(std::span<const double>(widened), WIRE_RATE).entries());
}

}  // namespace
}  // namespace zorvik::audio
