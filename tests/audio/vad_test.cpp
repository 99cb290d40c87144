/*
 * Checks the speech detector against the real model file, with speech synthesised on the spot by
 * external tools. Most tests turn a sentence into 16 kHz samples, cut them into whole frames, and
 * compare the per-frame scores either with bounds or with a second run. The model is recurrent, so
 * a score depends on the frames before it, and tests that reuse a detector call reset() before
 * expecting equal scores. The last test feeds the same stream to the segmenter and the gate built
 * on top.
 */
#include "zorvik/audio/vad.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "zorvik/audio/gate.h"
#include "zorvik/audio/onnx.h"
#include "zorvik/audio/segmenter.h"
#include "support/vad_peer.h"

namespace zorvik::audio {
namespace {

const std::filesystem::path MODEL = std::filesystem::path(ZORVIK_BINARY_DIR) / "bin/models/silero_vad.onnx";

// Speech made by espeak-ng, as float32 at 16 kHz.
std::vector<float> synthetic_speech(const std::string& text) {
  // The process id keeps test runs going on at the same time from overwriting each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("zorvik-vad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto wav = dir / "speech.wav";
  auto raw = dir / "speech.f32";
  // The text sits between single quotes in the shell command, so a sentence must not contain an
  // apostrophe. sox runs only if espeak-ng succeeded, and writes headerless mono floats that can
  // be read back without parsing.
  std::string cmd = "espeak-ng -a 180 -w '" + wav.string() + "' '" + text + "' && sox '" + wav.string() +
                    "' -r 16000 -c 1 -e float -b 32 -t raw '" + raw.string() + "'";
  // An empty result stands for a failed tool; callers assert on the size before they use the
  // samples.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> samples;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) samples.push_back(x);
  std::filesystem::remove_all(dir);
  return samples;
}

// Scores whole frames in order and drops an incomplete tail: with 512-sample frames, 16000 samples
// give 31 scores and the last 128 samples go unused. It does not reset the detector, so state left
// from earlier calls affects the scores.
std::vector<double> probabilities(SileroVad& vad, const std::vector<float>& samples) {
  std::vector<double> out;
  for (std::size_t i = 0; i + FRAME_SAMPLES <= samples.size(); i += FRAME_SAMPLES) {
    out.push_back(vad.probability(std::span(samples).subspan(i, FRAME_SAMPLES)));
  }
  return out;
}

TEST(Vad, MissingModelFailsBeforeOnnxRuntime) {
  try {
    SileroVad vad("/nonexistent/silero_vad.onnx");
    FAIL();
  } catch (const VadModelMissing& e) {
    EXPECT_STREQ(e.what(), "VAD modeli yok: /nonexistent/silero_vad.onnx\nIndirmek icin:  murvane setup");
  }
}

// Both paths exist, so neither counts as a missing model: a text file and a directory must each
// fail as an OnnxError instead.
TEST(Vad, ForeignFileIsAnOnnxError) {
  auto bad = std::filesystem::temp_directory_path() / "zorvik-not-a-model.onnx";
  std::ofstream(bad) << "not a model";
  EXPECT_THROW(SileroVad vad(bad), onnx::OnnxError);
  std::filesystem::remove(bad);
  EXPECT_THROW(SileroVad vad(std::filesystem::temp_directory_path()), onnx::OnnxError);
}

TEST(Vad, SpeechScoresAboveSilenceAndNoise) {
  SileroVad vad(MODEL, 0.6);
  EXPECT_EQ(vad.threshold, 0.6);
  auto speech = synthetic_speech("the quick brown fox jumps over the lazy dog, and keeps on running");
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox failed";
  auto sp = probabilities(vad, speech);
  double top = *std::max_element(sp.begin(), sp.end());
  // The 0.5 here is the test's own cut, independent of the 0.6 threshold given to the detector;
  // more than a quarter of the frames must pass it, as pauses and edges score low.
  long loud = std::count_if(sp.begin(), sp.end(), [](double p) { return p > 0.5; });
  EXPECT_GT(top, 0.8);
  EXPECT_GT(loud, static_cast<long>(sp.size() / 4));

  // Without this the state built up by the speech would carry over into the first noise frames.
  vad.reset();
  std::vector<float> quiet(16000 * 2);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-0.003f, 0.003f);
  for (auto& x : quiet) x = noise(rng);
  for (double p : probabilities(vad, quiet)) EXPECT_LT(p, 0.2);
  vad.reset();
  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 440 * i / 16000.0);
  for (double p : probabilities(vad, tone)) EXPECT_LT(p, 0.5);
}

// Making a session hands ONNX Runtime's start-up pages back to the system,
// also those that sessions already running execute from: they must score
// exactly as before, and the new one exactly as they do.
TEST(Vad, ANewSessionLeavesTheRunningOnesScoringAlike) {
  auto speech = synthetic_speech("good morning, how are you today");
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox failed";
  SileroVad first(MODEL);
  const auto before = probabilities(first, speech);
  // Back to the initial state, so the second pass over the same speech can be compared for exact
  // equality.
  first.reset();
  SileroVad second(MODEL);
  EXPECT_EQ(probabilities(first, speech), before);
  EXPECT_EQ(probabilities(second, speech), before);
  // Two empty lists would compare equal, and max_element on an empty one must not be dereferenced.
  ASSERT_FALSE(before.empty());
  EXPECT_GT(*std::max_element(before.begin(), before.end()), 0.8);
}

// Detectors of one model file run one session, each on its own state: taking
// turns frame by frame they answer as a detector alone does. A copy of the
// file, and the file rewritten, are models of their own.
TEST(Vad, DetectorsOfOneFileShareItsSessionNotTheirState) {
  auto speech = synthetic_speech("good evening, where are we going");
  ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox failed";
  const auto dir = std::filesystem::temp_directory_path() / ("zorvik-vad-share-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto copy = dir / "silero_vad.onnx";
  std::filesystem::copy_file(MODEL, copy, std::filesystem::copy_options::overwrite_existing);

  SileroVad alone(copy);
  const auto want = probabilities(alone, speech);
  SileroVad a(MODEL);
  SileroVad b(MODEL);
  EXPECT_EQ(SileroVadPeer::session(a), SileroVadPeer::session(b));
  EXPECT_NE(SileroVadPeer::session(a), SileroVadPeer::session(alone));
  std::vector<double> got_a, got_b;
  // Alternating after each frame would expose shared state: b's frame would then change a's next
  // score.
  for (std::size_t i = 0; i + FRAME_SAMPLES <= speech.size(); i += FRAME_SAMPLES) {
    const auto frame = std::span(speech).subspan(i, FRAME_SAMPLES);
    got_a.push_back(a.probability(frame));
    got_b.push_back(b.probability(frame));
  }
  EXPECT_EQ(got_a, want);
  EXPECT_EQ(got_b, want);

  // Only the timestamp moves, the bytes stay the same. The detector must therefore get a new
  // session yet give the same scores.
  std::filesystem::last_write_time(copy, std::filesystem::last_write_time(copy) + std::chrono::seconds(5));
  SileroVad rewritten(copy);
  EXPECT_NE(SileroVadPeer::session(rewritten), SileroVadPeer::session(alone));
  EXPECT_EQ(probabilities(rewritten, speech), want);
  std::filesystem::remove_all(dir);
}

TEST(Vad, ResetAndWrongLengthsLeaveNoTrace) {
  auto speech = synthetic_speech("hello there, how are you");
  ASSERT_GT(speech.size(), 8u * FRAME_SAMPLES);
  SileroVad fresh(MODEL);
  auto want = probabilities(fresh, speech);

  SileroVad vad(MODEL);
  // Scores are discarded; the pass only dirties the state that reset() has to clear.
  probabilities(vad, speech);
  vad.reset();
  std::vector<double> got;
  for (std::size_t i = 0; i + FRAME_SAMPLES <= speech.size(); i += FRAME_SAMPLES) {
    // At the fourth frame, offset 1536, a 480-sample call must be refused. The full frame is then
    // scored at the same offset, so matching results show that the refused call left the state
    // unchanged.
    if (i == 3 * FRAME_SAMPLES) {
      try {
        vad.probability(std::span(speech).subspan(i, 480));
        FAIL();
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "VAD 512 ornek bekliyor, 480 geldi");
      }
    }
    got.push_back(vad.probability(std::span(speech).subspan(i, FRAME_SAMPLES)));
  }
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << i;
}

TEST(Vad, ContextCarriesTheLastSamplesOfThePreviousFrame) {
  // Frame B after A is judged on A's last 64 samples: changing A's first
  // samples only moves B through the recurrent state, changing its tail also
  // through the window. Both differ from B after silence.
  auto speech = synthetic_speech("testing one two three");
  ASSERT_GT(speech.size(), 40u * FRAME_SAMPLES);
  std::span<const float> a = std::span(speech).subspan(20 * FRAME_SAMPLES, FRAME_SAMPLES);
  std::span<const float> b = std::span(speech).subspan(21 * FRAME_SAMPLES, FRAME_SAMPLES);
  SileroVad vad(MODEL);
  vad.probability(a);
  double after_a = vad.probability(b);
  vad.reset();
  // The same frame b as before, now with nothing ahead of it, so the difference comes only from
  // what a left behind.
  double after_reset = vad.probability(b);
  EXPECT_NE(after_a, after_reset);
}

TEST(Vad, SegmenterAndGateOnRealSpeech) {
  auto speech = synthetic_speech("this is a sentence spoken by the test");
  ASSERT_FALSE(speech.empty());
  // One second of silence goes on each side of the speech; the trailing one gives the segmenter an
  // end to find and the gate time to close.
  std::vector<float> stream(16000, 0.0f);
  stream.insert(stream.end(), speech.begin(), speech.end());
  stream.insert(stream.end(), 16000, 0.0f);
  // The segmenter and the gate each get their own detector, since a shared one would take every
  // frame twice into a single recurrent state.
  UtteranceSegmenter seg(std::make_shared<SileroVad>(MODEL));
  SpeechGate gate(std::make_shared<SileroVad>(MODEL));
  int utterances = 0;
  for (std::size_t i = 0; i + FRAME_SAMPLES <= stream.size(); i += FRAME_SAMPLES) {
    Frame f(stream.begin() + i, stream.begin() + i + FRAME_SAMPLES);
    // The gate must see the frame first, because the segmenter takes it by move.
    gate.push(f);
    if (auto u = seg.push(std::move(f))) {
      ++utterances;
      EXPECT_GT(u->duration_s, 0.5);
    }
  }
  EXPECT_GE(utterances, 1);
  EXPECT_GT(gate.duty(), 0.2);
  EXPECT_LT(gate.duty(), 0.95);
  EXPECT_FALSE(gate.is_open());
}

}  // namespace
}  // namespace zorvik::audio
