#pragma once
// The wire test's sender: the microphone pass-through with the microphone's
// samples replaced by the test tone. The microphone's input stream still
// paces the blocks, so the tone crosses the same buffer, resampler and output
// stream as speech does in normal use; gain and peak metering do not apply.
#include <cstdint>
#include <vector>

#include "zorvik/audio/passthrough.h"

namespace zorvik::audio {

class ToneSource : public MicPassthrough {
 public:
  // One channel, gain 1.0; the devices resolve softly as for the pass-through.
  ToneSource(const DeviceSpec& input_device, const DeviceSpec& output_device);
  ~ToneSource() override;

  // The running index of the next tone sample at the input rate. Read it on
  // the callback's thread or once the streams are stopped.
  std::int64_t phase() const { return phase_; }

 protected:
  void _on_input(const float* indata, std::size_t frames, const platform::StreamTime& time,
                 platform::StreamFlags status) override;

 private:
  // Callback scratch, sized here so the callback never allocates: one chunk
  // of tone and its resampled form.
  static constexpr std::size_t CHUNK_FRAMES = 2048;
  std::vector<float> tone_;
  std::vector<float> converted_;
  // Touched only by the input callback (and before start / after stop).
  std::int64_t phase_ = 0;
};

}  // namespace zorvik::audio
