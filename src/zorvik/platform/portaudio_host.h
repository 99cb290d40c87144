#pragma once
// The PortAudio host: every host API of the linked PortAudio (ALSA and JACK
// on this platform), device indices as PortAudio numbers them.
//
// PortAudio is initialised once per process (on the first host made) and
// never terminated while a host lives; ALSA's probe noise on stderr is
// silenced. ALSA's own plugin PCMs are left out, but for the sound server's
// (ALSA's pulse plugin), which the first host made keeps or leaves out for
// the process, together with every PCM whose definition reaches it
// (alsa_pcms.h).
#include "zorvik/platform/audio_host.h"

namespace zorvik::platform {

class PortAudioHost final : public AudioHost {
 public:
  // `leave_out` where the PulseAudio host serves the sound server: ALSA's
  // pulse plugin then stays unopened (its open waits for the server without
  // a bound), whichever PCM would open it (the distribution's `default`
  // while a server runs), and PortAudio lists the machine's own devices
  // only.
  enum class SoundServerPcms { keep, leave_out };
  // Throws AudioHostError when PortAudio cannot start.
  explicit PortAudioHost(SoundServerPcms server_pcms = SoundServerPcms::keep);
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
