/*
 * Scores each frame with the detector and runs a two-state machine on the result. While idle, push
 * keeps recent frames in a ring; a long enough voiced run moves them into the utterance buffer,
 * which grows until silence or the length limit calls finish. That clears the counters and the
 * detector's state, so the next utterance starts from scratch.
 */
#include "zorvik/audio/segmenter.h"

#include <algorithm>
#include <cmath>

namespace zorvik::audio {

int frames_for_ms(int ms, int floor) {
  const double frame_ms = static_cast<double>(FRAME_SAMPLES) / SAMPLE_RATE * 1000.0;
  // Nearest with ties to even, independent of the current rounding mode.
  double x = ms / frame_ms;
  double r = std::floor(x);
  double diff = x - r;
  // 250 ms is 7.8125 frames and gives 8; 80 ms is exactly 2.5 and stays at 2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  return std::max(floor, static_cast<int>(r));
}

UtteranceSegmenter::UtteranceSegmenter(std::shared_ptr<VoiceDetector> vad, int min_speech_ms,
                                       int min_silence_ms, int max_utterance_ms, int pre_roll_ms)
    : vad_(std::move(vad)),
      min_speech_(frames_for_ms(min_speech_ms, 1)),
      min_silence_(frames_for_ms(min_silence_ms, 1)),
      max_frames_(frames_for_ms(max_utterance_ms, 1)),
      pre_roll_(frames_for_ms(pre_roll_ms, 0)) {}

std::optional<Utterance> UtteranceSegmenter::push(Frame frame) {
  const double prob = vad_->probability(frame);
  const bool voiced = prob >= vad_->threshold;
  if (!active_) {
    ring_.push_back(std::move(frame));
    // The voiced run sits in this ring too, so pre_roll_ includes it: with 9 kept and 8 needed,
    // one earlier frame leads in.
    if (static_cast<int>(ring_.size()) > pre_roll_) ring_.pop_front();
    speech_run_ = voiced ? speech_run_ + 1 : 0;
    if (speech_run_ >= min_speech_) {
      active_ = true;
      buffer_.assign(std::make_move_iterator(ring_.begin()), std::make_move_iterator(ring_.end()));
      ring_.clear();
      silence_run_ = 0;
    }
    return std::nullopt;
  }
  buffer_.push_back(std::move(frame));
  silence_run_ = voiced ? 0 : silence_run_ + 1;
  // Silence is tested first, so an utterance reaching both limits on one frame is not marked
  // truncated.
  if (silence_run_ >= min_silence_) return finish(false);
  if (static_cast<int>(buffer_.size()) >= max_frames_) return finish(true);
  return std::nullopt;
}

Utterance UtteranceSegmenter::finish(bool truncated) {
  std::vector<Frame> frames;
  frames.swap(buffer_);
  active_ = false;
  speech_run_ = 0;
  silence_run_ = 0;
  vad_->reset();
  Utterance u;
  std::size_t total = 0;
  for (const auto& f : frames) total += f.size();
  u.audio.reserve(total);
  for (const auto& f : frames) u.audio.insert(u.audio.end(), f.begin(), f.end());
  if (!truncated) {
    // Two frames of the closing silence stay: with min_silence_ 13, 11 frames (5632 samples) go.
    // With 1, keep exceeds the size and nothing is cut.
    long long keep = std::max<long long>(
        FRAME_SAMPLES, static_cast<long long>(u.audio.size()) -
                           static_cast<long long>(min_silence_ - 2) * FRAME_SAMPLES);
    if (keep < static_cast<long long>(u.audio.size())) u.audio.resize(static_cast<std::size_t>(keep));
  }
  u.duration_s = static_cast<double>(u.audio.size()) / SAMPLE_RATE;
  u.truncated = truncated;
  return u;
}

void UtteranceSegmenter::reset() {
  vad_->reset();
  ring_.clear();
  buffer_.clear();
  speech_run_ = 0;
  silence_run_ = 0;
  active_ = false;
}

}  // namespace zorvik::audio
