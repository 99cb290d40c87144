/*
 * Drives the segmenter frame by frame with scripted voice probabilities and checks when an
 * utterance starts, ends, is cut or is dropped. A Feed owns the detector and shares it with the
 * segmenter, so a test can extend the script or read the reset count midway. Frames carry their
 * push number as sample value, which lets a test tell from the finished audio which frames were
 * kept. The script has to hold the wanted probabilities before the matching pushes.
 */
#include "zorvik/audio/segmenter.h"

#include <gtest/gtest.h>

#include "scripted_vad.h"

namespace zorvik::audio {
namespace {

using testing::ScriptedVad;
using testing::tagged_frame;

constexpr double VOICED = 0.9, UNVOICED = 0.1;

struct Feed {
  std::shared_ptr<ScriptedVad> vad = std::make_shared<ScriptedVad>();
  std::vector<Utterance> out;
  // Incremented before use, so the first frame is tagged 1 and tags line up with the push counts
  // in the tests.
  int pushed = 0;

  // Pushes `n` frames tagged with their push number.
  void push(UtteranceSegmenter& seg, int n) {
    for (int i = 0; i < n; ++i) {
      if (auto u = seg.push(tagged_frame(static_cast<float>(++pushed)))) out.push_back(std::move(*u));
    }
  }
};

float first_tag(const Utterance& u) { return u.audio.front(); }
std::size_t frames_of(const Utterance& u) { return u.audio.size() / FRAME_SAMPLES; }

TEST(Segmenter, DurationsToFrames) {
  // A frame is 32 ms, and halves round to the even count: 48 ms is 1.5 frames and gives 2, 80 ms
  // is 2.5 and also gives 2, 112 ms is 3.5 and gives 4. The floor applies after rounding, so 16 ms
  // gives 0 or 1 depending on it.
  struct Case { int ms; int floor; int want; } cases[] = {
      {250, 1, 8}, {420, 1, 13}, {15000, 1, 469}, {300, 0, 9},
      {16, 1, 1}, {16, 0, 0}, {48, 1, 2}, {80, 1, 2}, {112, 1, 4}, {0, 1, 1}, {2000, 1, 62}};
  for (auto c : cases) EXPECT_EQ(frames_for_ms(c.ms, c.floor), c.want) << c.ms;
}

TEST(Segmenter, SevenVoicedFramesStartNothingEightDo) {
  Feed r;
  r.vad->then(7, VOICED).then(1, UNVOICED).then(8, VOICED);
  UtteranceSegmenter seg(r.vad);
  r.push(seg, 8);
  EXPECT_FALSE(seg.is_speaking());
  // By now 14 voiced frames have been seen, but only 7 in a row: the unvoiced one cleared the run.
  r.push(seg, 7);
  EXPECT_FALSE(seg.is_speaking());
  r.push(seg, 1);
  EXPECT_TRUE(seg.is_speaking());
  EXPECT_TRUE(r.out.empty());
}

TEST(Segmenter, ThresholdItselfCountsAsVoiced) {
  Feed r;
  r.vad->threshold = 0.5;
  r.vad->then(8, 0.5);
  UtteranceSegmenter seg(r.vad);
  r.push(seg, 8);
  EXPECT_TRUE(seg.is_speaking());
}

TEST(Segmenter, UtteranceEndedBySilence) {
  Feed r;
  r.vad->then(20, UNVOICED).then(20, VOICED).then(13, UNVOICED);
  UtteranceSegmenter seg(r.vad);
  r.push(seg, 52);
  EXPECT_TRUE(r.out.empty());
  // Speech starts at push 28, the eighth voiced frame, with a pre-roll of 9 frames (20 to 28).
  // Pushes 29 to 53 add 25, making 34, and 11 frames of the closing silence are trimmed, leaving
  // 23.
  r.push(seg, 1);
  ASSERT_EQ(r.out.size(), 1u);
  const auto& u = r.out[0];
  EXPECT_FALSE(u.truncated);
  EXPECT_EQ(frames_of(u), 23u);            // 1 lead-in + 20 voiced + 2 of the silence
  EXPECT_EQ(first_tag(u), 20.0f);          // the last unvoiced frame before the run
  EXPECT_DOUBLE_EQ(u.duration_s, 0.736);
  EXPECT_FALSE(seg.is_speaking());
  EXPECT_EQ(r.vad->resets, 1);
}

TEST(Segmenter, AVoicedFrameRestartsTheSilenceRun) {
  Feed r;
  r.vad->then(10, UNVOICED).then(8, VOICED).then(12, UNVOICED).then(1, VOICED).then(13, UNVOICED);
  UtteranceSegmenter seg(r.vad);
  // If the single voiced frame did not restart the count, the first silent frame after it would
  // already be the thirteenth.
  r.push(seg, 10 + 8 + 12 + 1 + 12);
  EXPECT_TRUE(r.out.empty());
  r.push(seg, 1);
  EXPECT_EQ(r.out.size(), 1u);
}

TEST(Segmenter, TruncatedAtTheLimitAndNothingCarriedOver) {
  Feed r;
  r.vad->then(20, UNVOICED).then(2000, VOICED);
  UtteranceSegmenter seg(r.vad);
  // The pre-roll gives 9 frames at push 28, and the 460 pushes up to 488 fill the buffer to the
  // limit of 469.
  r.push(seg, 20 + 468);
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_TRUE(r.out[0].truncated);
  EXPECT_EQ(frames_of(r.out[0]), 469u);  // no trimming
  EXPECT_DOUBLE_EQ(r.out[0].duration_s, 15.008);
  // Speech goes on: the next utterance starts 8 frames later with exactly those.
  r.push(seg, 7);
  EXPECT_FALSE(seg.is_speaking());
  r.push(seg, 1);
  EXPECT_TRUE(seg.is_speaking());
  // Drops the voiced entries not yet played; otherwise the silence appended next would wait behind
  // them.
  r.vad->script.resize(r.vad->next);
  r.vad->then(13, UNVOICED);
  r.push(seg, 13);
  ASSERT_EQ(r.out.size(), 2u);
  EXPECT_EQ(first_tag(r.out[1]), 489.0f);  // the first frame after the cut
}

TEST(Segmenter, SilenceAndLimitTogetherIsNotTruncated) {
  Feed r;
  r.vad->then(8, VOICED).then(13, UNVOICED);
  UtteranceSegmenter seg(r.vad, 250, 420, 21 * 32, 0);  // limit of 21 frames
  r.push(seg, 8);   // pre-roll 0: the start frame itself is not kept
  r.push(seg, 13);  // buffer reaches 13 frames with the silence count
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_FALSE(r.out[0].truncated);
  EXPECT_EQ(frames_of(r.out[0]), 2u);  // 13 - 11 trimmed
  Feed t;
  t.vad->then(8, VOICED).then(4, VOICED).then(13, UNVOICED);
  UtteranceSegmenter both(t.vad, 250, 420, 17 * 32, 0);
  // The case where both endings fall on the same push; the silence wins, so the utterance is not
  // marked truncated.
  t.push(both, 25);  // 4 + 13 = 17 frames: limit and silence on one push
  ASSERT_EQ(t.out.size(), 1u);
  EXPECT_FALSE(t.out[0].truncated);
}

TEST(Segmenter, PreRollZeroDropsTheStartFrame) {
  Feed r;
  r.vad->then(8, VOICED).then(13, UNVOICED);
  UtteranceSegmenter seg(r.vad, 250, 420, 15000, 0);
  r.push(seg, 21);
  ASSERT_EQ(r.out.size(), 1u);
  EXPECT_EQ(first_tag(r.out[0]), 9.0f);
}

TEST(Segmenter, ResetDropsTheUtterance) {
  Feed r;
  r.vad->then(30, VOICED).then(20, UNVOICED);
  UtteranceSegmenter seg(r.vad);
  r.push(seg, 20);
  ASSERT_TRUE(seg.is_speaking());
  // The detector's reset only counts calls and leaves the script where it was, so the next 7
  // pushes are still voiced.
  seg.reset();
  EXPECT_FALSE(seg.is_speaking());
  EXPECT_EQ(r.vad->resets, 1);
  r.push(seg, 7);  // the voiced run starts again from zero
  EXPECT_FALSE(seg.is_speaking());
  EXPECT_TRUE(r.out.empty());
}

TEST(Segmenter, DetectorErrorsChangeNothing) {
  Feed r;
  r.vad->then(7, VOICED).then(1, VOICED);
  UtteranceSegmenter seg(r.vad);
  r.push(seg, 7);
  try {
    seg.push(Frame(480, 0.0f));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "VAD 512 ornek bekliyor, 480 geldi");
  }
  // The scripted detector throws before it advances its script, so neither failed push uses up the
  // eighth voiced entry.
  r.vad->fail_next = true;
  EXPECT_THROW(seg.push(tagged_frame(0)), std::runtime_error);
  r.push(seg, 1);  // the run of 7 was kept: the eighth voiced frame starts it
  EXPECT_TRUE(seg.is_speaking());
}

}  // namespace
}  // namespace zorvik::audio
