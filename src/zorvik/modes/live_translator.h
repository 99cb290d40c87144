#pragma once
// The speak slot's runtime: the player's microphone, gated by speech and cut
// into 100 ms chunks on the capture thread "zorvik-capture", streamed into
// one live translate session after another (resumption, renewal, back-off,
// language switching), the model's voice played into the game's microphone
// cable, and the text shown on the panel, the console and the chatbox.
//
// Everything but the capture thread runs on the event loop, so the mode's
// fields take no lock. The devices and the live sessions are reached through
// the small ports below: the production ones wrap the audio, OSC and live
// session classes; tests put fakes in their place.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/state/turn.h"
#include "zorvik/gemini/guard.h"
#include "zorvik/gemini/live.h"
#include "zorvik/gemini/meter.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/common.h"
#include "zorvik/modes/mode.h"

namespace zorvik::config {
struct Config;
}
namespace zorvik::gemini {
class LiveSession;
}
namespace zorvik::vrchat {
class VrchatOsc;
}
namespace zorvik::testing {
class SpeakModePeer;
}

namespace zorvik::modes {

inline constexpr double TICK_S = 1.0;
inline constexpr double STALE_TURN_S = 3.0;
inline constexpr std::size_t MAX_QUEUE_CHUNKS = 50;
inline constexpr std::string_view QUOTA_HINT =
    "Ucretsiz katman kotasi. AI Studio'da faturalandirmayi acmak (Tier 1) bunu kaldirir; gecince "
    "config.yaml -> gemini.tier: paid yap.";

// Drops the oldest chunk when MAX_QUEUE_CHUNKS wait, then appends.
void _put_bounded(ChunkQueue& queue, std::string item);

// --- ports ------------------------------------------------------------------

// The microphone: blocking reads of exactly `out.size()` samples of 16 kHz
// mono float; false once the stream has ended (after `stop`).
class MicPort {
 public:
  virtual ~MicPort() = default;
  virtual bool read(std::span<float> out) = 0;
  virtual void stop() = 0;
  virtual std::string description() const = 0;
  virtual std::optional<std::string> warning() const = 0;
};

// The speaker into the game's microphone cable (and the monitor line).
class SpeakerPort {
 public:
  virtual ~SpeakerPort() = default;
  virtual void write_pcm16(std::string_view pcm) = 0;
  virtual bool set_monitor_volume(double volume) = 0;
  virtual void stop() = 0;
  virtual std::string description() const = 0;
  virtual std::optional<std::string> monitor_description() const = 0;
  virtual std::vector<std::string> warnings() const = 0;
};

// The speech gate. `push` runs on the capture thread; the counters are read
// from the loop and must be safe for that.
class GatePort {
 public:
  virtual ~GatePort() = default;
  // The frame let through (or the pre-roll burst), empty for none.
  virtual std::span<const float> push(std::span<const float> frame) = 0;
  virtual bool is_open() const = 0;
  virtual std::int64_t frames_in() const = 0;
  virtual double duty() const = 0;
  virtual double seconds_sent() const = 0;
};

// One open live translate session, as the mode drives it.
class SpeakSession {
 public:
  virtual ~SpeakSession() = default;
  virtual bool closed() const = 0;
  virtual loop::Task<void> send_audio(std::string pcm16) = 0;
  virtual loop::Task<void> wait_closed() = 0;
  virtual std::exception_ptr error() const = 0;
  virtual std::optional<std::string> end_reason() const = 0;
  virtual std::optional<std::string> next_handle() const = 0;
  // Leaves the session: cancels its receiver and closes the connection.
  // Never throws.
  virtual loop::Task<void> close() = 0;
  // Sends `seconds` of zero samples at the input rate (the listen slot's
  // end of a gated utterance). The default sends them as one chunk.
  virtual loop::Task<void> send_silence(double seconds);
  // The chunks sent that still wait in the connection's socket, unheard: a
  // part of the backlog the slot's queue bound counts.
  virtual std::size_t audio_in_socket() const { return 0; }
};

// Enters a built live session (translate or dialog) and hands back the port
// both slots drive; the session's errors pass through.
loop::Task<std::unique_ptr<SpeakSession>> enter_live_session(std::unique_ptr<gemini::LiveSession> session);

struct SessionRequest {
  std::string target_language;
  gemini::LiveCallbacks callbacks;
  bool echo_target_language = true;
  std::optional<std::string> source_language;
  std::optional<std::string> system_instruction;
  std::optional<std::string> voice_name;
  std::optional<std::string> resume_handle;
  std::string model;
  std::int64_t context_tokens = 4000;
};

// The mode's slot reports (the slot's event emitter and partial feed).
class SpeakReports {
 public:
  using Turn = state::Turn;
  virtual ~SpeakReports() = default;
  virtual void status(const std::string& status, const std::string& detail = {},
                      std::optional<double> until = std::nullopt) = 0;
  virtual void quota(std::int64_t used, std::int64_t budget) = 0;
  virtual void usage(double spoken_s, double streamed_s, double sent_s, std::optional<double> billed_s) = 0;
  virtual void level(double value) = 0;  // any thread
  virtual void turn(const Turn& turn) = 0;
  virtual void log(const std::string& level, const std::string& text) = 0;
  virtual void target(const std::string& code) = 0;
  virtual void partial_update(const std::string& heard, const std::string& text) = 0;
  virtual void partial_flush() = 0;
  virtual void partial_clear() = 0;
};

// Reports into `events` and a PartialFeed on it; for no emitter, reports
// that drop everything.
std::shared_ptr<SpeakReports> default_speak_reports(std::shared_ptr<state::SlotEvents> events);

struct SpeakParts;
// Puts the production part in every empty field.
void fill_default_parts(SpeakParts& parts);
// The production speech gate: a Silero detector on `model` with the vad
// threshold and the translator section's gate timings. Throws when the
// detector cannot be built. The default `build_gate` passes the
// configuration's model path.
std::unique_ptr<GatePort> make_speech_gate(const config::Config& cfg, const std::filesystem::path& model);

// What the mode builds for one run. Each field may be left empty for the
// production default.
struct SpeakParts {
  std::function<std::unique_ptr<MicPort>(const config::Config&)> open_mic;
  std::function<std::unique_ptr<SpeakerPort>(const config::Config&)> open_speaker;
  std::function<std::unique_ptr<vrchat::VrchatOsc>(const config::Config&)> open_osc;
  // Builds the gate (throws when it cannot; the mode then streams ungated).
  std::function<std::unique_ptr<GatePort>(const config::Config&)> build_gate;
  // Gets a client from the provider and opens (enters) a session.
  std::function<loop::Task<std::unique_ptr<SpeakSession>>(gemini::LiveClients&, SessionRequest)> open_session;
  // Builds the reports for an emitter (the default wraps SlotEvents and a
  // PartialFeed on it).
  std::function<std::shared_ptr<SpeakReports>(std::shared_ptr<state::SlotEvents>)> reports;
  // The usage log (empty: the data folder's usage.jsonl); `usage_log`
  // false keeps the run's line out of every file (tests, benchmarks).
  std::optional<std::filesystem::path> usage_path;
  bool usage_log = true;
  // The installed build prints no transcripts on the console (unset: whether
  // this program is the installed build).
  std::optional<bool> frozen;
  // A session that closes sooner than this (seconds) without an error of
  // its own, a switch or an idle stop counts as failed, so a server that
  // closes at once meets the back-off (tests shorten it).
  double min_healthy_s = 5.0;
};

class LiveTranslatorMode : public Mode {
 public:
  // Throws the language error when the target or source setting names no
  // known language. Opens nothing.
  LiveTranslatorMode(config::Config& cfg, std::shared_ptr<Console> console = nullptr, SpeakParts parts = {});
  ~LiveTranslatorMode() override;

  loop::Task<void> run() override;
  void set_events(std::shared_ptr<state::SlotEvents> events) override;
  std::shared_ptr<state::SlotEvents> events() const override { return _events; }

  std::optional<bool> request_target(const std::string& code) override;
  std::optional<bool> request_source(const std::optional<std::string>& code) override;
  std::optional<bool> request_monitor_volume(double volume) override;

  // Replaces the reports directly (tests, and modes built without a bus).
  void set_reports(std::shared_ptr<SpeakReports> reports) { _reports = std::move(reports); }

 private:
  friend class zorvik::testing::SpeakModePeer;

  // --- the session loop, the send loop and the capture thread ---------------
  loop::Task<void> _one_session(gemini::LiveClients& clients, ChunkQueue& queue, bool waking = false);
  loop::Task<void> _send_loop(SpeakSession& session, ChunkQueue& queue);
  void _capture_loop(loop::LoopHandle loop, std::shared_ptr<CaptureLink> link, MicPort& mic,
                     const std::atomic<bool>& stop);
  std::unique_ptr<GatePort> _build_gate();
  void _report_gate();
  void _close_meter();
  void _banner(const MicPort& mic, const SpeakerPort& speaker);

  // --- what the live session reports ----------------------------------------
  void _on_audio(std::string_view pcm);
  void _on_heard(std::string_view text);
  void _on_translated(std::string_view text);
  void _on_turn_end();
  void _flush_stale(double idle = STALE_TURN_S);
  void _on_usage(std::int64_t total);
  void _print_turn(const std::string& heard, const std::string& translated);

  gemini::LiveCallbacks _callbacks();
  SessionRequest _request(gemini::LiveCallbacks callbacks) const;

  config::Config& cfg;
  std::shared_ptr<Console> console;
  std::string target;
  std::optional<std::string> source;
  gemini::UsageMeter meter;
  gemini::SessionGuard guard;

  SpeakParts _parts;
  std::shared_ptr<state::SlotEvents> _events;
  std::shared_ptr<SpeakReports> _reports;
  std::string _heard;
  std::string _translated;
  std::optional<std::string> _switch_to;
  loop::Event _switch_event;
  SpeakerPort* _speaker = nullptr;
  vrchat::VrchatOsc* _osc = nullptr;
  std::unique_ptr<GatePort> _gate;
  bool _idle = false;
  loop::Event _speech_event;
  std::optional<double> _first_audio_at;
  std::optional<double> _turn_started;
  double _last_text_at = 0.0;
  std::optional<std::string> _handle;
  bool _fresh = false;
  // Set when the capture thread ended on its own (device gone, error).
  loop::Event _capture_ended;
  std::exception_ptr _capture_error;
};

}  // namespace zorvik::modes
