/*
 * Moves microphone samples from the host's audio callback to a consumer that wants frames of a
 * fixed size. The callback pushes raw device blocks into the queue; next_frame() pops them,
 * converts the rate where it differs, collects the result in the tail and cuts frames from its
 * front. Stream opening and closing run under the process-wide stream lock, while the pull path
 * does not touch it. The end of a recording, planned or caused by a failure, travels through the
 * same queue as a marker.
 */
#include "zorvik/audio/capture.h"

#include <algorithm>
#include <cmath>

#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/log.h"

namespace zorvik::audio {

using platform::AudioHostError;

// If start() throws, the scope was never built, so its destructor does not run and stop() is not
// called.
CaptureScope::CaptureScope(FrameSource& source) : source_(&source) { source_->start(); }

void CaptureScope::close() {
  if (!source_) return;
  FrameSource* s = source_;
  // Cleared before stop() so that a stop that throws is not tried again by the destructor.
  source_ = nullptr;
  s->stop();
}

CaptureScope::~CaptureScope() {
  try {
    close();
  } catch (const std::exception& e) {
    get_logger("zorvik.audio.capture")->error("yakalama durdurulamadi: {}", e.what());
  }
}

void FrameTail::append(const float* samples, std::size_t n) {
  // Taken samples are erased only once they make up at least half of the buffer, which keeps the
  // cost of shifting the rest low: with 2048 stored, nothing moves until 1024 have been taken.
  if (offset_ > 0 && offset_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
  data_.insert(data_.end(), samples, samples + n);
}

std::optional<Frame> FrameTail::take(std::size_t size) {
  // The subtraction cannot wrap, because offset_ never passes the stored size.
  if (size == 0 || data_.size() - offset_ < size) return std::nullopt;
  auto begin = data_.begin() + static_cast<std::ptrdiff_t>(offset_);
  Frame frame(begin, begin + static_cast<std::ptrdiff_t>(size));
  offset_ += size;
  if (offset_ == data_.size()) {
    data_.clear();
    offset_ = 0;
  }
  return frame;
}

// With 512 samples to a frame, 48000 Hz gives 1536 and 44100 Hz gives 1411 (from 1411.2); 8000 Hz
// gives exactly the floor of 256.
std::size_t MicCapture::block_size_for(int native_rate) {
  double exact = static_cast<double>(native_rate) * FRAME_SAMPLES / SAMPLE_RATE;
  return static_cast<std::size_t>(std::max<long long>(256, std::llround(exact)));
}

MicCapture::MicCapture(const DeviceSpec& device, std::size_t queue_size)
    : MicCapture(resolve_soft(device, "input"), queue_size) {}

// The initialisers build on one another: the rate sets the block size, and the block size sets the
// queue's slot length. Members are initialised in the order the class declares them, so that order
// must be kept.
MicCapture::MicCapture(SoftResolution resolved, std::size_t queue_size)
    : index(resolved.index),
      warning(std::move(resolved.warning)),
      native_rate(device_rate(resolved.index, "input")),
      description_(describe(resolved.index, "input")),
      blocksize_(block_size_for(native_rate)),
      queue_(queue_size, blocksize_) {}

MicCapture::~MicCapture() {
  if (!stream_) return;
  try {
    auto guard = stream_lock();
    stream_->abort();
    stream_->close();
  } catch (const std::exception& e) {
    get_logger("zorvik.audio.capture")->warn("mikrofon akisi kapatilamadi: {}", e.what());
  }
}

void MicCapture::on_block(const float* input, std::size_t frames, std::uint32_t status) {
  if (status != 0 && (status & platform::INPUT_OVERFLOW) != 0) {
    overflows_.fetch_add(1, std::memory_order_relaxed);
  }
  if (input) queue_.try_push(input, frames);  // a full queue drops this block
}

void MicCapture::start() {
  // Built before the stream runs and kept over a restart, as the native rate is fixed for the
  // object's life.
  if (native_rate != SAMPLE_RATE && !resampler_) {
    resampler_ = std::make_unique<Resampler>(native_rate, SAMPLE_RATE, 1);
  }
  auto guard = stream_lock();
  platform::StreamParams p;
  p.direction = platform::StreamDirection::input;
  p.device = index;
  p.channels = 1;
  p.sample_rate = native_rate;
  p.frames_per_buffer = blocksize_;
  p.latency_hint = platform::LatencyHint::high;
  p.callback = [this](const float* in, float*, std::size_t frames, const platform::StreamTime&,
                      platform::StreamFlags status) {
    on_block(in, frames, status);
    return platform::CallbackResult::continue_stream;
  };
  // The reason goes in as an end marker, so the consumer first receives the blocks already queued
  // and then gets a DeviceError from next_frame().
  p.on_failure = [this](const std::string& reason) {
    queue_.push_end("mikrofon akisi kesildi: " + reason);
  };
  // Stored before it is started, so a stream whose start() throws is still closed by stop() or the
  // destructor.
  stream_ = platform::audio_host()->open_stream(std::move(p));
  stream_->start();
}

void MicCapture::stop() {
  // The sequence ends whatever the stream does: a reader waiting for a
  // block returns even when the stream lock is not to be had in time.
  struct EndMarker {
    BlockQueue& queue;
    ~EndMarker() { queue.push_end(); }
  } end{queue_};
  if (!stream_) return;
  // On a lock time-out the stream stays for the destructor to close, and
  // the DeviceError goes to the caller.
  auto guard = stream_lock();
  try {
    stream_->stop();
  } catch (const AudioHostError&) {
  }
  // Runs even when stopping failed, so the device is released either way.
  try {
    stream_->close();
  } catch (const AudioHostError&) {
  }
  stream_.reset();
}

std::optional<Frame> MicCapture::next_frame(std::size_t size) {
  bool timed_out = false;
  return next_frame(size, std::chrono::steady_clock::time_point::max(), timed_out);
}

std::optional<Frame> MicCapture::next_frame(std::size_t size, std::chrono::steady_clock::time_point deadline,
                                            bool& timed_out) {
  if (size == 0) throw std::invalid_argument("frame size must be at least 1");
  timed_out = false;
  const bool forever = deadline == std::chrono::steady_clock::time_point::max();
  for (;;) {
    // The tail comes first because one block can yield several frames, and samples from an earlier
    // timed-out call may still wait there.
    if (auto frame = tail_.take(size)) return frame;
    std::optional<std::string> error;
    std::optional<bool> got;
    if (forever) {
      got = queue_.pop(block_, error);
    } else {
      got = queue_.pop_until(block_, error, deadline);
    }
    if (!got) {
      timed_out = true;
      return std::nullopt;
    }
    if (!*got) {
      if (error) throw DeviceError(*error);
      return std::nullopt;
    }
    if (resampler_) {
      resampled_.clear();
      resampler_->process(block_.data(), block_.size(), resampled_);
      // The resampler may hold samples back and give nothing for a block; the loop then waits for
      // the next one.
      if (resampled_.empty()) continue;
      tail_.append(resampled_.data(), resampled_.size());
    } else {
      tail_.append(block_.data(), block_.size());
    }
  }
}

}  // namespace zorvik::audio
