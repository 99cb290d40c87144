#include "zorvik/audio/mixer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace zorvik::audio {
namespace {

std::vector<float> ramp(int n, float first) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(StreamMixer, CapacityFromLagAndRate) {
  struct Case {
    double lag_s;
    int rate;
    std::int64_t cap;
  };
  const Case cases[] = {
      {0.5, 16000, 8000}, {0.01, 16, 1}, {0.0, 16000, 1}, {-1.0, 16000, 1}, {0.25, 48000, 12000}};
  for (const auto& c : cases) {
    EXPECT_EQ(StreamMixer(c.lag_s, c.rate).capacity(), c.cap) << c.lag_s << " s at " << c.rate;
  }
  EXPECT_EQ(StreamMixer().capacity(), 8000);
}

TEST(StreamMixer, PushKeepsTheNewestCapacity) {
  StreamMixer m;
  m.push(std::vector<float>{});
  EXPECT_EQ(m.pending(), 0);
  m.push(ramp(10000, 0));
  EXPECT_EQ(m.pending(), 8000);
  m.push(ramp(1600, 10000));
  EXPECT_EQ(m.pending(), 8000);
  // 10000 - 8000 + 1600 oldest are gone.
  const std::vector<float> got = m.take(8000);
  EXPECT_EQ(got, ramp(8000, 3600));
  EXPECT_EQ(m.pending(), 0);
}

TEST(StreamMixer, TakeFillsUpWithZeros) {
  StreamMixer m;
  const std::vector<float> before = ramp(1000, 1);
  m.push(before);
  EXPECT_TRUE(m.take(0).empty());
  EXPECT_TRUE(m.take(-5).empty());
  EXPECT_EQ(m.pending(), 1000);
  std::vector<float> want = before;
  want.resize(1600, 0.0f);
  EXPECT_EQ(m.take(1600), want);
  EXPECT_EQ(m.pending(), 0);
}

TEST(StreamMixer, TakeAcrossTheRingEdge) {
  StreamMixer m(0.5, 20);  // 10 samples
  m.push(ramp(7, 1));
  EXPECT_EQ(m.take(5), ramp(5, 1));
  m.push(ramp(6, 100));  // wraps
  EXPECT_EQ(m.take(8), (std::vector<float>{6, 7, 100, 101, 102, 103, 104, 105}));
}

TEST(StreamMixer, MixAddsAndClips) {
  StreamMixer m;
  m.push(std::vector<float>{0.5f, -0.4f});
  EXPECT_EQ(m.mix({0.8f, -0.9f, 1.5f}), (std::vector<float>{1.0f, -1.0f, 1.0f}));
  EXPECT_EQ(m.pending(), 0);
}

TEST(StreamMixer, MixWithNothingOrSilenceQueuedPassesTheBlockUnclipped) {
  std::vector<float> block(1600, 0.1f);
  block[7] = 1.7f;
  block[8] = -2.0f;
  StreamMixer m;
  EXPECT_EQ(m.mix(block), block);
  m.push(std::vector<float>(1000, 0.0f));
  EXPECT_EQ(m.mix(block), block);
  EXPECT_EQ(m.pending(), 0);  // the zeros were consumed
}

TEST(StreamMixer, ClearDropsEverything) {
  StreamMixer m;
  m.push(ramp(500, 1));
  m.clear();
  EXPECT_EQ(m.pending(), 0);
  const std::vector<float> block(4, 0.25f);
  EXPECT_EQ(m.mix(block), block);
  m.push(ramp(3, 1));  // usable again after a clear
  EXPECT_EQ(m.take(3), ramp(3, 1));
}

// The listen slot reports both counters: samples dropped by push and blocks
// that carried microphone audio, silent blocks not counted.
TEST(StreamMixer, CountsDroppedSamplesAndMixedBlocks) {
  StreamMixer m(0.5, 20);  // 10 samples
  EXPECT_EQ(m.dropped(), 0);
  EXPECT_EQ(m.mixed(), 0);
  struct Step {
    int push;          // samples pushed (0: none)
    int mix;           // block size mixed (0: none)
    float queued;      // value pushed
    std::int64_t dropped, mixed;
  };
  const Step steps[] = {
      {6, 0, 0.1f, 0, 0},    // fits
      {6, 0, 0.1f, 2, 0},    // two oldest go
      {25, 0, 0.1f, 27, 0},  // 15 of the block and all 10 queued
      {0, 4, 0.0f, 27, 1},   // audio queued: counted
      {4, 0, 0.0f, 27, 1},   // silence queued...
      {0, 10, 0.0f, 27, 2},  // ...beside six samples of audio: counted
      {0, 10, 0.0f, 27, 2},  // nothing queued: not counted
      {3, 3, 0.0f, 27, 2},   // only silence: not counted
  };
  for (const auto& s : steps) {
    if (s.push) m.push(std::vector<float>(static_cast<std::size_t>(s.push), s.queued));
    if (s.mix) m.mix(std::vector<float>(static_cast<std::size_t>(s.mix), 0.2f));
    EXPECT_EQ(m.dropped(), s.dropped) << s.push << "/" << s.mix;
    EXPECT_EQ(m.mixed(), s.mixed) << s.push << "/" << s.mix;
  }
  m.clear();
  EXPECT_EQ(m.dropped(), 27);  // clearing is no drop
}

}  // namespace
}  // namespace zorvik::audio
