#include "zorvik/audio/jitter.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "support/counting_allocator.h"
#include "support/jitter_peer.h"

namespace zorvik::audio {
namespace {

// At 1000 Hz one frame is one millisecond, which keeps the numbers readable.
constexpr int JITTER_RATE = 1000;

JitterOptions small(double target_ms, double max_ms) {
  JitterOptions o;
  o.rate = JITTER_RATE;
  o.channels = 1;
  o.target_ms = target_ms;
  o.max_ms = max_ms;
  o.fade_ms = 0.0;
  return o;
}

// 1, 2, 3, ... so that every frame says where it came from.
std::vector<float> rising(int n, float first = 1.0f) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), first);
  return v;
}

struct Read {
  bool full;
  std::vector<float> out;
};

Read read(JitterBuffer& jb, int frames) {
  std::vector<float> out(static_cast<std::size_t>(frames) * jb.channels(), -99.0f);
  const bool full = jb.read_into(out);
  return {full, out};
}

std::vector<float> values(std::initializer_list<float> v) { return v; }

JitterOptions sink_preset(int rate) {
  JitterOptions o;
  o.rate = rate;
  o.channels = 1;
  o.target_ms = 120.0;
  o.min_target_ms = 80.0;
  o.max_target_ms = 400.0;
  o.max_ms = 30000.0;
  return o;
}

struct Derived {
  int rate;
  std::int64_t cap, min_target, max_target, target, grow, calm, fade, prime_limit, trim_above;
};

TEST(JitterDerived, SinkPresetSizesAtDeviceRates) {
  const Derived table[] = {
      {48000, 1440001, 3840, 19200, 5760, 480, 960000, 120, 12000, 0},
      {44100, 1323001, 3528, 17640, 5292, 441, 882000, 110, 11025, 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.rate);
    JitterBuffer jb(sink_preset(row.rate));
    EXPECT_EQ(jb.capacity_frames(), row.cap);
    EXPECT_EQ(jb.min_target_frames(), row.min_target);
    EXPECT_EQ(jb.max_target_frames(), row.max_target);
    EXPECT_EQ(jb.target_frames(), row.target);
    EXPECT_EQ(jb.grow_frames(), row.grow);
    EXPECT_EQ(jb.calm_frames(), row.calm);
    EXPECT_EQ(jb.fade_frames(), row.fade);
    EXPECT_EQ(jb.prime_limit_frames(), row.prime_limit);
    EXPECT_EQ(jb.trim_above_frames(), row.trim_above);
  }
}

TEST(JitterDerived, ClampsInsteadOfRejecting) {
  struct Case {
    const char* what;
    JitterOptions options;
    std::int64_t cap, min_target, max_target, target, fade;
  };
  JitterOptions required = small(100, 1000);
  required.min_target_ms.reset();
  required.max_target_ms.reset();
  required.fade_ms = 2.5;  // 2.5 frames: rounds to the even 2
  JitterOptions zero_max = small(100, 0);
  JitterOptions min_above_cap = small(50, 10);
  min_above_cap.min_target_ms = 500;
  JitterOptions negative = small(-5, 20);
  negative.fade_ms = -3;
  negative.max_target_ms = 500;
  const Case cases[] = {
      // Only the required arguments: the floor is the initial target and
      // the ceiling 0.6 x max_ms.
      {"required only", required, 1001, 100, 600, 100, 2},
      // No capacity: a ring of three rows holding two frames.
      {"zero max", zero_max, 3, 100, 2, 2, 0},
      // A floor above the ring leaves target and ceiling at the ring's size.
      {"floor above ring", min_above_cap, 11, 500, 10, 10, 0},
      // Negative durations count as 0; the ceiling is cut to the ring.
      {"negative", negative, 21, 1, 20, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JitterBuffer jb(c.options);
    EXPECT_EQ(jb.capacity_frames(), c.cap);
    EXPECT_EQ(jb.min_target_frames(), c.min_target);
    EXPECT_EQ(jb.max_target_frames(), c.max_target);
    EXPECT_EQ(jb.target_frames(), c.target);
    EXPECT_EQ(jb.fade_frames(), c.fade);
  }
}

TEST(JitterDerived, RateBelowOneIsRefused) {
  for (int rate : {0, -48000}) {
    JitterOptions o = small(10, 100);
    o.rate = rate;
    EXPECT_THROW(JitterBuffer{o}, std::invalid_argument);
  }
}

TEST(JitterDerived, FreshStatsAreZeroButTheTarget) {
  JitterBuffer jb(sink_preset(48000));
  const Stats s = jb.stats();
  ASSERT_EQ(s.size(), 6u);
  const char* keys[] = {"underruns",  "overflows", "dropped_ms",
                        "starved_ms", "buffer_ms", "target_ms"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(s[i].first, keys[i]);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(s[i].second, 0.0) << keys[i];
  EXPECT_DOUBLE_EQ(s[5].second, 120.0);
  EXPECT_EQ(find_stat(s, "target_ms"), 120.0);
  EXPECT_FALSE(find_stat(s, "xruns").has_value());
}

TEST(JitterWrite, EmptyBlockChangesNothing) {
  JitterBuffer jb(small(2, 10));
  jb.write(std::vector<float>{});
  EXPECT_EQ(jb.pending_frames(), 0);
  jb.write(rising(2));
  // Still priming at exactly the old state: two frames reach the target.
  const Read r = read(jb, 2);
  EXPECT_TRUE(r.full);
  EXPECT_EQ(r.out, values({1, 2}));
}

TEST(JitterWrite, ChannelLayouts) {
  JitterOptions o = small(2, 10);
  o.channels = 2;
  {
    JitterBuffer jb(o);
    jb.write(values({0.25f, -0.5f}));  // mono into stereo: both channels
    const Read r = read(jb, 2);
    EXPECT_EQ(r.out, values({0.25f, 0.25f, -0.5f, -0.5f}));
  }
  {
    JitterBuffer jb(o);
    jb.write_frames(values({1, 2, 3, 4, 5, 6, 7, 8}), 4);  // extra columns dropped
    const Read r = read(jb, 2);
    EXPECT_EQ(r.out, values({1, 2, 5, 6}));
  }
  {
    o.channels = 3;
    JitterBuffer jb(o);
    EXPECT_THROW(jb.write_frames(values({1, 2, 3, 4}), 2), std::invalid_argument);
    EXPECT_EQ(jb.pending_frames(), 0);
  }
}

TEST(JitterWrite, OversizedBlockKeepsItsNewestFrames) {
  // Ring of 11 rows: at most 10 frames.
  JitterBuffer empty(small(5, 10));
  empty.write(rising(25));
  EXPECT_EQ(empty.pending_frames(), 10);
  EXPECT_EQ(empty.overflows(), 0);
  EXPECT_EQ(empty.dropped_frames(), 0);
  EXPECT_EQ(read(empty, 10).out, rising(10, 16));

  JitterBuffer filled(small(5, 10));
  filled.write(rising(3, 100));
  filled.write(rising(25));
  EXPECT_EQ(filled.pending_frames(), 10);
  EXPECT_EQ(filled.overflows(), 1);
  EXPECT_EQ(filled.dropped_frames(), 3);  // the old fill only, not the cut front
  EXPECT_EQ(read(filled, 10).out, rising(10, 16));
}

TEST(JitterWrite, OverflowKeepsAtMostTheTargetOfOldAudio) {
  struct Case {
    int fill, block, target;
    std::int64_t kept;  // min(fill, target, 10 - block)
  };
  const Case cases[] = {
      {9, 3, 4, 4},   // the target bounds what stays
      {9, 8, 4, 2},   // the block bounds it
      {10, 1, 4, 4},  // full ring, one more frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fill << "+" << c.block);
    JitterBuffer jb(small(c.target, 10));
    jb.write(rising(c.fill));
    jb.write(rising(c.block, 1000));
    EXPECT_EQ(jb.overflows(), 1);
    EXPECT_EQ(jb.dropped_frames(), c.fill - c.kept);
    ASSERT_EQ(jb.pending_frames(), c.kept + c.block);
    const Read r = read(jb, static_cast<int>(c.kept + c.block));
    std::vector<float> want =
        rising(static_cast<int>(c.kept), static_cast<float>(c.fill - c.kept + 1));
    const std::vector<float> block = rising(c.block, 1000);
    want.insert(want.end(), block.begin(), block.end());
    EXPECT_EQ(r.out, want);
  }
}

TEST(JitterWrite, TrimCutsOldAudioToTheTarget) {
  JitterOptions o = small(4, 100);
  o.trim_above_ms = 10;
  JitterBuffer jb(o);
  jb.write(rising(8));
  jb.write(rising(5, 100));  // 13 > 10: old audio cut to 4
  EXPECT_EQ(jb.overflows(), 1);
  EXPECT_EQ(jb.dropped_frames(), 4);
  EXPECT_EQ(jb.pending_frames(), 9);
  EXPECT_EQ(read(jb, 4).out, values({5, 6, 7, 8}));

  // Old fill at or below the target: nothing dropped although the fill
  // then ends above the threshold.
  JitterBuffer calm(o);
  calm.write(rising(4));
  calm.write(rising(9, 100));
  EXPECT_EQ(calm.overflows(), 0);
  EXPECT_EQ(calm.dropped_frames(), 0);
  EXPECT_EQ(calm.pending_frames(), 13);
}

TEST(JitterWrite, DropCrossFadesTheLastDroppedIntoTheFirstKept) {
  JitterOptions o = small(4, 12);  // ring of 13 rows, 12 frames
  o.fade_ms = 4;                   // rising 0, 1/3, 2/3, 1
  JitterBuffer jb(o);
  jb.write(rising(12));
  jb.write(rising(8, 100));  // keep = min(12, 4, 4) = 4, drop 8
  EXPECT_EQ(jb.dropped_frames(), 8);
  const Read r = read(jb, 12);
  ASSERT_TRUE(r.full);
  // Kept frames 9..12 blend with dropped 5..8; this read also ends priming,
  // so its first four frames fade in on top.
  const float up[] = {0.0f, 1.0f / 3, 2.0f / 3, 1.0f};
  for (int i = 0; i < 4; ++i) {
    const float blended = (9 + i) * up[i] + (5 + i) * up[3 - i];
    EXPECT_FLOAT_EQ(r.out[i], blended * up[i]) << i;
  }
  EXPECT_EQ(std::vector<float>(r.out.begin() + 4, r.out.end()), rising(8, 100));
}

TEST(JitterWrite, DropCrossFadeWithoutPrimingFadeIn) {
  JitterOptions o = small(4, 12);
  o.fade_ms = 4;
  JitterBuffer jb(o);
  jb.write(rising(4));
  read(jb, 4);  // primes and consumes the start-up fade-in
  jb.write(rising(12, 10));
  jb.write(rising(8, 100));  // no room: keep 18..21, drop 10..17
  const Read r = read(jb, 4);
  ASSERT_TRUE(r.full);
  const float up[] = {0.0f, 1.0f / 3, 2.0f / 3, 1.0f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_FLOAT_EQ(r.out[i], (18 + i) * up[i] + (14 + i) * up[3 - i]) << i;
  }
}

TEST(JitterWrite, DropTooShortToCrossFadeFadesInFromSilence) {
  JitterOptions o = small(2, 12);
  o.fade_ms = 4;
  JitterBuffer jb(o);
  jb.write(rising(2));
  read(jb, 2);  // playing, fade-in used
  jb.write(rising(12, 10));
  jb.write(rising(4, 100));  // keep 2 (< fade): no cross-fade
  const Read r = read(jb, 6);
  ASSERT_TRUE(r.full);
  EXPECT_EQ(r.out[0], 0.0f);
  EXPECT_FLOAT_EQ(r.out[1], 21.0f / 3);
  EXPECT_FLOAT_EQ(r.out[3], 101.0f);
}

TEST(JitterRead, PrimingWithAnEmptyBufferNeverTimesOut) {
  JitterBuffer jb(small(50, 1000));
  for (int i = 0; i < 100; ++i) {
    const Read r = read(jb, 10);
    ASSERT_FALSE(r.full);
    ASSERT_EQ(r.out, std::vector<float>(10, 0.0f));
  }
  EXPECT_EQ(jb.starved_frames(), 1000);
  EXPECT_EQ(jb.underruns(), 0);
  // Those requests did not run the 250 ms time-out: it starts with the
  // first buffered frame.
  jb.write(rising(40));
  for (int i = 0; i < 24; ++i) EXPECT_FALSE(read(jb, 10).full) << i;
  const Read go = read(jb, 10);  // 250 frames requested while partly filled
  EXPECT_TRUE(go.full);
  EXPECT_EQ(go.out, rising(10));
}

TEST(JitterRead, LeavingPrimingFadesIn) {
  JitterOptions o = small(8, 100);
  o.fade_ms = 4;
  JitterBuffer jb(o);
  jb.write(rising(8));
  const Read r = read(jb, 6);
  ASSERT_TRUE(r.full);
  EXPECT_EQ(r.out[0], 0.0f);
  EXPECT_FLOAT_EQ(r.out[1], 2.0f / 3);
  EXPECT_FLOAT_EQ(r.out[2], 3.0f * 2 / 3);
  EXPECT_FLOAT_EQ(r.out[3], 4.0f);
  EXPECT_FLOAT_EQ(r.out[4], 5.0f);
}

TEST(JitterRead, PrimingTimeOutShortOfAudioIsAnUnderrunToo) {
  JitterOptions o = small(50, 1000);
  o.fade_ms = 4;
  o.prime_timeout_ms = 20;
  JitterBuffer jb(o);
  jb.write(rising(6));
  EXPECT_FALSE(read(jb, 10).full);  // 10 of 20
  const Read r = read(jb, 10);      // time-out: play 6, fade in and out
  EXPECT_FALSE(r.full);
  const float up[] = {0.0f, 1.0f / 3, 2.0f / 3, 1.0f};
  EXPECT_EQ(r.out[0], 0.0f);
  EXPECT_FLOAT_EQ(r.out[1], 2 * up[1]);
  // Frames 2..5 carry the fade-out 1, 2/3, 1/3, 0 (frames 2 and 3 also the
  // tail of the fade-in).
  EXPECT_FLOAT_EQ(r.out[2], 3 * up[2] * up[3]);
  EXPECT_FLOAT_EQ(r.out[3], 4 * up[3] * up[2]);
  EXPECT_FLOAT_EQ(r.out[4], 5 * up[1]);
  EXPECT_EQ(r.out[5], 0.0f);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(r.out[i], 0.0f);
  EXPECT_EQ(jb.underruns(), 1);
  EXPECT_EQ(jb.starved_frames(), 10 + 4);
  EXPECT_EQ(jb.target_frames(), 60);  // 50 + step 10
  // Priming again: new audio waits.
  jb.write(rising(5));
  EXPECT_FALSE(read(jb, 2).full);
}

TEST(JitterRead, UnderrunFadesOutPrimesAndGrows) {
  struct Case {
    const char* what;
    int target, ceiling, block;
    std::int64_t target_after, ceiling_after;
  };
  const Case cases[] = {
      // max(target + step, block + step), under the ceiling.
      {"one step", 120, 400, 20, 130, 400},
      {"to a block plus a step", 120, 400, 200, 210, 400},
      {"at the ceiling", 395, 400, 20, 400, 400},
      // A block over ceiling - step lifts the ceiling to block + step.
      {"ceiling lifted", 120, 400, 395, 405, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JitterOptions o = small(c.target, 30000);
    o.max_target_ms = c.ceiling;
    o.fade_ms = 4;
    JitterBuffer jb(o);
    jb.write(rising(c.target));
    read(jb, c.target - 3);  // primes and plays all but 3
    const Read r = read(jb, c.block);
    EXPECT_FALSE(r.full);
    EXPECT_FLOAT_EQ(r.out[0], (c.target - 2) * (2.0f / 3));
    EXPECT_FLOAT_EQ(r.out[1], (c.target - 1) * (1.0f / 3));
    EXPECT_EQ(r.out[2], 0.0f);  // the last delivered frame
    for (int i = 3; i < c.block; ++i) ASSERT_EQ(r.out[i], 0.0f);
    EXPECT_EQ(jb.underruns(), 1);
    EXPECT_EQ(jb.starved_frames(), c.block - 3);
    EXPECT_EQ(jb.target_frames(), c.target_after);
    EXPECT_EQ(jb.max_target_frames(), c.ceiling_after);
    // Priming again.
    jb.write(rising(1));
    EXPECT_FALSE(read(jb, 1).full);
  }
}

TEST(JitterRead, CeilingRiseLiftsTheTrimThreshold) {
  JitterOptions o = small(120, 30000);
  o.max_target_ms = 400;
  o.trim_above_ms = 500;
  JitterBuffer jb(o);
  jb.write(rising(120));
  read(jb, 120);
  read(jb, 600);  // ceiling 610, trim at least 1220
  EXPECT_EQ(jb.max_target_frames(), 610);
  EXPECT_EQ(jb.trim_above_frames(), 1220);
  EXPECT_EQ(jb.target_frames(), 610);
}

TEST(JitterRead, CalmShrinksOneStepPastTheLimit) {
  JitterOptions o = small(30, 1000);
  o.min_target_ms = 15;
  o.grow_ms = 10;
  o.calm_s = 0.1;  // 100 frames
  JitterBuffer jb(o);
  jb.write(rising(500));
  EXPECT_TRUE(read(jb, 50).full);
  EXPECT_TRUE(read(jb, 50).full);  // exactly the limit: no change
  EXPECT_EQ(jb.target_frames(), 30);
  EXPECT_TRUE(read(jb, 1).full);  // past it: one step
  EXPECT_EQ(jb.target_frames(), 20);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(read(jb, 50).full);  // 150 > 100
  EXPECT_EQ(jb.target_frames(), 15);                           // floored
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(read(jb, 50).full);
  EXPECT_EQ(jb.target_frames(), 15);
}

TEST(JitterRead, UnderrunResetsTheCalmCount) {
  JitterOptions o = small(30, 1000);
  o.min_target_ms = 10;
  o.calm_s = 0.1;
  JitterBuffer jb(o);
  jb.write(rising(90));
  EXPECT_TRUE(read(jb, 90).full);
  EXPECT_FALSE(read(jb, 5).full);  // target 40
  jb.write(rising(200));
  EXPECT_TRUE(read(jb, 100).full);  // 100 clean frames: not yet
  EXPECT_EQ(jb.target_frames(), 40);
  EXPECT_TRUE(read(jb, 1).full);
  EXPECT_EQ(jb.target_frames(), 30);
}

TEST(JitterRead, ZeroFramesWhilePlayingIsComplete) {
  JitterBuffer jb(small(2, 10));
  jb.write(rising(4));
  read(jb, 1);
  std::vector<float> none;
  EXPECT_TRUE(jb.read_into(none));
  EXPECT_EQ(jb.pending_frames(), 3);
  EXPECT_EQ(read(jb, 1).out, values({2}));
}

TEST(JitterClear, KeepsAFadedTailAheadOfNewAudio) {
  JitterOptions o = small(4, 100);
  o.fade_ms = 4;
  JitterBuffer jb(o);
  jb.write(rising(8, 10));
  read(jb, 4);  // playing; 14..17 left
  jb.clear();
  EXPECT_EQ(jb.pending_frames(), 4);
  jb.write(rising(6, 100));
  const Read tail = read(jb, 6);
  EXPECT_FALSE(tail.full);
  EXPECT_FLOAT_EQ(tail.out[0], 14.0f);
  EXPECT_FLOAT_EQ(tail.out[1], 15.0f * 2 / 3);
  EXPECT_FLOAT_EQ(tail.out[2], 16.0f / 3);
  EXPECT_EQ(tail.out[3], 0.0f);
  EXPECT_EQ(tail.out[4], 0.0f);  // zero-filled after the tail, not new audio
  EXPECT_EQ(tail.out[5], 0.0f);
  // Priming again (6 >= 4 frames held), then the new audio fades in.
  const Read next = read(jb, 6);
  EXPECT_TRUE(next.full);
  EXPECT_EQ(next.out[0], 0.0f);
  EXPECT_FLOAT_EQ(next.out[1], 101.0f / 3);
  EXPECT_FLOAT_EQ(next.out[5], 105.0f);
  EXPECT_EQ(jb.underruns(), 0);
}

TEST(JitterClear, WithoutFadeOrAudioKeepsNothing) {
  JitterOptions o = small(2, 100);
  o.fade_ms = 4;
  for (bool empty : {true, false}) {
    SCOPED_TRACE(empty);
    JitterBuffer jb(o);
    if (!empty) jb.write(rising(10));
    jb.clear(/*prime=*/true, /*fade_out=*/empty);
    EXPECT_EQ(jb.pending_frames(), 0);
    jb.write(rising(4, 50));
    const Read r = read(jb, 4);
    EXPECT_TRUE(r.full);
    EXPECT_EQ(r.out[0], 0.0f);  // fade-in armed at once
    EXPECT_FLOAT_EQ(r.out[3], 53.0f);
  }
}

TEST(JitterClear, WithoutPrimeTheNextEmptyReadIsAnUnderrun) {
  JitterBuffer jb(small(5, 100));
  jb.clear(/*prime=*/false, /*fade_out=*/true);
  const Read r = read(jb, 3);
  EXPECT_FALSE(r.full);
  EXPECT_EQ(jb.underruns(), 1);
  EXPECT_EQ(jb.target_frames(), 15);  // max(5 + 10, 3 + 10)
  // Counters and target survive a later clear.
  jb.clear();
  EXPECT_EQ(jb.underruns(), 1);
  EXPECT_EQ(jb.target_frames(), 15);
}

TEST(JitterClear, TailAbandonedWhenAWriteDropsIt) {
  JitterOptions o = small(2, 10);
  o.fade_ms = 4;
  JitterBuffer jb(o);
  jb.write(rising(8));
  read(jb, 2);
  jb.clear();               // tail of 4
  jb.write(rising(10, 100));  // no room: the whole tail is dropped
  EXPECT_EQ(jb.dropped_frames(), 4);
  // No tail left: the read goes straight to priming and playing.
  const Read r = read(jb, 10);
  EXPECT_TRUE(r.full);
  EXPECT_FLOAT_EQ(r.out[9], 109.0f);
}

TEST(JitterRead, ReadsNeverAllocate) {
  JitterOptions o;
  o.rate = 48000;
  o.channels = 1;
  o.target_ms = 10.0;  // one 480-frame block
  o.max_ms = 1000.0;
  JitterBuffer jb(o);
  std::vector<float> out(480);
  const std::vector<float> block = rising(2400, 0.0f);
  {
    test::AllocationCounter control;
    std::vector<float> probe(out.size());
    asm volatile("" : : "g"(probe.data()) : "memory");
    EXPECT_GE(control.count(), 1u) << "the counter must see allocations";
  }
  jb.write(block);
  {
    test::AllocationCounter counter;
    for (int i = 0; i < 7; ++i) jb.read_into(out);  // prime, play, underrun, prime
    EXPECT_EQ(counter.count(), 0u);
  }
  EXPECT_EQ(jb.underruns(), 1);
  jb.write(block);
  {
    test::AllocationCounter counter;
    jb.read_into(out);
    jb.read_into(out);
    jb.clear();         // any thread may clear; it must not allocate either
    jb.read_into(out);  // the faded tail
    jb.read_into(out);  // priming on an empty buffer
    EXPECT_EQ(counter.count(), 0u);
  }
}

// One turn of speech: written in `block`-frame writes, all of it before it
// plays, then read in 480-frame callbacks until the ring has run dry.
// Returns what the callbacks delivered.
std::vector<float> play_turn(JitterBuffer& jb, const std::vector<float>& turn, std::size_t block) {
  for (std::size_t at = 0; at < turn.size(); at += block) {
    jb.write(std::span(turn).subspan(at, std::min(block, turn.size() - at)));
  }
  std::vector<float> heard;
  std::vector<float> out(480);
  while (jb.pending_frames() > 0) {
    jb.read_into(out);
    heard.insert(heard.end(), out.begin(), out.end());
  }
  jb.read_into(out);  // the underrun that ends the turn
  return heard;
}

TEST(JitterMemory, UntouchedRingCostsNoPages) {
  JitterBuffer jb(sink_preset(48000));
  EXPECT_EQ(JitterBufferPeer::resident_frames(jb), 0);
}

// Model speech comes in turns that arrive faster than they play, and the
// ring runs dry after each. Ten turns of two seconds later the ring holds
// the pages of one turn, not of twenty seconds, and every turn played whole.
TEST(JitterMemory, RingThatRanDryKeepsOnlyOneTurnOfPages) {
  constexpr int RATE = 48000;
  JitterOptions o = sink_preset(RATE);
  o.fade_ms = 0.0;  // every sample comes out as it went in
  JitterBuffer jb(o);
  const std::vector<float> turn = rising(2 * RATE, 1.0f);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    std::vector<float> heard = play_turn(jb, turn, 2400);
    heard.erase(std::remove(heard.begin(), heard.end(), 0.0f), heard.end());
    EXPECT_EQ(heard, turn);
  }
  EXPECT_EQ(jb.underruns(), 10);
  EXPECT_EQ(jb.overflows(), 0);
  const std::int64_t resident = JitterBufferPeer::resident_frames(jb);
  EXPECT_GE(resident, 2 * RATE);
  EXPECT_LE(resident, 2 * RATE + 1024) << "at most a page beyond the turn";
}

// A producer that keeps a shallow ring from ever running dry: the ring
// moves what it holds back to its first rows instead of walking through
// all its pages, and the stream comes out unbroken, in both channels.
TEST(JitterMemory, SteadyStreamStaysInItsFirstPages) {
  constexpr int RATE = 48000;
  JitterOptions o = sink_preset(RATE);
  o.channels = 2;
  o.fade_ms = 0.0;
  JitterBuffer jb(o);
  std::vector<float> block(480);
  std::vector<float> out(480 * 2);
  float next = 1.0f;
  float expected = 1.0f;
  std::int64_t delivered = 0;
  for (int i = 0; i < 6000; ++i) {  // a minute of 10 ms blocks
    for (float& x : block) x = next++;
    jb.write(block);
    if (i < 20) continue;  // a 200 ms lead over the reader
    if (!jb.read_into(out)) continue;
    for (std::size_t f = 0; f < 480; ++f) {
      ASSERT_EQ(out[2 * f], expected) << "block " << i;
      ASSERT_EQ(out[2 * f + 1], expected) << "block " << i;
      expected += 1.0f;
    }
    delivered += 480;
  }
  EXPECT_EQ(jb.underruns(), 0);
  EXPECT_EQ(jb.overflows(), 0);
  EXPECT_GT(delivered, 59 * RATE);
  EXPECT_LE(JitterBufferPeer::resident_frames(jb), 2 * RATE) << "of a 30 s ring";
}

}  // namespace
}  // namespace zorvik::audio
