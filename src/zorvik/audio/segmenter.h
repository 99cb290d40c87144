#pragma once
// The utterance segmenter: cuts a stream of 32 ms frames into utterances,
// each handed out whole when it ends. An utterance starts after a run of
// voiced frames (with a short lead-in), ends after a run of unvoiced frames
// (most of which are trimmed off), or is cut at its maximum length and marked
// truncated. One thread uses a segmenter and its detector.
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "zorvik/audio/capture.h"
#include "zorvik/audio/vad.h"

namespace zorvik::audio {

struct Utterance {
  std::vector<float> audio;  // mono at SAMPLE_RATE
  double duration_s = 0.0;
  bool truncated = false;
};

// Milliseconds to frames of 32 ms: nearest, an exact half to the even count,
// then at least `floor`.
int frames_for_ms(int ms, int floor);

class UtteranceSegmenter {
 public:
  explicit UtteranceSegmenter(std::shared_ptr<VoiceDetector> vad, int min_speech_ms = 250,
                              int min_silence_ms = 420, int max_utterance_ms = 15000,
                              int pre_roll_ms = 300);

  // One frame, in stream order; a finished utterance or none. A detector
  // error reaches the caller before anything here changes.
  std::optional<Utterance> push(Frame frame);
  bool is_speaking() const { return active_; }
  // Discards all progress (an utterance in progress is dropped) and resets
  // the detector.
  void reset();

  int min_speech() const { return min_speech_; }
  int min_silence() const { return min_silence_; }
  int max_frames() const { return max_frames_; }
  int pre_roll() const { return pre_roll_; }

 private:
  Utterance finish(bool truncated);

  std::shared_ptr<VoiceDetector> vad_;
  int min_speech_;
  int min_silence_;
  int max_frames_;
  int pre_roll_;
  std::deque<Frame> ring_;
  std::vector<Frame> buffer_;
  int speech_run_ = 0;
  int silence_run_ = 0;
  bool active_ = false;
};

}  // namespace zorvik::audio
