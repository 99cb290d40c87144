#pragma once
// The listen slot: what the player hears (the game's output through a
// loopback, or a separate room input) carried into a live model session, and
// the result shown, spoken or sent to the chatbox. "understand" translates the
// room into the player's language; "assistant" and "autonomous" answer by
// voice through a live dialog session, the assistant only when it is called.
//
// Two runners carry the room audio. The streaming runner cuts it into 100 ms
// chunks on the reader thread "zorvik-loopback-read" and streams it without a
// break, one live session after another. The gated runner (the assistant with
// the local wake gate) cuts speech into utterances on "zorvik-room-read" and
// "zorvik-gate-mic-read", transcribes each on the loop's worker pool and sends
// only an utterance that calls the assistant.
//
// Reader threads reach the loop only through posts into queues that live on
// the loop. The state they read for every block (mute, gap, input counters,
// the guard's cool-down) is atomic; everything else is the loop's alone.
// Devices and sessions are reached through the ports in ListenerParts, so
// tests put fakes in their place.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/audio/capture.h"
#include "zorvik/gemini/guard.h"
#include "zorvik/gemini/live.h"
#include "zorvik/gemini/meter.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/common.h"
#include "zorvik/modes/live_translator.h"
#include "zorvik/modes/mode.h"
#include "zorvik/stt/transcriber.h"
#include "zorvik/topic/topic.h"

namespace zorvik::audio {
class FrameSource;
class StreamMixer;
}  // namespace zorvik::audio
namespace zorvik::config {
struct Config;
class DeviceSpec;
}  // namespace zorvik::config
namespace zorvik::state {
class PartialFeed;
}
namespace zorvik::gemini {
class LiveSession;
class LiveClient;
class ClientRef;
}  // namespace zorvik::gemini
namespace zorvik::vrchat {
class VrchatOsc;
}
namespace zorvik::testing {
class ListenerModePeer;
}

namespace zorvik::modes::listener {

inline constexpr std::array<std::string_view, 3> BEHAVIORS = {"understand", "assistant", "autonomous"};
inline constexpr std::array<std::string_view, 2> STREAMING_BEHAVIORS = {"understand", "autonomous"};
inline const std::map<std::string, std::string, std::less<>> SOURCE_TR = {{"room", "oda"}, {"mic", "sen"}};
inline constexpr std::string_view STREAM_SOURCE = "stream";
inline constexpr double HOLD_MAX_S = 1.0;
inline constexpr std::size_t MAX_QUEUE_CHUNKS = 20;
inline constexpr std::size_t MAX_PENDING_UTTERANCES = 6;
inline constexpr double ASSISTANT_QUIET_RESET_S = 600.0;
inline const std::map<std::string, std::string, std::less<>> INTERRUPT_LABEL = {
    {"auto", " cevap calarken kapali, cevap biter bitmez acik"},
    {"on", " her konusma cevabi keser (kalabalik odada cevaplar yarim kalir)"},
    {"off", " kapali - model konusurken soylenenler tura hic katilmaz"}};
inline constexpr std::string_view HEARING = "konuşuluyor…";
inline constexpr std::string_view QUOTA_HINT =
    "Ucretsiz katmanin dakikalik token (TPM) siniri. AI Studio'da faturalandirmayi acmak (Tier 1) bunu kaldirir; "
    "gecince config.yaml -> gemini.tier: paid yap. Ucretsiz kalacaksan listener.context_tokens degerini dusur.";
inline constexpr double SILENCE_PEAK = 0.005;
// Characters stripped from both ends of an answer: one made only of these
// is no answer.
inline constexpr std::string_view PUNCTUATION = ".…。!?, ";

// Whether a text holds no run of at least two letters (general category
// L*). An empty text is a fragment.
bool _fragment(std::string_view text);
// Whether 16-bit little-endian PCM holds a sample above `threshold` of full
// scale; a trailing odd byte is ignored.
bool _has_sound(std::string_view pcm, double threshold = SILENCE_PEAK);

// The room reader's message when the room's frames end while the slot runs.
inline constexpr std::string_view ROOM_ENDED = "oda akisi kesildi";
// Silence chunks sent after a gated utterance, so the service ends its turn.
inline constexpr int TRAILING_SILENCES = 8;
// Longest wait for the local transcriber's load before a progress line.
inline constexpr double STT_PROGRESS_S = 5.0;

// Float samples to 16-bit little-endian PCM (times 32767, clipped to
// [-32768, 32767], truncated toward zero).
inline std::string _to_pcm16(std::span<const float> block) { return to_pcm16(block); }
// Drops the oldest chunk when MAX_QUEUE_CHUNKS wait, then appends.
inline void _put_bounded(ChunkQueue& queue, std::string item) {
  put_bounded(queue, std::move(item), MAX_QUEUE_CHUNKS);
}
using modes::_drain;
// Cancels the unfinished tasks and awaits all; true when the awaiting task
// itself was cancelled meanwhile (the caller then ends on it).
inline loop::Task<bool> _cancel_all(std::vector<loop::AnyTask>& tasks) { return cancel_and_await(tasks); }

// The wake words joined as the transcriber's hot words (none when empty).
std::optional<std::string> hotwords(const std::vector<std::string>& wake_words);
// The compute type for a device setting: "int8" for exactly "cpu".
std::string compute_type(const std::string& device);

}  // namespace zorvik::modes::listener

namespace zorvik::modes {

// A room source or microphone as the listen slot opens it: the capture
// (started by the run and stopped by it) and the warning of a microphone
// whose device was not found and fell back to the default.
// The source is shared with the readers of it, so that it lives as long as
// any of them. Its stop runs once, whoever asks first (a runner's readers'
// stop, so that the reader returns, then the run's close), and a second
// caller waits for a stop under way: a close lets go of the source only once
// every stop of it has returned.
class ListenCapture {
 public:
  ListenCapture() = default;
  ListenCapture(std::shared_ptr<audio::FrameSource> source, std::optional<std::string> warning = std::nullopt)
      : source(std::move(source)), warning(std::move(warning)) {}

  std::shared_ptr<audio::FrameSource> source;
  std::optional<std::string> warning;
  void stop();
  // The stop as a call that holds what it needs, for a readers' stop
  // worker, which may run on after this capture (and the frame holding it)
  // went. It keeps the source alive while it stops it, never after.
  std::function<void()> stopper() const;
  // Stops the capture (when `stop_first`) and lets go of the source, on a
  // worker thread the loop awaits: both may wait for the stream lock and the
  // sound server. Runs to its end even when the awaiting task is cancelled
  // meanwhile, which then gets loop::Cancelled. A failure of either part is
  // logged as "<what> stop failed" or "<what> close failed"; the first one
  // is returned.
  loop::Task<std::exception_ptr> close(std::string what, bool stop_first);

 private:
  struct Once;
  static std::shared_ptr<Once> _fresh_once();
  // Shared with the stoppers and the close's worker.
  std::shared_ptr<Once> _once = _fresh_once();
};

// The speaker of the model's speech (headphones, or the game's cable with
// the headphones as monitor), with what the listen slot asks of it.
class ListenSpeakerPort : public SpeakerPort {
 public:
  virtual void set_output_gain(double gain) = 0;
  virtual void stop_now() = 0;
  virtual bool is_draining() const = 0;
  virtual bool is_stalled(double after_s) const = 0;
  virtual double pending_seconds() const = 0;
  // The peak written since the last call (full scale 1.0), then reset.
  virtual double take_peak() = 0;
};

// How the speaker is opened for a run.
struct SpeakerPlan {
  bool into_game = false;  // main output is the game's microphone cable
  double gain = 1.0;       // main output's gain
  double monitor_volume = 0.0;
};

// A speech detector for the gated runner: 32 ms frames (512 samples) of
// 16 kHz audio in, finished utterances out. Reader thread only.
class UtterancePort {
 public:
  virtual ~UtterancePort() = default;
  virtual std::size_t frame_samples() const = 0;
  // The utterance this frame finished, if any.
  virtual std::optional<std::vector<float>> push(std::span<const float> frame) = 0;
};

// The detector the program uses: the Silero speech model at `model` and the
// utterance segmenter on the `vad` settings. Throws when the model is
// missing or bad.
std::unique_ptr<UtterancePort> silero_utterances(const config::Config& cfg, const std::filesystem::path& model);

struct ListenerParts {
  // The room capture, constructed, not started (route check included).
  std::function<ListenCapture(const config::Config&)> open_room;
  // The player's microphone, constructed, not started.
  std::function<ListenCapture(const config::Config&)> open_mic;
  std::function<std::unique_ptr<ListenSpeakerPort>(const config::Config&, const SpeakerPlan&)> open_speaker;
  std::function<std::unique_ptr<vrchat::VrchatOsc>(const config::Config&)> open_osc;
  // One utterance detector; throws when its model is missing or bad.
  std::function<std::unique_ptr<UtterancePort>(const config::Config&)> detector;
  // The live client for a key and API version (tests aim it at a fake
  // server); throws the missing-key error for an empty key.
  std::function<std::shared_ptr<gemini::LiveClient>(const std::string& key,
                                                    const std::optional<std::string>& api_version)>
      build_client;
  // Enters a built session and hands back the port the runners drive.
  std::function<loop::Task<std::unique_ptr<SpeakSession>>(std::unique_ptr<gemini::LiveSession>)> enter_session;
  // The route check (empty: every route is accepted).
  std::function<void(const config::DeviceSpec& room, const config::DeviceSpec& headphones,
                     const config::DeviceSpec& output)>
      route_check;
  // The local STT module (empty: whisper.cpp on the data folder's models).
  std::optional<stt::SttModule> stt;
  // The usage log (empty: the data folder's usage.jsonl); `usage_log` false
  // keeps the run's line out of every file.
  std::optional<std::filesystem::path> usage_path;
  bool usage_log = true;
  // An orderly end sooner than this that the runner did not ask for counts
  // as a failure (tests shorten it).
  double min_healthy_s = 5.0;
  // The mode's clocks, read alike on the loop and the reader threads (empty:
  // the loop's monotonic and wall clocks). Tests that run reader threads on
  // a virtual-time loop give one clock both sides read.
  std::function<double()> monotonic;
  std::function<double()> wall_clock;
  // The installed build prints no transcripts of passed turns (unset:
  // whether this program is the installed build).
  std::optional<bool> frozen;
};

// Puts the production part in every empty field.
void fill_default_parts(ListenerParts& parts);

namespace listener {
// Device warnings of a room capture and a speaker, the capture's first.
std::vector<std::string> _audio_warnings(const ListenCapture& capture, const SpeakerPort& speaker);
}  // namespace listener

class ListenerMode : public Mode {
 public:
  using SessionFactory =
      std::function<std::unique_ptr<gemini::LiveSession>(gemini::LiveCallbacks, std::optional<std::string>)>;

  // Validates listener.behavior, listener.wake_gate and listener.my_language
  // in this order (std::invalid_argument with the Turkish text naming the
  // setting, or the language error); opens nothing.
  ListenerMode(config::Config& cfg, std::shared_ptr<Console> console = nullptr, ListenerParts parts = {});
  ~ListenerMode() override;

  // --- derived settings -------------------------------------------------------
  std::string session_model() const;
  void set_events(std::shared_ptr<state::SlotEvents> events) override;
  std::shared_ptr<state::SlotEvents> events() const override { return _events; }
  bool _streaming() const;
  bool _needs_my_voice() const;
  std::int64_t _budget() const;
  std::string feedback_mode() const;
  bool _has_isolated_room_channel() const;
  std::string interrupt_mode() const;
  std::optional<double> hear_gain() const override;

  // --- live hooks ---------------------------------------------------------------
  std::optional<bool> request_hear_volume(double gain) override;
  std::optional<bool> request_my_language(const std::string& code) override;
  std::optional<bool> request_dialog_model(const std::string& model) override;
  std::optional<bool> request_reset() override;
  // A new answer language for the dialog behaviours ("match" or a code).
  void request_reply_language(const std::string& value);

  loop::Task<void> run() override;

  // The slot's guard (replaced by request_dialog_model). Loop thread only;
  // the reader threads read the current one through `_guard_now`.
  std::shared_ptr<gemini::SessionGuard> guard() const { return _guards.back(); }

  config::Config& cfg;
  std::shared_ptr<Console> console;
  const std::string behavior;
  const std::string wake_gate;
  std::string my_language;
  gemini::UsageMeter meter;

 private:
  friend class zorvik::testing::ListenerModePeer;

  // --- clocks -------------------------------------------------------------------
  // The mode's monotonic and wall clocks (ListenerParts), the same on the
  // loop and on the reader threads.
  double _now() const { return _parts.monotonic(); }
  double _wall() const { return _parts.wall_clock(); }
  // The settings the reader threads need, copied into atomics (at
  // construction and when a run starts): readers never touch `cfg`.
  void _publish_settings();
  // What the reader threads need of the turn texts, published by the loop
  // whenever `_heard` or `_reply` change: the reply is non-empty, the heard
  // text is a fragment, the heard text holds a wake word.
  void _publish_turn();

  // --- live-session callbacks -------------------------------------------------------
  gemini::LiveCallbacks _callbacks();
  void _on_heard(std::string_view text);
  void _on_reply(std::string_view text);
  std::string _shown_reply() const;
  void _touch_text();
  void _on_activity(bool start);
  void _on_usage(std::int64_t total);
  void _on_interrupted();
  void _on_turn_end();

  // --- answer gate and model audio ----------------------------------------------------
  std::optional<bool> _gate_decide();
  // The bytes to play now: `pcm` itself, the held audio joined with it (in
  // `_released`), or none.
  std::optional<std::string_view> _gate_audio(std::string_view pcm);
  void _forget_held();
  void _on_audio(std::string_view pcm);
  // Reader-safe: atomics only.
  bool _answer_playing() const { return _answer_playing_at(_now()); }
  bool _answer_playing_at(double now) const;
  bool _reply_muted() const { return _reply_muted_at(_now()); }
  bool _reply_muted_at(double now) const;

  // --- feedback mute and input (reader threads) ---------------------------------------
  bool _muted();
  bool _gapped() const;
  void _note_input(std::span<const float> block, bool muted = false);

  // --- turn closing --------------------------------------------------------------------
  void _flush_turn();
  void _print_turn(const std::string& heard, const std::string& reply, std::optional<double> latency = std::nullopt,
                   double audio_s = 0.0, bool interrupted = false);
  bool _fragment_heard(std::string_view heard) const;
  loop::Task<void> _flusher(double idle = 1.5);
  void _flusher_tick(double idle, double now);
  bool _frozen() const;
  std::string _hms() const;

  // --- room watcher ----------------------------------------------------------------------
  loop::Task<void> _watch_room();
  // One watcher tick (`tick` counted from 1); true when the watcher returns.
  bool _watch_tick(int tick, double now);
  bool _force_turn_gap(std::optional<double> now = std::nullopt);
  bool _quiet_reset_due(std::optional<double> now = std::nullopt);
  bool _context_age_due(std::optional<double> now = std::nullopt);

  // --- wake and sleep --------------------------------------------------------------------
  bool _should_answer(const std::string& text, const std::string& source);
  bool _called(std::string_view text, std::string_view source) const;
  bool _sleep_requested(std::string_view text) const;
  void _go_to_sleep();
  void _hold_awake();
  double _follow_up_s() const;
  bool _conversation_live(std::optional<double> now = std::nullopt) const;
  // The window end of a source (0.0: closed); unknown sources have none.
  double _awake_end(std::string_view source) const;
  void _set_awake_end(std::string_view source, double until);
  void _close_windows();

  // --- context ----------------------------------------------------------------------------
  std::optional<topic::TopicTracker> _build_topic() const;
  void _note_topic(const std::string& heard);
  void _context_fresh();
  void _begin_fresh_context();

  // --- banner and heartbeat ------------------------------------------------------------------
  void _banner(const ListenCapture& room, const ListenSpeakerPort& speaker);
  loop::Task<void> _heartbeat(double every = 20.0);
  // One heartbeat cycle; true when a line was printed.
  bool _heartbeat_tick(double every, double now);
  void _close_meter();

  // --- sessions -----------------------------------------------------------------
  std::shared_ptr<gemini::LiveClients> _session_clients();
  std::shared_ptr<gemini::LiveClient> _client(const std::optional<std::string>& api_version = std::nullopt);
  gemini::ClientRef _translate_clients();
  std::unique_ptr<gemini::LiveSession> _translate_session(gemini::LiveCallbacks callbacks,
                                                          std::optional<std::string> handle = std::nullopt);
  std::unique_ptr<gemini::LiveSession> _dialog_session(gemini::LiveCallbacks callbacks,
                                                       std::optional<std::string> handle = std::nullopt);
  std::string _system_prompt() const;
  // Builds a session on `callbacks` (its usage counted from this
  // connection's own first report) and enters it.
  loop::Task<std::unique_ptr<SpeakSession>> _connect(const SessionFactory& make_session,
                                                     const gemini::LiveCallbacks& callbacks,
                                                     const std::optional<std::string>& resume);

  // --- run and runners ------------------------------------------------------------
  SpeakerPlan _speaker_plan() const;
  loop::Task<void> _run_streaming(ListenCapture& room, SessionFactory make_session);
  loop::Task<void> _one_streaming_pass(ChunkQueue& queue, const SessionFactory& make_session,
                                       const gemini::LiveCallbacks& callbacks, std::optional<std::string>& resume);
  // One room block of the streaming reader: muted or gapped gives silence
  // (and clears the mixer), else the block, mixed, as PCM16. Reader thread.
  std::string _room_chunk(audio::Frame block, audio::StreamMixer* mix, const std::string& silence);
  // One frame of a gated reader: the finished utterance, if any.
  std::optional<std::vector<float>> _gate_frame(std::span<const float> frame, UtterancePort& detector, bool is_room);
  loop::Task<void> _run_gated(ListenCapture& room);
  void _offer_utterance(std::deque<std::pair<std::string, std::vector<float>>>& queue,
                        std::pair<std::string, std::vector<float>> item);
  void _report_session_error(std::exception_ptr error, const std::string& kind, double delay);
  loop::Task<void> _watch_stale(double poll = 5.0);
  loop::Task<void> _pump(SpeakSession& session, ChunkQueue& queue);
  loop::Task<std::optional<ListenCapture>> _open_gate_mic();
  loop::Task<std::shared_ptr<stt::Transcriber>> _load_stt();
  loop::Task<void> _take_utterance(std::pair<std::string, std::vector<float>> item,
                                   std::shared_ptr<stt::Transcriber> transcriber,
                                   const gemini::LiveCallbacks& callbacks, std::unique_ptr<SpeakSession>& session,
                                   std::optional<std::string>& resume);
  void _status(const std::string& status, const std::string& detail = {},
               std::optional<double> until = std::nullopt);

  ListenerParts _parts;

  // Session plumbing.
  std::shared_ptr<state::SlotEvents> _events;
  std::shared_ptr<state::PartialFeed> _partial;
  loop::Event _restart_event;
  bool _fresh = false;
  // Set by the run before the readers start and cleared after they are
  // joined; atomic because `_muted` reads it for every block.
  std::atomic<ListenSpeakerPort*> _speaker{nullptr};
  vrchat::VrchatOsc* _osc = nullptr;
  std::map<std::optional<std::string>, std::shared_ptr<gemini::LiveClient>> _clients;
  // Every guard this mode has had, the current one last: a replaced guard
  // stays alive as long as the mode, so a reader thread that has just read
  // the old pointer never reads a destroyed guard. Loop thread only.
  std::vector<std::shared_ptr<gemini::SessionGuard>> _guards;
  std::atomic<gemini::SessionGuard*> _guard_now{nullptr};

  // Turn state, in the order the constructor sets it. Loop thread only,
  // except the atomics, which the reader threads read (times absent = NaN).
  std::string _heard;
  std::string _reply;
  std::atomic<double> _last_output_at{0.0};
  // Window ends of the sources "room", "mic" and "stream" (0.0: closed).
  std::array<std::atomic<double>, 3> _awake_until{};
  std::optional<std::string> _awake_source;
  std::atomic<bool> _gate_open{false};
  std::deque<std::string> _held;
  std::int64_t _held_bytes = 0;
  std::string _released;  // the joined block of a release, reused
  int _ungated_turns = 0;
  int _fragment_turns = 0;
  std::atomic<bool> _asleep{false};
  int _sleeps = 0;
  std::int64_t _dropped_utterances = 0;
  std::atomic<double> _peak{0.0};
  std::atomic<std::int64_t> _samples_seen{0};
  std::int64_t _audio_out_bytes = 0;
  std::atomic<std::int64_t> _muted_samples{0};
  double _last_text_at = 0.0;
  double _last_audio_at = 0.0;
  std::optional<double> _turn_started_at;
  std::optional<double> _turn_first_audio;
  std::atomic<std::int64_t> _turn_audio_bytes{0};
  bool _interrupted = false;
  std::atomic<double> _answer_until{0.0};
  int _tail_interrupts = 0;
  std::atomic<double> _muted_since{std::numeric_limits<double>::quiet_NaN()};
  double _last_turn_at = 0.0;
  double _last_pulse_at = 0.0;
  std::optional<double> _activity_since;
  double _last_speech_at = 0.0;
  bool _hearing_shown = false;
  std::atomic<double> _gap_until{0.0};
  int _forced_turns = 0;
  std::int64_t _context_tokens = 0;
  double _context_since = 0.0;
  bool _context_used = false;
  std::optional<topic::TopicTracker> _topic;
  int _topic_cuts = 0;
  bool _gapped_reported = false;

  // Published for the reader threads by `_publish_turn`.
  std::atomic<bool> _pub_reply{false};
  std::atomic<bool> _pub_fragment{false};
  std::atomic<bool> _pub_called{false};
  // Published by `_publish_settings`.
  std::atomic<bool> _set_mute_mode{false};
  std::atomic<bool> _set_interrupt_auto{false};
  std::atomic<double> _set_guard_s{0.4};
  std::atomic<double> _set_max_mute_s{6.0};
};

}  // namespace zorvik::modes
