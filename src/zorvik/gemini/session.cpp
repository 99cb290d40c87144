#include "zorvik/gemini/session.h"
#include "zorvik/text/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zorvik/llm/models.h"
#include "zorvik/platform/log.h"

namespace zorvik::gemini {

namespace net = boost::asio;

namespace {

constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);
const std::string AUDIO_MIME = "audio/pcm;rate=" + std::to_string(INPUT_RATE);

const LoggerPtr& logger() {
  static LoggerPtr log = get_logger("zorvik.gemini.live");
  return log;
}

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == net::error::operation_aborted;
  } catch (...) {
    return false;
  }
}


Awaitable<void> timer_sleep(double seconds) {
  net::steady_timer timer(co_await net::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, seconds))));
  co_await timer.async_wait(net::use_awaitable);
}

}  // namespace

// What the session's tasks share with it; the tasks hold it too, so a
// session destroyed without exit leaves them nothing dangling.
struct LiveSession::State {
  LiveCallbacks cb;
  std::shared_ptr<LiveConnection> conn;
  Sleep sleep = timer_sleep;

  std::optional<std::string> next_handle;
  std::exception_ptr error;
  bool going_away = false;
  std::optional<double> go_away_left;
  std::optional<std::string> end_reason;

  bool closed = false;  // the receive loop has ended
  bool receiver_started = false;
  bool receiver_done = false;
  bool stop_requested = false;  // cancellation asked by exit or the farewell
  bool farewell_started = false;
  bool farewell_done = false;
  bool farewell_closing = false;  // the farewell is sending the close frame
  net::cancellation_signal receiver_cancel;
  net::cancellation_signal farewell_cancel;
  std::optional<net::steady_timer> changed;  // cancelled to wake waiters
  // The loop the tasks run on. Emitting a cancellation on a spawned task
  // posts the delivery; whoever emits keeps this state alive until that
  // posted delivery has run (it points into the signals above).
  std::optional<net::any_io_executor> executor;

  void emit_cancel(net::cancellation_signal& signal, const std::shared_ptr<State>& self) {
    signal.emit(net::cancellation_type::terminal);
    if (executor) net::post(*executor, [keep = self] {});
  }

  void notify() {
    if (changed) changed->cancel();
  }

  Awaitable<void> wait_change() {
    if (!changed) {
      auto ex = co_await net::this_coro::executor;
      changed.emplace(ex);
    }
    changed->expires_at(net::steady_timer::time_point::max());
    co_await changed->async_wait(use_nothrow);
    auto cs = co_await net::this_coro::cancellation_state;
    if (cs.cancelled() != net::cancellation_type::none)
      throw boost::system::system_error(net::error::operation_aborted);
  }

  void stop_receiver(const std::shared_ptr<State>& self) {
    if (receiver_started && !receiver_done) {
      stop_requested = true;
      emit_cancel(receiver_cancel, self);
    }
  }
};

namespace {

using State = LiveSession::State;

Awaitable<void> farewell_timer(std::shared_ptr<State> s, std::optional<double> left) {
  double wait = std::max(0.0, left.value_or(GOODBYE_FALLBACK_S) - GOODBYE_MARGIN_S);
  co_await s->sleep(wait);
  if (s->receiver_started && !s->receiver_done) {
    logger()->debug("GoAway suresi doluyor; oturum kapatiliyor");
    // A normal close while the receiver still reads (see exit).
    if (std::shared_ptr<LiveConnection> conn = s->conn) {
      s->stop_requested = true;
      s->farewell_closing = true;
      std::exception_ptr ignored;
      try {
        co_await conn->close();
      } catch (...) {
        ignored = std::current_exception();
      }
    }
    s->stop_receiver(s);
  }
}

void note_go_away(const std::shared_ptr<State>& s, const GoAway& go_away, const net::any_io_executor& ex) {
  if (s->going_away) return;
  s->going_away = true;
  s->go_away_left = go_away.time_left ? duration_seconds(std::string_view(*go_away.time_left)) : std::nullopt;
  logger()->info("Live sunucusu oturumu kapatacak: {}", go_away.time_left.value_or("None"));
  s->farewell_started = true;
  net::co_spawn(ex, farewell_timer(s, s->go_away_left),
                net::bind_cancellation_slot(s->farewell_cancel.slot(), [s](std::exception_ptr) {
                  s->farewell_done = true;
                  s->notify();
                }));
}

// Hands one message to the callbacks; true when the loop must end (a turn
// completed after a go-away).
bool dispatch(const std::shared_ptr<State>& s, const ServerMessage& m, const net::any_io_executor& ex) {
  const LiveCallbacks& cb = s->cb;
  if (!m.data.empty()) cb.on_audio(m.data);
  if (m.session_resumption_update && !m.session_resumption_update->new_handle.empty())
    s->next_handle = m.session_resumption_update->new_handle;
  if (m.voice_activity && m.voice_activity->voice_activity_type)
    cb.on_activity(m.voice_activity->voice_activity_type->ends_with("START"));
  if (m.usage_metadata && m.usage_metadata->total_token_count.value_or(0) != 0) {
    cb.on_usage(*m.usage_metadata->total_token_count);
    cb.on_billed(TokenCount::from_usage(*m.usage_metadata));
  }
  if (m.go_away) note_go_away(s, *m.go_away, ex);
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
      logger()->info("relay ended the session ({})", *s.end_reason);
    } else {
      s.error = relay;
      logger()->info("relay closed the session: {}", error_text(relay));
    }
    return;
  }
  bool quota = is_quota_error(failure);
  if (s.going_away && !quota) {
    logger()->info("Live oturumu sure siniriyla kapandi; yenileniyor");
    logger()->debug("kapanis ayrintisi: {}", error_text(failure));
    return;
  }
  s.error = quota ? std::make_exception_ptr(QuotaExceeded(error_text(failure))) : failure;
  logger()->warn("Live oturumu sona erdi: {}", error_text(failure));
}

Awaitable<void> receive_loop(std::shared_ptr<State> s) {
  auto ex = co_await net::this_coro::executor;
  std::exception_ptr failure;
  try {
    std::shared_ptr<LiveConnection> conn = s->conn;
    while (!s->stop_requested) {
      ServerMessage m = co_await conn->receive();
      if (s->stop_requested) break;
      if (dispatch(s, m, ex)) break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !s->stop_requested && !is_cancellation(failure)) classify_end(*s, failure);
  s->closed = true;
  s->notify();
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
  if (state_->farewell_started && !state_->farewell_done)
    state_->emit_cancel(state_->farewell_cancel, state_);
  state_->stop_receiver(state_);
}

void LiveSession::set_sleep(Sleep sleep) { state_->sleep = std::move(sleep); }

void LiveSession::add_long_running(LiveConnectConfig& config) const {
  config.context_window_compression =
      ContextWindowCompressionConfig{context_tokens_, SlidingWindow{context_tokens_ / 2}};
  config.session_resumption = SessionResumptionConfig{resume_handle_};
}

Awaitable<void> LiveSession::enter() {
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
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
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
  s->receiver_started = true;
  auto ex = co_await net::this_coro::executor;
  s->executor = ex;
  net::co_spawn(ex, receive_loop(s),
                net::bind_cancellation_slot(s->receiver_cancel.slot(), [s](std::exception_ptr) {
                  s->receiver_done = true;
                  s->closed = true;
                  s->notify();
                }));
}

Awaitable<void> LiveSession::exit() {
  State* s = state_.get();
  // A farewell that is already closing is let finish (its close is bounded).
  if (s->farewell_started && !s->farewell_done && !s->farewell_closing) s->emit_cancel(s->farewell_cancel, state_);
  // The close handshake goes first, while the receiver still reads: a
  // cancelled read leaves the stream unable to send a close frame. What
  // arrives from now on is dropped, and the read that sees the server's
  // close reply ends the receiver without an error.
  std::shared_ptr<LiveConnection> conn = s->conn;
  std::exception_ptr failure;
  if (conn) {
    if (s->receiver_started && !s->receiver_done) s->stop_requested = true;
    try {
      co_await conn->close();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  s->stop_receiver(state_);
  while ((s->farewell_started && !s->farewell_done) || (s->receiver_started && !s->receiver_done))
    co_await s->wait_change();
  s->conn.reset();
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    logger()->debug("Live oturumu kapanirken: {}", error_text(failure));
  }
}

Awaitable<void> LiveSession::send_audio(std::span<const std::uint8_t> pcm16) {
  std::shared_ptr<LiveConnection> conn = state_->conn;  // kept alive across the write
  if (!conn) throw std::runtime_error("Live oturumu acik degil");
  co_await conn->send_realtime_input(pcm16, AUDIO_MIME);
}

Awaitable<void> LiveSession::send_silence(double seconds) {
  static const std::array<std::uint8_t, CHUNK_SAMPLES * 2> SILENCE{};
  double blocks = std::trunc(seconds * 1000.0 / CHUNK_MS);
  long long n = std::max(1.0, blocks) >= 1e9 ? 1000000000LL : static_cast<long long>(std::max(1.0, blocks));
  for (long long i = 0; i < n; ++i) co_await send_audio(SILENCE);
}

bool LiveSession::closed() const {
  const auto& s = *state_;
  return s.closed || !s.receiver_started || s.receiver_done || !s.conn;
}

Awaitable<void> LiveSession::wait_closed() {
  State* s = state_.get();
  while (s->receiver_started && s->conn && !s->closed) co_await s->wait_change();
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
