/*
 * Checks the echo analysis on synthetic signals whose answer is known beforehand. Seeded noise and
 * an altered copy of it go through ir into impulse_response, and the response is handed to peaks
 * or describe_copies, which turn it into pairs of delay in milliseconds and level. The last two
 * tests skip the transform and write taps straight into a response, so that guard zones,
 * thresholds and ties can be checked to the sample.
 */
#include "zorvik/audio/echo.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

namespace zorvik::audio {
namespace {

constexpr int RATE = 48000;

std::vector<double> noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> d(0.0, 0.2);
  std::vector<double> x(n);
  for (auto& v : x) v = d(gen);
  return x;
}

std::vector<double> ir(const std::vector<double>& a, const std::vector<double>& b, int rate = RATE,
                       ImpulseOptions o = {}) {
  return impulse_response(std::span<const double>(a), std::span<const double>(b), rate, o);
}

TEST(ImpulseResponse, IdentityIsAUnitImpulseWithoutCopies) {
  const auto src = noise(4000);
  const auto h = ir(src, src);
  // 5760 samples at 48 kHz and the 1920 expected at 16 kHz further down are both 120 ms, the span
  // used when max_ms is left alone.
  ASSERT_EQ(h.size(), 5760u);
  const auto top = std::max_element(h.begin(), h.end());
  EXPECT_EQ(top, h.begin());
  EXPECT_LT(*top, 1.0);
  EXPECT_GT(*top, 0.99);
  const auto taps = peaks(h, RATE);
  ASSERT_FALSE(taps.empty());
  // Levels are relative to the strongest tap, so this is exactly 1.0 although the raw peak lies
  // just below it.
  EXPECT_EQ(taps.front(), std::make_pair(0.0, 1.0));
  EXPECT_TRUE(describe_copies(h, RATE).empty());

  // The raw response keeps the absolute level, which the relative levels from peaks cannot show.
  std::vector<double> half(src);
  for (auto& v : half) v *= 0.5;
  EXPECT_NEAR(ir(src, half)[0], 0.5, 0.005);
}

TEST(ImpulseResponse, DelayedCopyIsOneCopyAtItsDelay) {
  const std::size_t n = RATE;
  const std::size_t d = 960;  // 20 ms
  const auto src = noise(n);
  std::vector<double> heard(src);
  for (std::size_t i = d; i < n; ++i) heard[i] += 0.5 * src[i - d];
  const auto copies = describe_copies(ir(src, heard), RATE);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NEAR(copies[0].first, 20.0, 1e-9);
  // The delayed copy is cut off at the end of the buffer, so only 47040 of 48000 samples
  // contribute: 0.5 * 0.98 = 0.49.
  EXPECT_NEAR(copies[0].second, 0.5 * static_cast<double>(n - d) / n, 0.01);
}

TEST(ImpulseResponse, SilentAndShortInputs) {
  struct Case {
    const char* name;
    std::vector<double> source, heard;
    int rate;
    std::size_t length;
  };
  // A source without variation, silent or constant, must give zeros of full length, and a zero
  // rate must give a single value instead of failing.
  const std::vector<Case> cases = {
      {"silent source at 48 kHz", std::vector<double>(3000, 0.0), noise(3000), RATE, 5760},
      {"constant source at 16 kHz", std::vector<double>(100, 0.3), noise(50), 16000, 1920},
      {"empty heard", noise(100), {}, RATE, 5760},
      {"zero rate", noise(100), noise(100), 0, 1},
      {"short: the transform is shorter than the span", noise(10), noise(10), RATE, 32},
  };
  for (const auto& c : cases) {
    const auto h = ir(c.source, c.heard, c.rate);
    EXPECT_EQ(h.size(), c.length) << c.name;
    // Skips the zero-rate row and the short row; the latter correlates real noise, so zeros are
    // not expected there.
    if (c.length > 32) {
      EXPECT_TRUE(std::all_of(h.begin(), h.end(), [](double v) { return v == 0.0; })) << c.name;
      EXPECT_TRUE(describe_copies(h, c.rate).empty()) << c.name;
    }
  }
  const std::vector<float> f(200, 0.0f);
  EXPECT_EQ(impulse_response(std::span<const float>(f), std::span<const float>(f), RATE, {.max_ms = 10}).size(), 480u);
}

TEST(Peaks, GuardZonesAndCounts) {
  // 3 samples of guard at 1 kHz: a pick at 10 clears 7..12, so 13 and 6 stay.
  std::vector<double> r(20, 0.0);
  // Picks go by magnitude, so this negative tap is the strongest and is reported as 1.0.
  r[10] = -1.0;
  // These are larger than the taps at 13 and 6, so a guard zone that is too narrow would let them
  // take the remaining picks.
  for (int i : {7, 8, 9, 11, 12}) r[i] = 0.9;
  r[13] = 0.8;
  r[6] = 0.7;
  const PeakOptions three{.guard_ms = 3.0, .count = 3};
  // Ordered by delay, not by strength.
  const Taps expected = {{6.0, 0.7}, {10.0, 1.0}, {13.0, 0.8}};
  EXPECT_EQ(peaks(r, 1000, three), expected);
  EXPECT_TRUE(peaks(r, 1000, {.count = 0}).empty());
  // Three taps inside one guard zone: one pick clears them all.
  const std::vector<double> close = {0.0, 0.5, 1.0, 0.5, 0.0};
  EXPECT_EQ(peaks(close, 1000, {.guard_ms = 3.0, .count = 6}).size(), 1u);
  EXPECT_TRUE(peaks(std::vector<double>(10, 0.0), 1000).empty());
  EXPECT_TRUE(peaks(std::vector<double>{}, 1000).empty());
  EXPECT_THROW(peaks(r, 0), std::invalid_argument);
}

TEST(DescribeCopies, MainTapThresholdAndTies) {
  std::vector<double> r(2000, 0.0);
  r[100] = 1.0;
  r[580] = -1.0;  // equal magnitude, 10 ms later: the earlier one is the main tap
  r[1060] = 0.3;  // exactly the threshold: no copy
  r[1540] = 0.3 + 1e-9;
  const auto copies = describe_copies(r, RATE);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_NEAR(copies[0].first, 10.0, 1e-9);
  EXPECT_EQ(copies[0].second, 1.0);
  EXPECT_NEAR(copies[1].first, 30.0, 1e-9);
  // The tap at 580 equals the main one, and a level must exceed the threshold, so even that tap
  // drops out.
  EXPECT_TRUE(describe_copies(r, RATE, {.threshold = 1.0}).empty());
}

}  // namespace
}  // namespace zorvik::audio
