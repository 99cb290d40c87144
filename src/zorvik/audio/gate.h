#pragma once
// The speech gate between the microphone's frames and the upload to the live
// session: closed, it keeps a short pre-roll and lets nothing out; a run of
// voiced frames opens it with one block (the pre-roll and the opening run);
// open, it lets every frame out, silence included up to the hangover; a longer
// silence closes it.
//
// One thread pushes (the speak mode's capture thread); other threads may read
// is_open(), the counters, duty() and seconds_sent() at any time.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "zorvik/audio/capture.h"
#include "zorvik/audio/vad.h"

namespace zorvik::audio {

inline constexpr double FRAME_MS = static_cast<double>(FRAME_SAMPLES) / SAMPLE_RATE * 1000.0;

class SpeechGate {
 public:
  explicit SpeechGate(std::shared_ptr<VoiceDetector> vad, int pre_roll_ms = 320,
                      int hangover_ms = 640, int min_speech_ms = 96);

  // One frame of FRAME_SAMPLES samples: none (nothing to send), the frame
  // itself (open), or the opening block. Throws std::invalid_argument
  // "kapi 512 ornek bekliyor, <n> geldi" for another length, changing nothing.
  std::optional<Frame> push(Frame frame);
  // Closes without output; the counters keep counting.
  void reset();

  bool is_open() const { return open_.load(std::memory_order_acquire); }
  std::int64_t frames_in() const { return frames_in_.load(std::memory_order_relaxed); }
  std::int64_t frames_out() const { return frames_out_.load(std::memory_order_relaxed); }
  double duty() const;
  double seconds_sent() const;

  int pre_roll() const { return pre_roll_; }
  int hangover() const { return hangover_; }
  int min_speech() const { return min_speech_; }

 private:
  std::shared_ptr<VoiceDetector> vad_;
  int pre_roll_;
  int hangover_;
  int min_speech_;
  std::deque<Frame> ring_;  // pushing thread only
  int speech_run_ = 0;
  int silence_run_ = 0;
  std::atomic<bool> open_{false};
  std::atomic<std::int64_t> frames_in_{0};
  std::atomic<std::int64_t> frames_out_{0};
};

}  // namespace zorvik::audio
