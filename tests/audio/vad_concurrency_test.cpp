// Detectors on several threads at once, running one shared session.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/vad_peer.h"
#include "zorvik/audio/vad.h"

namespace zorvik::audio {
namespace {

const std::filesystem::path SHARED_MODEL = std::filesystem::path(ZORVIK_BINARY_DIR) / "bin/models/silero_vad.onnx";

// A rising tone under noise that swells and fades: frames the model scores
// differently, deterministic.
std::vector<float> varied_signal(std::size_t frames) {
  std::vector<float> v(frames * FRAME_SAMPLES);
  unsigned seed = 11;
  for (std::size_t i = 0; i < v.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / SAMPLE_RATE;
    const double swell = 0.5 + 0.5 * std::sin(2.0 * M_PI * 0.7 * t);
    v[i] = static_cast<float>(0.4 * swell * std::sin(2.0 * M_PI * (150.0 + 40.0 * t) * t) +
                              0.05 * ((seed >> 8) / 16777216.0 - 0.5));
  }
  return v;
}

std::vector<double> scores(SileroVad& vad, const std::vector<float>& signal) {
  std::vector<double> out;
  for (std::size_t i = 0; i + FRAME_SAMPLES <= signal.size(); i += FRAME_SAMPLES) {
    out.push_back(vad.probability(std::span(signal).subspan(i, FRAME_SAMPLES)));
  }
  return out;
}

// Each thread builds its detector itself, as the reader threads do, and
// the detectors of all threads run at the same time on one session.
TEST(VadConcurrency, ThreadsOnOneSessionScoreAsOneDetectorAlone) {
  const std::vector<float> signal = varied_signal(100);
  SileroVad reference(SHARED_MODEL);
  const std::vector<double> want = scores(reference, signal);

  constexpr int THREADS = 4;
  std::vector<std::vector<double>> got(THREADS);
  std::vector<const void*> sessions(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      SileroVad vad(SHARED_MODEL);
      sessions[t] = SileroVadPeer::session(vad);
      for (int round = 0; round < 2; ++round) {
        got[t] = scores(vad, signal);
        vad.reset();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) {
    EXPECT_EQ(sessions[t], SileroVadPeer::session(reference)) << t;
    EXPECT_EQ(got[t], want) << t;
  }
}

}  // namespace
}  // namespace zorvik::audio
