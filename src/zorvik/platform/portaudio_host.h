#pragma once
// The PortAudio host: every host API of the linked PortAudio (ALSA and JACK
// on this platform), device indices as PortAudio numbers them.
//
// PortAudio is initialised once per process (on the first host made) and
// never terminated while a host lives; ALSA's probe noise on stderr is
// silenced.
#include "zorvik/platform/audio_host.h"

namespace zorvik::platform {

class PortAudioHost final : public AudioHost {
 public:
  PortAudioHost();  // throws AudioHostError when PortAudio cannot start
  ~PortAudioHost() override;

  std::vector<HostApiInfo> host_apis() override;
  std::vector<DeviceInfo> devices() override;
  std::optional<DeviceInfo> device(int index) override;
  std::optional<HostApiInfo> host_api(int index) override;
  int default_input_device() override;
  int default_output_device() override;
  std::unique_ptr<AudioStream> open_stream(StreamParams params) override;

  // PortAudio has no loopback facility of its own: the lists are empty and
  // the look-ups fail.
  std::vector<RecordingEndpoint> recording_endpoints(bool include_loopback) override;
  std::string default_output_name() override;
  RecordingEndpoint find_recording_endpoint(const std::string& name) override;
  std::unique_ptr<Recorder> make_recorder(const RecordingEndpoint& endpoint, int sample_rate,
                                          int channels, std::size_t block_frames) override;
};

}  // namespace zorvik::platform
