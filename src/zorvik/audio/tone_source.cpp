/*
 * Generates the tone inside the input callback, taking just the frame count from the input. Each
 * block is split into chunks that fit the scratch buffers, resampled if a resampler is set, and
 * written to the inherited buffer. The phase carries over between blocks, so the tone has no
 * jumps.
 */
#include "zorvik/audio/tone_source.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "zorvik/audio/jitter.h"
#include "zorvik/audio/wiretest.h"

namespace zorvik::audio {

ToneSource::ToneSource(const DeviceSpec& input_device, const DeviceSpec& output_device)
    : MicPassthrough(input_device, output_device, 1.0, 1), tone_(CHUNK_FRAMES) {
  // The resampler's burst stays well inside twice the rate ratio plus slack.
  const double ratio = static_cast<double>(std::max(1, _out_rate)) / std::max(1, _in_rate);
  // From 16000 to 48000 Hz the ratio is 3: 6144 * 2 + 1024 = 13312 samples.
  converted_.resize(static_cast<std::size_t>(std::ceil(CHUNK_FRAMES * ratio)) * 2 + 1024);
}

// Must happen here: the callback uses tone_ and converted_, which are gone before the base
// destructor runs.
ToneSource::~ToneSource() { _close_streams(); }

void ToneSource::_on_input(const float*, std::size_t frames, const platform::StreamTime&,
                           platform::StreamFlags status) {
  if (status != 0) xruns.fetch_add(1, std::memory_order_relaxed);
  blocks_in.fetch_add(1, std::memory_order_relaxed);
  const auto out_ch = static_cast<std::size_t>(_out_channels);
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(CHUNK_FRAMES, frames - done);
    make_tone(std::span<float>(tone_.data(), n), phase_ + static_cast<std::int64_t>(done), _in_rate);
    if (_resampler) {
      const std::size_t made = _resampler->process(tone_.data(), n, converted_.data(), converted_.size());
      if (made > 0) _buffer->write_frames(std::span<const float>(converted_.data(), made), out_ch);
    } else {
      _buffer->write_frames(std::span<const float>(tone_.data(), n), out_ch);
    }
    done += n;
  }
  // Advances once per block because the chunks add their own offset: 5000 frames run as 2048, 2048
  // and 904, at offsets 0, 2048 and 4096.
  phase_ += static_cast<std::int64_t>(frames);
}

}  // namespace zorvik::audio
