/*
 * Passes, holds back or drops fixed-length audio frames according to a voice score. push scores
 * each frame of valid length, then open_ picks the path: open, frames are returned and silence is
 * counted; closed, frames collect in ring_ while voiced ones in a row are counted. The frame
 * counters feed duty and seconds_sent.
 */
#include "zorvik/audio/gate.h"

#include <stdexcept>

#include "zorvik/audio/segmenter.h"

namespace zorvik::audio {

SpeechGate::SpeechGate(std::shared_ptr<VoiceDetector> vad, int pre_roll_ms, int hangover_ms,
                       int min_speech_ms)
    : vad_(std::move(vad)),
      pre_roll_(frames_for_ms(pre_roll_ms, 0)),
      hangover_(frames_for_ms(hangover_ms, 1)),
      min_speech_(frames_for_ms(min_speech_ms, 1)) {}

std::optional<Frame> SpeechGate::push(Frame frame) {
  if (frame.size() != static_cast<std::size_t>(FRAME_SAMPLES)) {
    throw std::invalid_argument(frame_length_message("kapi", frame.size()));
  }
  frames_in_.fetch_add(1, std::memory_order_relaxed);
  const bool voiced = vad_->probability(frame) >= vad_->threshold;
  if (open_.load(std::memory_order_relaxed)) {
    // With hangover_ at 20, twenty silent frames in a row still go out; the twenty-first closes
    // the gate and is itself withheld.
    if (voiced) {
      silence_run_ = 0;
    } else if (++silence_run_ > hangover_) {
      open_.store(false, std::memory_order_release);
      speech_run_ = 0;
      return std::nullopt;
    }
    frames_out_.fetch_add(1, std::memory_order_relaxed);
    return frame;
  }
  ring_.push_back(std::move(frame));
  // The extra slot is for the current frame. With pre_roll_ 10 and min_speech_ 3, the block holds
  // up to 11 frames: 8 from before the run and the 3 voiced ones.
  if (static_cast<int>(ring_.size()) > pre_roll_ + 1) ring_.pop_front();
  speech_run_ = voiced ? speech_run_ + 1 : 0;
  if (speech_run_ < min_speech_) return std::nullopt;
  Frame block;
  block.reserve(ring_.size() * FRAME_SAMPLES);
  for (const auto& f : ring_) block.insert(block.end(), f.begin(), f.end());
  frames_out_.fetch_add(static_cast<std::int64_t>(ring_.size()), std::memory_order_relaxed);
  ring_.clear();
  silence_run_ = 0;
  open_.store(true, std::memory_order_release);
  return block;
}

void SpeechGate::reset() {
  vad_->reset();
  ring_.clear();
  speech_run_ = 0;
  silence_run_ = 0;
  open_.store(false, std::memory_order_release);
}

double SpeechGate::duty() const {
  auto in = frames_in();
  return in == 0 ? 0.0 : static_cast<double>(frames_out()) / static_cast<double>(in);
}

double SpeechGate::seconds_sent() const {
  return static_cast<double>(frames_out()) * FRAME_SAMPLES / SAMPLE_RATE;
}

}  // namespace zorvik::audio
