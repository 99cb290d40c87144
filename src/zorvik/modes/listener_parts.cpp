// The listen mode's production parts: the room capture (loopback of an
// output, or a separate room input), the microphone, the speaker, the OSC
// sender, the speech detector, the live client and session, and the local
// transcriber module.
#include <algorithm>

#include "zorvik/audio/capture.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/loopback.h"
#include "zorvik/audio/playback.h"
#include "zorvik/audio/segmenter.h"
#include "zorvik/audio/vad.h"
#include "zorvik/config/config.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/gemini/session.h"
#include "zorvik/modes/listener.h"
#include "zorvik/platform/log.h"
#include "zorvik/stt/whisper.h"
#include "zorvik/vrchat/osc.h"

namespace zorvik::modes {
namespace {

// Adapts audio::Speaker to the port the listen mode uses. The object is running from construction
// and is stopped by its destructor, so whoever holds the pointer decides how long the device stays
// in use.
class ListenSpeaker final : public ListenSpeakerPort {
 public:
  // The plan picks the devices. With into_game set, sound goes to output_device and headphones
  // take the monitor place; otherwise headphones are the main device and the monitor place gets a
  // default DeviceSpec. Volume and gain are passed on in both cases.
  ListenSpeaker(const config::AudioCfg& a, const SpeakerPlan& plan)
      : speaker_(audio::from_setting(plan.into_game ? a.output_device : a.headphones), gemini::OUTPUT_RATE,
                 plan.into_game ? audio::from_setting(a.headphones) : audio::DeviceSpec(), plan.monitor_volume,
                 plan.gain) {
    // If this throws, ~ListenSpeaker does not run, because the object was never fully built; only
    // speaker_'s own destructor cleans up.
    speaker_.start();
  }
  ~ListenSpeaker() override {
    try {
      speaker_.stop();
    } catch (...) {
      // A destructor is noexcept by default, so an exception leaving it would end the process; the
      // failure is logged instead.
      get_logger("zorvik.modes.listener")->warn("speaker stop failed: {}", describe_current_exception());
    }
  }
  void write_pcm16(std::string_view pcm) override {
    // Only the view of the bytes changes here, nothing is copied. The length stays a byte count,
    // twice the number of 16-bit samples.
    speaker_.write_pcm16(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
  }
  bool set_monitor_volume(double volume) override { return speaker_.set_monitor_volume(volume); }
  void stop() override { speaker_.stop(); }
  std::string description() const override { return speaker_.description(); }
  std::optional<std::string> monitor_description() const override { return speaker_.monitor_description(); }
  std::vector<std::string> warnings() const override { return speaker_.warnings(); }
  void set_output_gain(double gain) override { speaker_.set_output_gain(gain); }
  void stop_now() override { speaker_.stop_now(); }
  bool is_draining() const override { return speaker_.is_draining(); }
  bool is_stalled(double after_s) const override { return speaker_.is_stalled(after_s); }
  double pending_seconds() const override { return speaker_.pending_seconds(); }
  double take_peak() override { return speaker_.take_peak(); }

 private:
  audio::Speaker speaker_;
};

// Turns a stream of frames into whole utterances. The segmenter keeps state between pushes, so
// each source needs an instance of its own, as the gated runner does for the room and the
// microphone.
class SileroUtterances final : public UtterancePort {
 public:
  SileroUtterances(const config::Config& cfg, const std::filesystem::path& model)
      : seg_(std::make_shared<audio::SileroVad>(model, cfg.vad.threshold), cfg.vad.min_speech_ms,
             cfg.vad.min_silence_ms, cfg.vad.max_utterance_ms, cfg.vad.pre_roll_ms) {}
  // The gated runner asks for this before it hands the detector to a lease, and sizes the reader's
  // blocks by it.
  std::size_t frame_samples() const override { return audio::FRAME_SAMPLES; }
  std::optional<std::vector<float>> push(std::span<const float> frame) override {
    auto u = seg_.push(audio::Frame(frame.begin(), frame.end()));
    // No utterance was completed by this frame; the reader then posts nothing to the loop.
    if (!u) return std::nullopt;
    return std::move(u->audio);
  }

 private:
  audio::UtteranceSegmenter seg_;
};

}  // namespace

// Gives code outside this file a way to build the detector with a model path of its choice while
// the class itself stays local.
std::unique_ptr<UtterancePort> silero_utterances(const config::Config& cfg, const std::filesystem::path& model) {
  return std::make_unique<SileroUtterances>(cfg, model);
}

namespace {

// A configured room_device wins; without one, the room is heard through the loopback of
// listener.loopback_device.
ListenCapture open_room_capture(const config::Config& cfg) {
  const auto& a = cfg.audio;
  ListenCapture out;
  if (!a.room_device.is_none()) {
    const audio::RoomSource room = audio::resolve_room(audio::from_setting(a.room_device));
    if (room.kind == "input") {
      // An input resolved without an index is opened with a default DeviceSpec.
      auto mic = std::make_unique<audio::MicCapture>(room.index ? audio::DeviceSpec(*room.index) : audio::DeviceSpec());
      // The warning has to be copied before the move below, which leaves `mic` null.
      out.warning = mic->warning;
      out.source = std::move(mic);
    } else {
      out.source = std::make_unique<audio::LoopbackCapture>(room.name);
    }
    return out;
  }
  out.source = std::make_unique<audio::LoopbackCapture>(cfg.listener.loopback_device);
  return out;
}

}  // namespace

// Fills only the parts that are still empty, so a caller can replace one and keep the rest. Call
// it once per object: a second call with route_check set would wrap open_room again, and the check
// would run twice for each opening.
void fill_default_parts(ListenerParts& parts) {
  if (!parts.open_room) {
    auto check = parts.route_check;
    parts.open_room = [check](const config::Config& cfg) {
      // The check comes before any capture is created, so a route it refuses by throwing leaves no
      // device opened here. It sees the settings as they are at each opening.
      if (check) check(cfg.audio.room_device, cfg.audio.headphones, cfg.audio.output_device);
      return open_room_capture(cfg);
    };
  } else if (parts.route_check) {
    auto check = parts.route_check;
    // A copy is needed because open_room is replaced on the next line; calling through `parts`
    // from inside the new function would call itself without end.
    auto open = parts.open_room;
    parts.open_room = [check, open](const config::Config& cfg) {
      check(cfg.audio.room_device, cfg.audio.headphones, cfg.audio.output_device);
      return open(cfg);
    };
  }
  if (!parts.open_mic) {
    parts.open_mic = [](const config::Config& cfg) {
      ListenCapture out;
      auto mic = std::make_unique<audio::MicCapture>(audio::from_setting(cfg.audio.input_device));
      out.warning = mic->warning;
      out.source = std::move(mic);
      return out;
    };
  }
  if (!parts.open_speaker) {
    parts.open_speaker = [](const config::Config& cfg, const SpeakerPlan& plan) -> std::unique_ptr<ListenSpeakerPort> {
      return std::make_unique<ListenSpeaker>(cfg.audio, plan);
    };
  }
  if (!parts.open_osc) {
    parts.open_osc = [](const config::Config& cfg) {
      const auto& v = cfg.vrchat;
      // OSC is on only when both osc_enabled and the listener's chatbox setting are true; either
      // one alone leaves it disabled.
      return std::make_unique<vrchat::VrchatOsc>(v.osc_host, v.osc_port,
                                                 vrchat::OscOptions{.enabled = v.osc_enabled && cfg.listener.chatbox,
                                                                    .min_interval = v.chatbox_min_interval,
                                                                    .notify_sound = false,
                                                                    .clock = nullptr});
    };
  }
  if (!parts.detector) {
    parts.detector = [](const config::Config& cfg) -> std::unique_ptr<UtterancePort> {
      return silero_utterances(cfg, cfg.vad_model_path());
    };
  }
  if (!parts.build_client) {
    parts.build_client = [](const std::string& key, const std::optional<std::string>& api_version) {
      return gemini::build_client(key, api_version);
    };
  }
  if (!parts.enter_session) parts.enter_session = enter_live_session;
  // _load_stt dereferences this pointer without testing it, so it must be filled before a gated
  // run.
  if (!parts.stt) parts.stt = stt::whisper_module();
  if (!parts.monotonic) parts.monotonic = [] { return loop::monotonic(); };
  if (!parts.wall_clock) parts.wall_clock = [] { return loop::wall_clock(); };
}

}  // namespace zorvik::modes
