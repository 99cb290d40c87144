#pragma once
// A detector that answers scripted probabilities, for the segmenter and gate
// tables: one probability per call, in order; the last one repeats.
#include <stdexcept>
#include <vector>

#include "zorvik/audio/vad.h"

namespace zorvik::testing {

class ScriptedVad final : public audio::VoiceDetector {
 public:
  explicit ScriptedVad(std::vector<double> script = {}) : script(std::move(script)) {}

  double probability(std::span<const float> frame) override {
    if (frame.size() != static_cast<std::size_t>(audio::FRAME_SAMPLES)) {
      throw std::invalid_argument(audio::frame_length_message("VAD", frame.size()));
    }
    if (fail_next) {
      fail_next = false;
      throw std::runtime_error("model run failed");
    }
    ++calls;
    if (script.empty()) return 0.0;
    double p = script[std::min(next, script.size() - 1)];
    ++next;
    return p;
  }
  void reset() override { ++resets; }

  // Appends `n` frames of probability `p`.
  ScriptedVad& then(std::size_t n, double p) {
    script.insert(script.end(), n, p);
    return *this;
  }

  std::vector<double> script;
  std::size_t next = 0;
  int calls = 0;
  int resets = 0;
  bool fail_next = false;
};

// A frame whose samples all carry `tag`, so tests can tell frames apart.
inline std::vector<float> tagged_frame(float tag) {
  return std::vector<float>(audio::FRAME_SAMPLES, tag);
}

}  // namespace zorvik::testing
