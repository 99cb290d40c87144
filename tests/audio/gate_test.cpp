/*
 * Drives SpeechGate with scripted detector scores, so that a test decides at which frame the gate
 * opens, passes audio and closes. Fixture::push numbers the frames it feeds in, and the numbers
 * found in an emitted block show which frames it holds. A closed gate returns nothing until a long
 * enough voiced run arrives, then emits the held frames as one block; an open gate passes frames
 * on until the hangover is used up. Gate and fixture share the detector, so a test can script it
 * and inspect it from outside.
 */
#include "zorvik/audio/gate.h"

#include <gtest/gtest.h>

#include "scripted_vad.h"

namespace zorvik::audio {
namespace {

using testing::ScriptedVad;
using testing::tagged_frame;

// Scores on either side of the detector's default threshold: V counts as voiced, U as unvoiced.
constexpr double V = 0.9, U = 0.1;

struct Fixture {
  std::shared_ptr<ScriptedVad> vad = std::make_shared<ScriptedVad>();
  // Runs on across calls to push, so a frame's number is its position in the whole test.
  int pushed = 0;
  // Pushes n frames; returns how many frames came out in total.
  std::size_t push(SpeechGate& gate, int n, std::vector<Frame>* out = nullptr) {
    std::size_t frames = 0;
    for (int i = 0; i < n; ++i) {
      if (auto b = gate.push(tagged_frame(static_cast<float>(++pushed)))) {
        frames += b->size() / FRAME_SAMPLES;
        if (out) out->push_back(std::move(*b));
      }
    }
    return frames;
  }
};

TEST(Gate, Empty) {
  Fixture f;
  SpeechGate gate(f.vad);
  EXPECT_EQ(gate.duty(), 0.0);
  EXPECT_EQ(gate.seconds_sent(), 0.0);
  EXPECT_FALSE(gate.is_open());
  EXPECT_EQ(gate.pre_roll(), 10);
  EXPECT_EQ(gate.hangover(), 20);
  EXPECT_EQ(gate.min_speech(), 3);
}

TEST(Gate, DurationRounding) {
  Fixture f;
  // A frame lasts 32 ms, and halves round to the even count: 16 ms is 0.5 and gives 0, 48 ms is
  // 1.5 and gives 2, 80 ms is 2.5 and gives 2, 2000 ms is 62.5 and gives 62. Hangover and minimum
  // speech are then raised to at least 1, while the pre-roll may stay 0.
  struct Case { int pre, hang, speech; int want_pre, want_hang, want_speech; } cases[] = {
      {0, 0, 0, 0, 1, 1}, {16, 2000, 16, 0, 62, 1}, {48, 80, 48, 2, 2, 2}};
  for (auto c : cases) {
    SpeechGate g(f.vad, c.pre, c.hang, c.speech);
    EXPECT_EQ(g.pre_roll(), c.want_pre);
    EXPECT_EQ(g.hangover(), c.want_hang);
    EXPECT_EQ(g.min_speech(), c.want_speech);
  }
}

TEST(Gate, OpensOnTheThirdVoicedFrame) {
  Fixture f;
  f.vad->then(3, V);
  SpeechGate gate(f.vad);
  EXPECT_EQ(f.push(gate, 2), 0u);
  std::vector<Frame> out;
  // The two voiced frames held back come out together with the one that opens the gate.
  EXPECT_EQ(f.push(gate, 1, &out), 3u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 3u * FRAME_SAMPLES);
  EXPECT_EQ(gate.frames_out(), 3);
  EXPECT_TRUE(gate.is_open());
}

TEST(Gate, OpeningBlockHoldsThePreRollOldestFirst) {
  Fixture f;
  f.vad->then(12, U).then(3, V);
  SpeechGate gate(f.vad);
  std::vector<Frame> out;
  f.push(gate, 15, &out);
  ASSERT_EQ(out.size(), 1u);
  // Ten frames of pre-roll plus the opening frame. The first two voiced frames take up pre-roll
  // places, which leaves room for 8 unvoiced ones; frames 1 to 4 are never sent.
  ASSERT_EQ(out[0].size(), 11u * FRAME_SAMPLES);
  EXPECT_EQ(out[0].front(), 5.0f);   // the 8 unvoiced frames before the run...
  EXPECT_EQ(out[0].back(), 15.0f);   // ...then the 3 voiced ones
  EXPECT_EQ(gate.frames_in() - gate.frames_out(), 4);
}

TEST(Gate, OnlyAnUnbrokenRunOpens) {
  Fixture f;
  // Four of the first five frames are voiced, but the unvoiced third one restarts the count, so
  // the run is complete only at the sixth.
  f.vad->script = {V, V, U, V, V, V};
  SpeechGate gate(f.vad);
  f.push(gate, 5);
  EXPECT_FALSE(gate.is_open());
  f.push(gate, 1);
  EXPECT_TRUE(gate.is_open());
}

TEST(Gate, HangoverThenClose) {
  Fixture f;
  f.vad->then(3, V).then(21, U).then(3, U).then(3, V);
  SpeechGate gate(f.vad);
  f.push(gate, 3);
  EXPECT_EQ(f.push(gate, 20), 20u);  // each silent frame passes
  EXPECT_TRUE(gate.is_open());
  EXPECT_EQ(f.push(gate, 1), 0u);    // the 21st closes
  EXPECT_FALSE(gate.is_open());
  std::vector<Frame> out;
  f.push(gate, 6, &out);
  ASSERT_EQ(out.size(), 1u);
  // The closing frame (24) is not in the next opening block.
  EXPECT_EQ(out[0].size(), 6u * FRAME_SAMPLES);
  EXPECT_EQ(out[0].front(), 25.0f);
}

TEST(Gate, AVoicedFrameResetsTheHangover) {
  Fixture f;
  // The two silent stretches add up to 39 frames, far beyond the hangover of 20, so the gate stays
  // open only if the voiced frame between them clears the count.
  f.vad->then(3, V).then(19, U).then(1, V).then(20, U);
  SpeechGate gate(f.vad);
  f.push(gate, 3);
  EXPECT_EQ(f.push(gate, 40), 40u);
  EXPECT_TRUE(gate.is_open());
}

TEST(Gate, ThresholdCountsAsVoiced) {
  Fixture f;
  f.vad->threshold = 0.7;
  f.vad->then(3, 0.7);
  SpeechGate gate(f.vad);
  f.push(gate, 3);
  EXPECT_TRUE(gate.is_open());
}

TEST(Gate, ZeroPreRollAndMinimalRuns) {
  Fixture f;
  f.vad->then(2, V).then(1, V);
  SpeechGate gate(f.vad, 0);
  std::vector<Frame> out;
  f.push(gate, 3, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 1u * FRAME_SAMPLES);  // the opening frame alone
  Fixture g;
  g.vad->then(4, U).then(1, V).then(2, U);
  // The 16 ms of speech and the hangover of 0 both end up as one frame, while 320 ms of pre-roll
  // are ten.
  SpeechGate quick(g.vad, 320, 0, 16);
  EXPECT_EQ(g.push(quick, 5), 5u);  // the first voiced frame opens, with the pre-roll
  EXPECT_EQ(g.push(quick, 1), 1u);  // hangover 1 frame
  EXPECT_EQ(g.push(quick, 1), 0u);
  EXPECT_FALSE(quick.is_open());
}

TEST(Gate, WrongLengthChangesNothing) {
  Fixture f;
  SpeechGate gate(f.vad);
  // One sample too few and one too many. The frame is refused before it is counted or reaches the
  // detector, and the message is compared word for word.
  for (std::size_t n : {511u, 513u}) {
    try {
      gate.push(Frame(n, 0.0f));
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "kapi 512 ornek bekliyor, " + std::to_string(n) + " geldi");
    }
  }
  EXPECT_EQ(gate.frames_in(), 0);
  EXPECT_EQ(f.vad->calls, 0);
}

TEST(Gate, ResetKeepsTheCounters) {
  Fixture f;
  f.vad->then(5, V).then(3, U).then(3, V);
  SpeechGate gate(f.vad);
  f.push(gate, 5);
  gate.reset();
  EXPECT_FALSE(gate.is_open());
  EXPECT_EQ(f.vad->resets, 1);
  EXPECT_EQ(gate.frames_in(), 5);
  EXPECT_EQ(gate.frames_out(), 5);
  std::vector<Frame> out;
  f.push(gate, 6, &out);
  ASSERT_EQ(out.size(), 1u);
  // Just the six frames pushed after the reset; the pre-roll has room for more, so older audio
  // left behind would show here.
  EXPECT_EQ(out[0].size(), 6u * FRAME_SAMPLES);
}

TEST(Gate, DutyAndSecondsSent) {
  Fixture f;
  f.vad->then(750, U).then(230, V).then(20, U);
  SpeechGate gate(f.vad, 0, 640, 32);  // pre-roll 0, opens on the first voiced frame
  f.push(gate, 1000);
  EXPECT_EQ(gate.frames_in(), 1000);
  // The 230 voiced frames plus a hangover of 640 / 32 = 20 frames; 250 frames of 32 ms are the 8
  // seconds below.
  EXPECT_EQ(gate.frames_out(), 250);
  EXPECT_DOUBLE_EQ(gate.duty(), 0.25);
  EXPECT_DOUBLE_EQ(gate.seconds_sent(), 8.0);
}

TEST(Gate, DetectorFailureCountsTheFrameOnly) {
  Fixture f;
  f.vad->then(3, V);
  SpeechGate gate(f.vad);
  f.push(gate, 2);
  // The exception reaches the caller and the frame counts as received, but the run of two voiced
  // frames survives it, so one more voiced frame opens the gate.
  f.vad->fail_next = true;
  EXPECT_THROW(gate.push(tagged_frame(0)), std::runtime_error);
  EXPECT_EQ(gate.frames_in(), 3);
  EXPECT_FALSE(gate.is_open());
  f.push(gate, 1);
  EXPECT_TRUE(gate.is_open());
}

}  // namespace
}  // namespace zorvik::audio
