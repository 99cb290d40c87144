// The speak mode's production parts: the microphone, the speaker, the
// speech gate, the OSC sender and the live translate session.
#include <algorithm>

#include "zorvik/audio/capture.h"
#include "zorvik/audio/gate.h"
#include "zorvik/audio/playback.h"
#include "zorvik/audio/vad.h"
#include "zorvik/config/config.h"
#include "zorvik/gemini/session.h"
#include "zorvik/modes/live_translator.h"
#include "zorvik/platform/log.h"
#include "zorvik/vrchat/osc.h"

namespace zorvik::modes {
namespace {

// A device stop that fails in a destructor is logged and goes no further:
// a destructor that throws ends the process. The mode stops its devices
// itself before destroying them and reports that failure.
template <class Fn>
void stop_quietly(const char* what, Fn&& stop) noexcept {
  try {
    stop();
  } catch (...) {
    // Looked up on the first failure only, then kept for each instantiation of this template.
    static const LoggerPtr log = get_logger("zorvik.modes.live_translator");
    // Has to stay inside the handler, since the description is taken from the exception being
    // handled.
    log->warn("{} stop failed: {}", what, describe_current_exception());
  }
}

class MicAdapter final : public MicPort {
 public:
  // Capture starts with construction, so an adapter that exists has been started. If the start
  // throws, the destructor does not run and the error goes to whoever opens the microphone.
  explicit MicAdapter(const audio::DeviceSpec& device) : mic_(device) { mic_.start(); }
  ~MicAdapter() override {
    stop_quietly("microphone", [this] { mic_.stop(); });
  }
  bool read(std::span<float> out) override {
    auto frame = mic_.next_frame(out.size());
    // No frame, or one of another length, counts as the end of reading: the result is false and
    // `out` keeps its old contents. Copying a longer frame would write past the span.
    if (!frame || frame->size() != out.size()) return false;
    std::copy(frame->begin(), frame->end(), out.begin());
    return true;
  }
  // Lets a failure through, unlike the destructor. In an orderly close the run calls this and then
  // destroys the adapter, so the device's stop is called twice.
  void stop() override { mic_.stop(); }
  std::string description() const override { return mic_.description(); }
  std::optional<std::string> warning() const override { return mic_.warning; }

 private:
  audio::MicCapture mic_;
};

class SpeakerAdapter final : public SpeakerPort {
 public:
  // The speaker runs at the rate of the session's output audio, so translated PCM is handed on
  // here without resampling. The second device setting is the headphone monitor, which has a gain
  // of its own.
  explicit SpeakerAdapter(const config::AudioCfg& a)
      : speaker_(audio::from_setting(a.output_device), gemini::OUTPUT_RATE, audio::from_setting(a.headphones),
                 a.monitor_gain(), a.output_gain) {
    speaker_.start();
  }
  ~SpeakerAdapter() override {
    stop_quietly("speaker", [this] { speaker_.stop(); });
  }
  void write_pcm16(std::string_view pcm) override {
    // Only the pointer type changes, from char to byte; nothing is copied here, so `pcm` must stay
    // valid for the whole call.
    speaker_.write_pcm16(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size()));
  }
  bool set_monitor_volume(double volume) override { return speaker_.set_monitor_volume(volume); }
  void stop() override { speaker_.stop(); }
  std::string description() const override { return speaker_.description(); }
  std::optional<std::string> monitor_description() const override { return speaker_.monitor_description(); }
  std::vector<std::string> warnings() const override { return speaker_.warnings(); }

 private:
  audio::Speaker speaker_;
};

class GateAdapter final : public GatePort {
 public:
  explicit GateAdapter(std::unique_ptr<audio::SpeechGate> gate) : gate_(std::move(gate)) {}
  std::span<const float> push(std::span<const float> frame) override {
    // The gate takes ownership of the frame; the result lives until the next
    // push (capture thread only).
    out_ = gate_->push(audio::Frame(frame.begin(), frame.end()));
    // A gate that yields nothing becomes an empty span, and ChunkCutter::push does nothing for
    // one, so a caller needs no separate case for silence.
    if (!out_) return {};
    return std::span<const float>(out_->data(), out_->size());
  }
  bool is_open() const override { return gate_->is_open(); }
  std::int64_t frames_in() const override { return gate_->frames_in(); }
  double duty() const override { return gate_->duty(); }
  double seconds_sent() const override { return gate_->seconds_sent(); }

 private:
  std::unique_ptr<audio::SpeechGate> gate_;
  // Owns the samples behind the span that `push` returned; the next `push` replaces them.
  std::optional<audio::Frame> out_;
};

// A live session (translate or dialog) as the modes drive it. Both run on
// the loop: every call hands the session's own task straight back.
class LiveSpeakSession final : public SpeakSession {
 public:
  explicit LiveSpeakSession(std::unique_ptr<gemini::LiveSession> s) : s_(std::move(s)) {}
  bool closed() const override { return s_->closed(); }
  // No coroutine of its own wraps the call, so the task may use the session directly: this adapter
  // has to outlive it.
  loop::Task<void> send_audio(std::string pcm16) override { return s_->send_audio(std::move(pcm16)); }
  loop::Task<void> wait_closed() override { return s_->wait_closed(); }
  std::exception_ptr error() const override { return s_->error(); }
  std::optional<std::string> end_reason() const override { return s_->end_reason(); }
  std::optional<std::string> next_handle() const override { return s_->next_handle(); }
  // The session's exit throws nothing but a cancellation, which the mode
  // handles around this call.
  loop::Task<void> close() override { return s_->exit(); }
  // Replaces the base version, which would build the zero samples itself and pass them to
  // send_audio.
  loop::Task<void> send_silence(double seconds) override { return s_->send_silence(seconds); }
  std::size_t audio_in_socket() const override { return s_->audio_in_socket(); }

 private:
  std::unique_ptr<gemini::LiveSession> s_;
};

// The request is taken by value so that it lives in the coroutine across the wait for the client.
// `clients` is only a reference and must outlive the task.
loop::Task<std::unique_ptr<SpeakSession>> open_live_session(gemini::LiveClients& clients, SessionRequest r) {
  gemini::LiveClientPtr client = co_await clients.client();
  gemini::TranslateOptions o;
  o.echo_target_language = r.echo_target_language;
  o.source_language = r.source_language;
  o.system_instruction = r.system_instruction;
  o.voice_name = r.voice_name;
  o.resume_handle = r.resume_handle;
  o.model = r.model;
  o.context_tokens = r.context_tokens;
  // The callbacks are moved, so a request serves one session only.
  std::unique_ptr<gemini::LiveSession> session =
      std::make_unique<gemini::LiveTranslateSession>(client, r.target_language, std::move(r.callbacks), std::move(o));
  co_return co_await enter_live_session(std::move(session));
}

}  // namespace

loop::Task<void> SpeakSession::send_silence(double seconds) {
  // Negative lengths are clamped first, as converting a negative double to an unsigned type is
  // undefined. The fraction of a sample is dropped.
  const auto samples = static_cast<std::size_t>(std::max(0.0, seconds) * gemini::INPUT_RATE);
  if (samples == 0) co_return;
  // Two zero bytes make one 16-bit sample of silence: at 16000 samples a second, 0.5 s gives 8000
  // samples and 16000 bytes.
  co_await send_audio(std::string(samples * 2, '\0'));
}

loop::Task<std::unique_ptr<SpeakSession>> enter_live_session(std::unique_ptr<gemini::LiveSession> session) {
  // Entering comes before wrapping, so a caller never receives a session that failed to open. If
  // it throws, the error passes on and the session, still owned here, is destroyed.
  co_await session->enter();
  std::unique_ptr<SpeakSession> out = std::make_unique<LiveSpeakSession>(std::move(session));
  co_return out;
}

// The model path is a parameter of its own, so a caller can supply another file than the
// configured one; the threshold and the timings still come from `cfg`.
std::unique_ptr<GatePort> make_speech_gate(const config::Config& cfg, const std::filesystem::path& model) {
  auto vad = std::make_shared<audio::SileroVad>(model, cfg.vad.threshold);
  const auto& t = cfg.translator;
  return std::make_unique<GateAdapter>(
      std::make_unique<audio::SpeechGate>(vad, t.gate_pre_roll_ms, t.gate_hangover_ms, t.gate_min_speech_ms));
}

// Fills only the parts left empty, so a caller can replace some and keep the rest, and a second
// call changes nothing. The run calls the two device openers on a worker with a copy of the
// settings, so they read only their argument and capture nothing.
void fill_default_parts(SpeakParts& parts) {
  if (!parts.open_mic) {
    parts.open_mic = [](const config::Config& cfg) -> std::unique_ptr<MicPort> {
      return std::make_unique<MicAdapter>(audio::from_setting(cfg.audio.input_device));
    };
  }
  if (!parts.open_speaker) {
    parts.open_speaker = [](const config::Config& cfg) -> std::unique_ptr<SpeakerPort> {
      return std::make_unique<SpeakerAdapter>(cfg.audio);
    };
  }
  if (!parts.open_osc) {
    parts.open_osc = [](const config::Config& cfg) {
      const auto& v = cfg.vrchat;
      // The sender is built even when it is disabled, so the run has an object to enter and exit.
      // It is enabled only if both switches are on: OSC on with the chatbox off gives a disabled
      // sender.
      return std::make_unique<vrchat::VrchatOsc>(
          v.osc_host, v.osc_port,
          vrchat::OscOptions{.enabled = v.osc_enabled && v.chatbox, .min_interval = v.chatbox_min_interval, .notify_sound = false, .clock = nullptr});
    };
  }
  if (!parts.build_gate) {
    parts.build_gate = [](const config::Config& cfg) { return make_speech_gate(cfg, cfg.vad_model_path()); };
  }
  if (!parts.open_session) parts.open_session = open_live_session;
}

}  // namespace zorvik::modes
