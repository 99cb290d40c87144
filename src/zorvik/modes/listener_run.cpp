// The listen slot's run (client check, devices opened and closed in order)
// and its streaming runner (reader threads, the session loop).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "zorvik/audio/capture.h"
#include "zorvik/audio/mixer.h"
#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/gemini/session.h"
#include "zorvik/modes/listener.h"
#include "zorvik/modes/listener_readers.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"
#include "zorvik/vrchat/osc.h"

namespace zorvik::modes {
namespace {

const LoggerPtr& listen_log() {
  static const LoggerPtr log = get_logger("zorvik.modes.listener");
  return log;
}

}  // namespace

// The once-only stop of a capture's source. The lock is held through the
// source's stop, so that a second caller (the close after a readers' stop
// left running) waits for it rather than freeing what it still uses.
struct ListenCapture::Once {
  std::mutex mu;
  bool stopped = false;
  void stop(audio::FrameSource& source) {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    source.stop();
  }
  // Returns once no stop is under way.
  void settle() { std::lock_guard lock(mu); }
};

std::shared_ptr<ListenCapture::Once> ListenCapture::_fresh_once() { return std::make_shared<Once>(); }

void ListenCapture::stop() {
  if (source) _once->stop(*source);
}

std::function<void()> ListenCapture::stopper() const {
  return [once = _once, weak = std::weak_ptr<audio::FrameSource>(source)] {
    if (std::shared_ptr<audio::FrameSource> src = weak.lock()) once->stop(*src);
  };
}

loop::Task<std::exception_ptr> ListenCapture::close(std::string what, bool stop_first) {
  if (!source) co_return nullptr;
  // The worker owns all it uses: the source it lets go of, and the stop's
  // state it shares with the stoppers.
  auto failure = std::make_shared<std::exception_ptr>();
  auto job = [once = _once, what, stop_first, failure, src = std::move(source)]() mutable {
    auto part = [&](const char* which, auto&& fn) {
      try {
        fn();
      } catch (...) {
        listen_log()->warn("{} {} failed: {}", what, which, describe_current_exception());
        if (!*failure) *failure = std::current_exception();
      }
    };
    if (stop_first) part("stop", [&] { once->stop(*src); });
    once->settle();
    part("close", [&] { src.reset(); });
  };
  loop::Task<void> closing = loop::to_thread("zorvik-cap-close", std::move(job));
  co_await loop::shielded("zorvik-capture-close", std::move(closing));
  co_return *failure;
}

// --- run ------------------------------------------------------------------------------

SpeakerPlan ListenerMode::_speaker_plan() const {
  SpeakerPlan plan;
  if (behavior == "understand" || !cfg.listener.speak_to_vrchat) {
    plan.into_game = false;
    plan.gain = *hear_gain();
    plan.monitor_volume = 0.0;
  } else {
    plan.into_game = true;
    plan.gain = cfg.audio.output_gain;
    plan.monitor_volume = cfg.listener.hear_volume;
  }
  return plan;
}

loop::Task<void> ListenerMode::run() {
  _publish_settings();
  // 1. Client check, before anything is opened.
  if (behavior == "understand") {
    auto provider = _session_clients();
    provider->check();
    // The relay meters the slot's minutes: no local tokens-per-minute pause.
    if (clients_ && clients_->relay()) guard()->budget = 0;
  } else {
    (void)_client();
  }

  // Every step of the ending runs whatever the steps before it threw; the
  // first failure of the ending is kept and raised once all is closed.
  std::exception_ptr teardown_error;
  auto step = [&teardown_error](const char* what, const std::function<void()>& fn) noexcept {
    teardown_step(*listen_log(), what, fn, teardown_error);
  };

  ListenCapture room;
  bool room_started = false;
  // Set by the start's worker: a start that a cancellation outran still
  // counts for the close.
  auto room_start_ran = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ListenSpeakerPort> speaker;
  std::unique_ptr<vrchat::VrchatOsc> osc;
  bool osc_entered = false;
  std::exception_ptr outcome;
  try {
    // 2-4. Room capture, speaker, chatbox sender, each opened before the next.
    // Opened on workers: each open and start waits for the sound server.
    // The workers read their own copy of the settings.
    auto opened_on = std::make_shared<const config::Config>(cfg);
    std::function<ListenCapture()> open_room = [open = _parts.open_room, opened_on] { return open(*opened_on); };
    loop::Task<ListenCapture> opening_room = open_off_loop("zorvik-room-open", std::move(open_room));
    room = co_await std::move(opening_room);
    std::function<bool()> start_room = [source = room.source, room_start_ran] {
      source->start();
      room_start_ran->store(true);
      return true;
    };
    loop::Task<bool> starting_room = open_off_loop("zorvik-room-start", std::move(start_room));
    room_started = co_await std::move(starting_room);
    std::function<std::unique_ptr<ListenSpeakerPort>()> open_speaker = [open = _parts.open_speaker, opened_on,
                                                                        plan = _speaker_plan()] {
      return open(*opened_on, plan);
    };
    loop::Task<std::unique_ptr<ListenSpeakerPort>> opening_speaker =
        open_off_loop("zorvik-spk-open", std::move(open_speaker));
    speaker = co_await std::move(opening_speaker);
    osc = _parts.open_osc(cfg);
    osc->enter();
    osc_entered = true;
    // 5-7. Published; banner; periodic tasks.
    _speaker = speaker.get();
    _osc = osc.get();
    _banner(room, *speaker);
    auto heartbeat = loop::spawn("zorvik-listen-heartbeat", _heartbeat());
    auto flusher = loop::spawn("zorvik-listen-flusher", _flusher());
    // 8-9. The runner; a cancellation ends here.
    std::exception_ptr runner_error;
    try {
      if (behavior == "understand") {
        SessionFactory factory = [this](gemini::LiveCallbacks cb, std::optional<std::string> h) {
          return _translate_session(std::move(cb), std::move(h));
        };
        co_await _run_streaming(room, std::move(factory));
      } else if (_streaming()) {
        SessionFactory factory = [this](gemini::LiveCallbacks cb, std::optional<std::string> h) {
          return _dialog_session(std::move(cb), std::move(h));
        };
        co_await _run_streaming(room, std::move(factory));
      } else {
        co_await _run_gated(room);
      }
    } catch (const loop::Cancelled&) {
    } catch (...) {
      runner_error = std::current_exception();
    }
    // 10. Clean-up: the periodic tasks end at their next wake-up.
    heartbeat.cancel();
    flusher.cancel();
    step("last turn", [&] { _flush_turn(); });
    step("usage meter", [&] { _close_meter(); });
    step("console", [&] { console->print(); });
    outcome = runner_error;
  } catch (const loop::Cancelled&) {
  } catch (...) {
    outcome = std::current_exception();
  }
  // 11. Closed in reverse order of opening.
  _osc = nullptr;
  _speaker = nullptr;
  if (osc) {
    if (osc_entered) step("chatbox exit", [&] { osc->exit(); });
    step("chatbox close", [&] { osc.reset(); });
  }
  // The speaker, then the room, off the loop: their stops and closes wait
  // for the stream lock and the sound server (the speaker's drain for
  // seconds). The run ends here anyway, so a cancellation that comes
  // meanwhile has nothing left to stop.
  if (speaker) {
    struct Closing {
      std::unique_ptr<ListenSpeakerPort> speaker;
      std::exception_ptr error;
    };
    auto closing = std::make_shared<Closing>();
    closing->speaker = std::move(speaker);
    std::function<void()> close_speaker = [closing] {
      teardown_step(*listen_log(), "speaker stop", [&] { closing->speaker->stop(); }, closing->error);
      teardown_step(*listen_log(), "speaker close", [&] { closing->speaker.reset(); }, closing->error);
    };
    loop::Task<bool> speaker_closed = close_off_loop("zorvik-spk-close", std::move(close_speaker));
    (void)co_await std::move(speaker_closed);
    if (closing->error && !teardown_error) teardown_error = closing->error;
  }
  std::exception_ptr room_error;
  try {
    room_error = co_await room.close("room", room_started || room_start_ran->load());
  } catch (const loop::Cancelled&) {
  }
  if (room_error && !teardown_error) teardown_error = room_error;
  if (outcome) std::rethrow_exception(outcome);
  if (teardown_error) std::rethrow_exception(teardown_error);
}

// --- streaming runner --------------------------------------------------------------------

std::string ListenerMode::_room_chunk(audio::Frame block, audio::StreamMixer* mix, const std::string& silence) {
  bool muted = _muted();
  if (!muted) muted = _gapped();
  // Counted and metered as captured, before any mixing.
  _note_input(block, muted);
  if (muted) {
    // The microphone audio queued meanwhile is never sent.
    if (mix) mix->clear();
    return silence;
  }
  if (mix) block = mix->mix(std::move(block));
  return to_pcm16(block);
}

loop::Task<std::optional<ListenCapture>> ListenerMode::_open_gate_mic() {
  // Opened and started on a worker, on its own copy of the settings: both
  // wait for the sound server.
  auto opened_on = std::make_shared<const config::Config>(cfg);
  std::function<ListenCapture()> open = [open_mic = _parts.open_mic, opened_on] {
    ListenCapture opened = open_mic(*opened_on);
    opened.source->start();
    return opened;
  };
  ListenCapture mic;
  std::string failed;
  bool opened = false;
  try {
    loop::Task<ListenCapture> opening = open_off_loop("zorvik-mic-open", std::move(open));
    mic = co_await std::move(opening);
    opened = true;
  } catch (const loop::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failed = e.what();
  }
  if (!opened) {
    console->print("[yellow]  cagri sozu icin mikrofon acilamadi (" + Console::escape(failed) +
                   "); yalnizca oda dinleniyor[/yellow]");
    co_return std::nullopt;
  }
  if (mic.warning) console->print("[yellow]  " + Console::escape(*mic.warning) + "[/yellow]");
  co_return mic;
}

void ListenerMode::_report_session_error(std::exception_ptr error, const std::string& kind, double delay) {
  // The gated runner retries at the next call, not after a wait: no kind
  // promises a retry in so many seconds.
  StatusFn report = [this](const std::string& s, const std::string& d, std::optional<double> u) { _status(s, d, u); };
  report_retry(report, *console, error, kind, delay, _wall() + delay, std::string(listener::QUOTA_HINT), false);
}

loop::Task<void> ListenerMode::_watch_stale(double poll) {
  const double limit = cfg.listener.stale_reconnect_s;
  if (limit <= 0) {
    loop::Event never;
    co_await never.wait();
  }
  for (;;) {
    co_await loop::sleep(poll);
    const double now = _now();
    const double quiet = now - _last_turn_at;
    // Speech was heard since the last turn boundary, and no turn came back
    // for that long: the session is renewed.
    if (_last_speech_at > _last_turn_at && quiet >= limit) {
      console->print("[yellow]  konusma duyuldu, " + fixed(quiet, 0) +
                     " sn'dir cevap yok; oturum yenileniyor[/yellow] [dim](kota dolmus olabilir; bkz. AI Studio > "
                     "Rate limits)[/dim]");
      _last_turn_at = now;
      co_return;
    }
  }
}

loop::Task<void> ListenerMode::_pump(SpeakSession& session, ChunkQueue& queue) {
  const HeldBy<SpeakSession> held(queue, session);
  while (!session.closed()) {
    std::optional<std::string> chunk = co_await queue.get(1.0);
    if (!chunk) continue;
    co_await session.send_audio(std::move(*chunk));
  }
}

loop::Task<void> ListenerMode::_run_streaming(ListenCapture& room, SessionFactory make_session) {
  const std::string silence(static_cast<std::size_t>(gemini::CHUNK_SAMPLES) * 2, '\0');
  ChunkQueue queue;

  std::optional<ListenCapture> mic;
  if (_needs_my_voice()) {
    loop::Task<std::optional<ListenCapture>> opening = _open_gate_mic();
    mic = co_await std::move(opening);
  }
  std::shared_ptr<audio::StreamMixer> mixer;
  if (mic) mixer = std::make_shared<audio::StreamMixer>();

  // Declared after what the readers use: on every way out it stops them
  // (the microphone, then the room) before any of that goes.
  ListenReaders readers(listen_log());
  if (mic) readers.on_stop("microphone stop", mic->stopper());
  readers.on_stop("room stop", room.stopper());
  readers.read(
      "zorvik-loopback-read", room.source, gemini::CHUNK_SAMPLES,
      [this, post = readers.poster(), &queue, mixer, silence](audio::Frame block) {
        std::string chunk = _room_chunk(std::move(block), mixer.get(), silence);
        post([&queue, chunk = std::move(chunk)]() mutable { listener::_put_bounded(queue, std::move(chunk)); });
      },
      ListenReaders::Role::room);
  if (mic && mixer) {
    readers.read(
        "zorvik-stream-mic-read", mic->source, gemini::CHUNK_SAMPLES,
        [mixer](audio::Frame block) { mixer->push(block); }, ListenReaders::Role::mic);
  }

  auto sessions = loop::spawn("zorvik-listen-sessions",
                              [](ListenerMode* self, ChunkQueue* q, SessionFactory factory) -> loop::Task<void> {
                                gemini::LiveCallbacks callbacks = self->_callbacks();
                                std::optional<std::string> resume;
                                for (;;) {
                                  co_await self->_one_streaming_pass(*q, factory, callbacks, resume);
                                }
                              }(this, &queue, std::move(make_session)));
  const std::exception_ptr end = co_await readers.until_end(sessions);
  // Off the loop, to their end: a cancellation meanwhile is raised after.
  bool cancelled = false;
  try {
    co_await readers.stop();
  } catch (const loop::Cancelled&) {
    cancelled = true;
  }
  if (mic) {
    try {
      (void)co_await mic->close("microphone", true);
    } catch (const loop::Cancelled&) {
      cancelled = true;
    }
  }
  if (cancelled) throw loop::Cancelled();
  if (end) std::rethrow_exception(end);
}

loop::Task<std::unique_ptr<SpeakSession>> ListenerMode::_connect(const SessionFactory& make_session,
                                                                  const gemini::LiveCallbacks& callbacks,
                                                                  const std::optional<std::string>& resume) {
  // A connection's usage is counted from its own first report.
  gemini::LiveCallbacks connection = callbacks;
  connection.on_billed = meter.connection();
  std::unique_ptr<gemini::LiveSession> built = make_session(std::move(connection), resume);
  std::unique_ptr<SpeakSession> entered = co_await _parts.enter_session(std::move(built));
  co_return entered;
}

loop::Task<void> ListenerMode::_one_streaming_pass(ChunkQueue& queue, const SessionFactory& make_session,
                                                   const gemini::LiveCallbacks& callbacks,
                                                   std::optional<std::string>& resume) {
  _drain(queue);
  if (_fresh) {
    resume.reset();
    _fresh = false;
    _context_fresh();
  }
  const double started = loop::monotonic();
  std::exception_ptr error;
  bool asked_end = false;  // an end the runner asked for (restart, watchers)
  OpenSession open = [&]() -> loop::Task<std::unique_ptr<SpeakSession>> {
    _status("connecting");
    std::unique_ptr<SpeakSession> entered = co_await _connect(make_session, callbacks, resume);
    co_return entered;
  };
  DriveSession live = [&](SpeakSession& session) -> loop::Task<bool> {
    _status("live");
    _last_turn_at = _now();
    auto pump = loop::spawn("zorvik-listen-send", _pump(session, queue));
    auto closed = loop::spawn("zorvik-listen-closed", session.wait_closed());
    auto stale = loop::spawn("zorvik-listen-stale", _watch_stale());
    auto watcher = loop::spawn("zorvik-listen-watch", _watch_room());
    auto restart = loop::spawn("zorvik-listen-restart", wait_event(_restart_event));
    std::vector<loop::AnyTask> tasks{pump, closed, stale, watcher, restart};
    bool watcher_ended = false;
    const bool cancelled = co_await first_then_cancel(tasks, [&] {
      watcher_ended = (stale.done() && !stale.cancelled() && !stale.exception()) ||
                      (watcher.done() && !watcher.cancelled() && !watcher.exception());
    });
    if (!cancelled) {
      error = session.error();
      asked_end = watcher_ended || _restart_event.is_set();
      if (_restart_event.is_set()) {
        _restart_event.clear();
        resume.reset();
        _fresh = false;
        _context_fresh();
      } else if (_fresh) {
        resume.reset();
      } else if (auto h = session.next_handle(); h && !h->empty()) {
        resume = *h;
      }
    }
    co_return cancelled;
  };
  loop::Task<std::exception_ptr> guarded = guarded_session(std::move(open), std::move(live), listen_log());
  const std::exception_ptr failure = co_await std::move(guarded);
  if (failure) error = failure;
  const double lived = loop::monotonic() - started;
  // A session that ends in order at once, unasked, meets the back-off like
  // a failure: a server that closes every connection is not hammered.
  if (!error && !asked_end && lived < _parts.min_healthy_s) {
    error = std::make_exception_ptr(std::runtime_error("oturum hemen kapandi"));
  }
  auto [delay, kind] = guard()->session_ended(error, lived);
  if (!error) {
    listen_log()->debug("oturum yenileniyor");
    co_return;
  }
  auto clients = _session_clients();
  StatusFn report = [this](const std::string& s, const std::string& d, std::optional<double> u) { _status(s, d, u); };
  std::string hint(listener::QUOTA_HINT);
  co_await handle_session_error(std::move(report), *console, clients.get(), error, delay, kind, std::move(hint),
                                _wall());
}

}  // namespace zorvik::modes
