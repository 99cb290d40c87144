#include "zorvik/gemini/session.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "zorvik/gemini/live_log.h"
#include "zorvik/gemini/task_stop.h"
#include "zorvik/llm/models.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/text.h"

namespace zorvik::gemini {

namespace {

const std::string AUDIO_MIME = "audio/pcm;rate=" + std::to_string(INPUT_RATE);

// The longest go-away time taken as a deadline. No live connection lasts a
// day; a larger (or non-finite) announcement is no deadline the loop's
// clock could hold, and counts as unreadable.
constexpr double MAX_GO_AWAY_S = 24.0 * 3600.0;

loop::Task<void> loop_sleep(double seconds) { co_await loop::sleep(seconds); }

}  // namespace

// What the session's tasks share with it; the tasks hold it too, so a
// session destroyed without exit leaves them nothing dangling.
struct LiveSession::State {
  LiveCallbacks cb;
  std::shared_ptr<LiveConnection> conn;
  Sleep sleep = loop_sleep;

  std::optional<std::string> next_handle;
  std::exception_ptr error;
  bool going_away = false;
  std::optional<double> go_away_left;
  std::optional<std::string> end_reason;

  loop::Task<void> receiver;  // spawned by enter
  loop::Task<void> farewell;  // spawned by the first go-away
  // Set when the receive loop has ended; each waiter waits on it on its own.
  loop::Event closed;
  // One audio message at a time on the connection.
  loop::Mutex sending;
  bool stop_requested = false;    // exit or the farewell is ending the session
  bool farewell_closing = false;  // the farewell is sending the close frame

  bool receiving() const { return receiver.valid() && !receiver.done(); }
};

namespace {

using State = LiveSession::State;

std::optional<double> readable_time_left(const std::optional<std::string>& raw) {
  std::optional<double> left = duration_seconds(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  if (left && !(std::isfinite(*left) && *left <= MAX_GO_AWAY_S)) {
    live_log()->debug("GoAway suresi okunamadi: {}", *raw);
    return std::nullopt;
  }
  return left;
}

loop::Task<void> farewell_timer(std::shared_ptr<State> s, std::optional<double> left) {
  double wait = std::max(0.0, left.value_or(GOODBYE_FALLBACK_S) - GOODBYE_MARGIN_S);
  co_await s->sleep(wait);
  if (!s->receiving()) co_return;
  live_log()->debug("GoAway suresi doluyor; oturum kapatiliyor");
  // A normal close while the receiver still reads (see exit).
  if (std::shared_ptr<LiveConnection> conn = s->conn) {
    s->stop_requested = true;
    s->farewell_closing = true;
    try {
      co_await conn->close();
    } catch (const loop::Cancelled&) {
      throw;
    } catch (...) {
      // the connection is gone either way
    }
  }
  s->receiver.cancel();
}

void note_go_away(const std::shared_ptr<State>& s, const GoAway& go_away) {
  if (s->going_away) return;
  s->going_away = true;
  s->go_away_left = readable_time_left(go_away.time_left);
  live_log()->info("Live sunucusu oturumu kapatacak: {}", go_away.time_left.value_or("None"));
  s->farewell = loop::spawn("zorvik-live-farewell", farewell_timer(s, s->go_away_left));
}

void book_usage(const LiveCallbacks& cb, const ServerMessage& m) {
  if (m.usage_metadata && m.usage_metadata->total_token_count.value_or(0) != 0) {
    cb.on_usage(*m.usage_metadata->total_token_count);
    cb.on_billed(TokenCount::from_usage(*m.usage_metadata));
  }
}

// Hands one message to the callbacks; true when the loop must end (a turn
// completed after a go-away).
bool dispatch(const std::shared_ptr<State>& s, const ServerMessage& m) {
  const LiveCallbacks& cb = s->cb;
  if (!m.data.empty()) cb.on_audio(m.data);
  if (m.session_resumption_update && !m.session_resumption_update->new_handle.empty())
    s->next_handle = m.session_resumption_update->new_handle;
  if (m.voice_activity && m.voice_activity->voice_activity_type)
    cb.on_activity(m.voice_activity->voice_activity_type->ends_with("START"));
  book_usage(cb, m);
  if (m.go_away) note_go_away(s, *m.go_away);
  if (!m.server_content) return false;
  const ServerContent& c = *m.server_content;
  if (c.interrupted) {
    cb.on_interrupted();
    if (c.turn_complete) cb.on_turn_end();
    return false;
  }
  if (c.input_transcription && !c.input_transcription->text.empty()) cb.on_heard(c.input_transcription->text);
  if (c.output_transcription && !c.output_transcription->text.empty())
    cb.on_translated(c.output_transcription->text);
  if (c.turn_complete) {
    cb.on_turn_end();
    if (s->going_away) return true;
  }
  return false;
}

void classify_end(State& s, const std::exception_ptr& failure) {
  if (std::exception_ptr relay = as_relay_closed(failure)) {
    int code = relay_close_code(relay).value_or(0);
    if (code == RELAY_SESSION_END) {
      std::string reason;
      try {
        std::rethrow_exception(relay);
      } catch (const RelayClosed& rc) {
        reason = rc.reason();
      }
      if (reason.empty()) reason = "idle";
      s.end_reason = text::trim_lower(reason);
      live_log()->info("relay ended the session ({})", *s.end_reason);
    } else {
      s.error = relay;
      live_log()->info("relay closed the session: {}", error_text(relay));
    }
    return;
  }
  bool quota = is_quota_error(failure);
  if (s.going_away && !quota) {
    live_log()->info("Live oturumu sure siniriyla kapandi; yenileniyor");
    live_log()->debug("kapanis ayrintisi: {}", error_text(failure));
    return;
  }
  s.error = quota ? std::make_exception_ptr(QuotaExceeded(error_text(failure))) : failure;
  live_log()->warn("Live oturumu sona erdi: {}", error_text(failure));
}

// Reads and dispatches until the connection ends, a go-away turn completes
// or the task is cancelled; ends normally in every case, with `closed` set.
// Once the session is being stopped it reads on through the close, until
// the server's answer: of what comes meanwhile only the usage is taken, so
// that every report the service sends is booked.
loop::Task<void> receive_loop(std::shared_ptr<State> s) {
  std::exception_ptr failure;
  try {
    std::shared_ptr<LiveConnection> conn = s->conn;
    for (;;) {
      ServerMessage m = co_await conn->receive();
      if (s->stop_requested) {
        book_usage(s->cb, m);
        continue;
      }
      if (dispatch(s, m)) break;
    }
  } catch (const loop::Cancelled&) {
    // asked to stop: no failure of the session
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !s->stop_requested) classify_end(*s, failure);
  s->closed.set();
}

}  // namespace

LiveSession::LiveSession(ClientRef client, std::string model, LiveCallbacks callbacks,
                         std::optional<std::string> resume_handle, std::int64_t context_tokens)
    : client_(std::move(client)),
      model_(std::move(model)),
      resume_handle_(std::move(resume_handle)),
      context_tokens_(std::max<std::int64_t>(1000, context_tokens)),
      state_(std::make_shared<State>()) {
  state_->cb = std::move(callbacks);
}

LiveSession::~LiveSession() {
  // Owners exit before dropping a session; if one did not, the tasks are
  // told to stop and finish on their own (they hold the state).
  state_->farewell.cancel();
  state_->receiver.cancel();
  state_->closed.set();  // no waiter outlives the session asleep
}

void LiveSession::set_sleep(Sleep sleep) { state_->sleep = std::move(sleep); }

void LiveSession::add_long_running(LiveConnectConfig& config) const {
  config.context_window_compression =
      ContextWindowCompressionConfig{context_tokens_, SlidingWindow{context_tokens_ / 2}};
  config.session_resumption = SessionResumptionConfig{resume_handle_};
}

loop::Task<void> LiveSession::enter() {
  std::shared_ptr<State> s = state_;
  if (LiveClients* provider = client_.provider()) {
    LiveClientPtr fetched = co_await provider->client();
    client_ = ClientRef(std::move(fetched));
  }
  LiveConnectConfig cfg = config();
  std::unique_ptr<LiveConnection> conn;
  std::exception_ptr failure;
  try {
    conn = co_await client_.client()->connect(model_, std::move(cfg));
  } catch (const loop::Cancelled&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (...) {
      if (std::exception_ptr relay = as_relay_closed(failure)) {
        try {
          std::rethrow_exception(relay);
        } catch (const RelayClosed& rc) {
          std::throw_with_nested(RelayClosed(rc.code(), rc.reason()));
        }
      }
      if (is_quota_error(failure)) std::throw_with_nested(QuotaExceeded(error_text(failure)));
      throw;
    }
  }
  s->conn = std::move(conn);
  s->receiver = loop::spawn("zorvik-live-receive", receive_loop(s));
}

loop::Task<void> LiveSession::exit() {
  std::shared_ptr<State> s = state_;
  bool cancelled = false;
  // A farewell that is already closing is let finish (its close is
  // bounded); one still waiting is stopped.
  const bool cancelled_at_farewell = co_await detail::stop_task(s->farewell, !s->farewell_closing);
  if (cancelled_at_farewell) cancelled = true;
  // The close handshake goes first, while the receiver still reads: a
  // cancelled read leaves the stream unable to send a close frame. From now
  // on the receiver books only usage, and the read that sees the server's
  // close reply ends it without an error. A receiver that a go-away turn
  // ended gets a successor for that.
  std::shared_ptr<LiveConnection> conn = s->conn;
  std::exception_ptr failure;
  if (conn) {
    if (s->receiving()) {
      s->stop_requested = true;
    } else if (s->receiver.valid() && s->going_away) {
      s->stop_requested = true;
      s->receiver = loop::spawn("zorvik-live-receive", receive_loop(s));
    }
    try {
      co_await conn->close();
    } catch (const loop::Cancelled&) {
      cancelled = true;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  const bool cancelled_at_receiver = co_await detail::stop_task(s->receiver);
  if (cancelled_at_receiver) cancelled = true;
  // A receiver cancelled before it first ran never set it.
  s->closed.set();
  s->conn.reset();
  if (cancelled) throw loop::Cancelled();
  if (failure) live_log()->debug("Live oturumu kapanirken: {}", error_text(failure));
}

loop::Task<void> LiveSession::send_audio(std::span<const std::uint8_t> pcm16) {
  std::shared_ptr<State> s = state_;
  std::shared_ptr<LiveConnection> conn = s->conn;  // kept alive across the write
  if (!conn) throw std::runtime_error("Live oturumu acik degil");
  loop::Mutex::Guard turn = co_await s->sending.lock();
  co_await conn->send_realtime_input(pcm16, AUDIO_MIME);
}

loop::Task<void> LiveSession::send_audio(std::string pcm16) {
  co_await send_audio(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pcm16.data()), pcm16.size()));
}

loop::Task<void> LiveSession::send_silence(double seconds) {
  static const std::array<std::uint8_t, CHUNK_SAMPLES * 2> SILENCE{};
  double blocks = std::trunc(seconds * 1000.0 / CHUNK_MS);
  long long n = std::max(1.0, blocks) >= 1e9 ? 1000000000LL : static_cast<long long>(std::max(1.0, blocks));
  for (long long i = 0; i < n; ++i) co_await send_audio(std::span<const std::uint8_t>(SILENCE));
}

std::size_t LiveSession::audio_in_socket() const {
  const std::shared_ptr<LiveConnection>& conn = state_->conn;
  return conn ? conn->audio_in_socket() : 0;
}

bool LiveSession::closed() const {
  const auto& s = *state_;
  // A session whose farewell (or exit) is closing the connection counts as
  // closed already: a send refused meanwhile is part of that ending, not a
  // broken link.
  return !s.receiver.valid() || s.receiver.done() || s.closed.is_set() || !s.conn || s.stop_requested;
}

loop::Task<void> LiveSession::wait_closed() {
  std::shared_ptr<State> s = state_;
  if (!s->receiver.valid() || !s->conn) co_return;
  co_await s->closed.wait();
}

const std::optional<std::string>& LiveSession::next_handle() const { return state_->next_handle; }
const std::exception_ptr& LiveSession::error() const { return state_->error; }
bool LiveSession::going_away() const { return state_->going_away; }
const std::optional<double>& LiveSession::go_away_left() const { return state_->go_away_left; }
const std::optional<std::string>& LiveSession::end_reason() const { return state_->end_reason; }

// ---- the two kinds ----------------------------------------------------------

namespace {

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

LiveTranslateSession::LiveTranslateSession(ClientRef client, std::string target_language, LiveCallbacks callbacks,
                                           TranslateOptions o)
    : LiveSession(std::move(client), o.model, std::move(callbacks), o.resume_handle, o.context_tokens),
      target_(std::move(target_language)),
      echo_(o.echo_target_language),
      source_(o.source_language),
      system_(o.system_instruction),
      voice_(o.voice_name) {}

LiveConnectConfig LiveTranslateSession::config() const {
  LiveConnectConfig c;
  c.response_modalities = {"AUDIO"};
  c.input_audio_transcription = AudioTranscriptionConfig{};
  if (present(source_)) c.input_audio_transcription->language_codes = {*source_};
  c.output_audio_transcription = AudioTranscriptionConfig{};
  c.translation_config = TranslationConfig{target_, echo_};
  if (present(system_)) c.system_instruction = *system_;
  if (present(voice_)) c.voice_name = *voice_;
  add_long_running(c);
  return c;
}

LiveDialogSession::LiveDialogSession(ClientRef client, std::string system_instruction, LiveCallbacks callbacks,
                                     DialogOptions o)
    : LiveSession(std::move(client), o.model, std::move(callbacks), o.resume_handle, o.context_tokens),
      system_(std::move(system_instruction)),
      voice_(o.voice_name),
      turn_silence_ms_(o.turn_silence_ms),
      allow_interruption_(o.allow_interruption),
      proactive_(o.proactive_audio) {}

bool LiveDialogSession::live3() const { return llm::is_gemini3_live(model()); }

std::optional<std::string> LiveDialogSession::api_version(std::string_view model, bool proactive_audio) {
  if (proactive_audio && !llm::is_gemini3_live(model)) return "v1alpha";
  return std::nullopt;
}

LiveConnectConfig LiveDialogSession::config() const {
  LiveConnectConfig c;
  c.response_modalities = {"AUDIO"};
  c.system_instruction = system_;
  c.input_audio_transcription = AudioTranscriptionConfig{};
  c.output_audio_transcription = AudioTranscriptionConfig{};
  if (present(voice_)) c.voice_name = *voice_;
  RealtimeInputConfig r;
  r.automatic_activity_detection =
      AutomaticActivityDetection{"START_SENSITIVITY_LOW", "END_SENSITIVITY_HIGH", turn_silence_ms_};
  r.activity_handling = allow_interruption_ ? "START_OF_ACTIVITY_INTERRUPTS" : "NO_INTERRUPTION";
  if (live3()) {
    c.thinking_config = ThinkingConfig{"MINIMAL", std::nullopt};
  } else {
    r.turn_coverage = "TURN_INCLUDES_ALL_INPUT";
    c.thinking_config = ThinkingConfig{std::nullopt, 0};
    if (proactive_) c.proactive_audio = true;
  }
  c.realtime_input_config = std::move(r);
  add_long_running(c);
  return c;
}

}  // namespace zorvik::gemini
