// A producer, the output callback and a diagnostics reader on one buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "zorvik/audio/jitter.h"
#include "zorvik/audio/mixer.h"

namespace zorvik::audio {
namespace {

// A ramp 1, 2, 3, ... goes in; with fades off every delivered sample is
// either silence or a ramp value, so the non-zero output must rise strictly:
// drops may skip values, but nothing may repeat or go back.
TEST(JitterConcurrency, RampComesOutMonotonicWithoutDuplicates) {
  JitterOptions o;
  o.rate = 48000;
  o.channels = 2;
  o.target_ms = 5.0;
  o.max_ms = 40.0;  // small, so that overflows happen too
  o.fade_ms = 0.0;
  o.prime_timeout_ms = 2.0;
  JitterBuffer jb(o);

  constexpr int TOTAL = 400000;
  std::atomic<bool> done{false};

  std::thread producer([&] {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> size(1, 700);
    std::vector<float> block;
    int next = 1;
    while (next <= TOTAL && !done) {
      const int n = std::min(size(rng), TOTAL - next + 1);
      block.resize(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) block[i] = static_cast<float>(next + i);
      jb.write(block);  // mono, widened to both channels
      next += n;
      if (rng() % 4 == 0) std::this_thread::yield();
    }
    done = true;
  });

  std::thread observer([&] {
    double last_underruns = 0;
    while (!done) {
      const Stats s = jb.stats();
      const double u = *find_stat(s, "underruns");
      EXPECT_GE(u, last_underruns);
      last_underruns = u;
      EXPECT_GE(jb.target_ms(), 5.0);
      std::this_thread::yield();
    }
  });

  float last = 0.0f;
  std::int64_t delivered = 0;
  std::int64_t faults = 0;
  std::vector<float> out(256 * 2);
  bool stop = false;
  while (!stop && faults == 0) {
    stop = done.load() && jb.pending_frames() == 0;
    jb.read_into(out);
    for (std::size_t f = 0; f < out.size(); f += 2) {
      const float v = out[f];
      if (out[f + 1] != v || (v != 0.0f && v <= last)) {
        ADD_FAILURE() << "sample " << v << " (other channel " << out[f + 1] << ") after " << last;
        ++faults;
        break;
      }
      if (v == 0.0f) continue;
      last = v;
      ++delivered;
    }
  }
  done = true;
  producer.join();
  observer.join();

  EXPECT_GT(delivered, 0);
  EXPECT_EQ(delivered + jb.dropped_frames(), TOTAL)
      << "every frame is played or counted as dropped";
}

TEST(MixerConcurrency, PushedRampIsTakenInOrder) {
  StreamMixer m(0.05, 16000);  // 800 samples
  constexpr int TOTAL = 200000;
  constexpr float SCALE = 1.0f / 262144;  // exact, and keeps the ramp below 1
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<float> block(160);
    for (int next = 1; next <= TOTAL && !done; next += 160) {
      for (int i = 0; i < 160; ++i) block[i] = static_cast<float>(next + i) * SCALE;
      m.push(block);
      if (next % 1600 == 1) std::this_thread::yield();
    }
    done = true;
  });
  float last = 0.0f;
  bool ordered = true;
  while (ordered && (!done || m.pending() > 0)) {
    for (float v : m.mix(std::vector<float>(100, 0.0f))) {
      if (v == 0.0f) continue;
      ordered = ordered && v > last;
      last = v;
    }
  }
  done = true;
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, TOTAL * SCALE);
}

}  // namespace
}  // namespace zorvik::audio
