// The listen slot's gated runner (the assistant with the local wake gate)
// and the loading of its local transcriber.
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "zorvik/audio/capture.h"
#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/session.h"
#include "zorvik/modes/listener.h"
#include "zorvik/modes/listener_readers.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"
#include "zorvik/stt/whisper.h"

namespace zorvik::modes {
namespace {

const LoggerPtr& gated_log() {
  static const LoggerPtr log = get_logger("zorvik.modes.listener");
  return log;
}

using Utterance = std::pair<std::string, std::vector<float>>;

// The loop's queue of finished utterances.
struct UtteranceQueue {
  std::deque<Utterance> items;
  loop::Event ready;
};

loop::Task<void> nap(double seconds) { co_await loop::sleep(seconds); }

// A reader's hold on a detector the runner owns. The runner takes the
// detector back once the readers are stopped, so that its teardown (a model
// session, memory handed back) runs on the loop at the run's end, never on
// a reader thread left running at some later moment.
class DetectorLease {
 public:
  explicit DetectorLease(std::unique_ptr<UtterancePort> detector) : _detector(std::move(detector)) {}
  // Runs `fn` on the detector while the lease holds, under the lease's lock.
  template <class F>
  void with(F&& fn) {
    std::lock_guard lock(_mu);
    if (_detector) fn(*_detector);
  }
  // Ends the lease; waits for a `with` under way.
  std::unique_ptr<UtterancePort> take_back() {
    std::lock_guard lock(_mu);
    return std::move(_detector);
  }

 private:
  std::mutex _mu;
  std::unique_ptr<UtterancePort> _detector;
};

// Closes and drops a session, ignoring any error of the close. A
// cancellation that arrives meanwhile is delivered only once, so it is
// thrown on once the session is dropped, never swallowed.
loop::Task<void> close_quietly(std::unique_ptr<SpeakSession>& session) {
  if (!session) co_return;
  bool cancelled = false;
  try {
    co_await session->close();
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (...) {
  }
  session.reset();
  if (cancelled) throw loop::Cancelled();
}

}  // namespace

std::optional<std::vector<float>> ListenerMode::_gate_frame(std::span<const float> frame, UtterancePort& detector,
                                                            bool is_room) {
  // Asked for both sources: while the answer plays the microphone is
  // ignored too. Only the room is counted and metered.
  const bool muted = _muted();
  if (is_room) _note_input(frame, muted);
  if (muted) return std::nullopt;
  return detector.push(frame);
}

void ListenerMode::_offer_utterance(std::deque<Utterance>& queue, Utterance item) {
  if (queue.size() >= listener::MAX_PENDING_UTTERANCES) {
    if (!queue.empty()) queue.pop_front();
    ++_dropped_utterances;
    if (_dropped_utterances == 1) {
      console->print(
          "[yellow]  cagri sozu dinleyicisi yetisemiyor, eski cumleler atlaniyor (listener.stt_model: tiny ya da "
          "stt_device: cuda dene)[/yellow]");
    }
  }
  queue.push_back(std::move(item));
}

loop::Task<std::shared_ptr<stt::Transcriber>> ListenerMode::_load_stt() {
  const auto& l = cfg.listener;
  stt::SttOptions options;
  options.model = l.stt_model;
  options.device = l.stt_device;
  options.compute_type = listener::compute_type(l.stt_device);
  options.source_language = std::nullopt;
  options.beam_size = 5;
  options.hotwords = listener::hotwords(l.wake_words);
  // The import step: fails before anything is printed.
  std::shared_ptr<const stt::SttModule> module = std::make_shared<const stt::SttModule>(*_parts.stt);
  module->import(options);
  console->print("[dim]  Cagri sozu dinleyicisi yukleniyor (" + Console::escape(l.stt_model) + ", " +
                 Console::escape(l.stt_device) + ")...[/dim]");
  const double started = loop::monotonic();
  // The job owns what it uses: a stopped slot drops its result, never the
  // job's own state.
  auto job = [module, options] {
    std::shared_ptr<stt::Transcriber> t = module->build(options);
    t->warmup();
    return t;
  };
  auto build = loop::spawn("zorvik-stt-load", loop::to_thread("zorvik-stt-load", std::move(job)));
  for (;;) {
    // A race with a sleep, not a time-out: the wait never cancels the job.
    auto tick = loop::spawn("zorvik-stt-tick", nap(listener::STT_PROGRESS_S));
    std::vector<loop::AnyTask> race{build, tick};
    bool cancelled = false;
    try {
      (void)co_await loop::wait_first(race);
    } catch (const loop::Cancelled&) {
      cancelled = true;
    }
    tick.cancel();
    if (cancelled) throw loop::Cancelled();
    if (build.done()) break;
    console->print("[dim]    hala yukleniyor... " + fixed(std::round(loop::monotonic() - started), 0) +
                   " sn (GPU doluysa listener.stt_device: cpu dene)[/dim]");
  }
  std::shared_ptr<stt::Transcriber> ready = build.result();
  console->print("[dim]  hazir (" + fixed(loop::monotonic() - started, 1) + " sn)[/dim]\n");
  co_return ready;
}

loop::Task<void> ListenerMode::_run_gated(ListenCapture& room) {
  _status("starting", "Whisper yükleniyor");
  std::shared_ptr<stt::Transcriber> transcriber = co_await _load_stt();
  // Both detectors are built here, on the loop, before the slot reports
  // "live": a missing or bad detector model ends the run with its error.
  std::unique_ptr<UtterancePort> room_detector = _parts.detector(cfg);
  loop::Task<std::optional<ListenCapture>> opening_mic = _open_gate_mic();
  std::optional<ListenCapture> mic = co_await std::move(opening_mic);
  std::unique_ptr<UtterancePort> mic_detector;
  if (mic) {
    std::exception_ptr no_detector;
    try {
      mic_detector = _parts.detector(cfg);
    } catch (...) {
      no_detector = std::current_exception();
    }
    if (no_detector) {
      // Stopped and closed off the loop, as at the runner's end.
      (void)co_await mic->close("microphone", true);
      std::rethrow_exception(no_detector);
    }
  }
  _status("live");

  // The loop's queue of finished utterances, which the readers post into.
  UtteranceQueue utterances;
  std::unique_ptr<SpeakSession> session;
  std::optional<std::string> resume;
  gemini::LiveCallbacks callbacks = _callbacks();

  // On every way out: the microphone stopped (so its reader returns), the
  // room stopped, both readers joined, before the captures go.
  ListenReaders readers(gated_log());
  if (mic) readers.on_stop("microphone stop", mic->stopper());
  readers.on_stop("room stop", room.stopper());
  // Each reader uses its own detector, on a lease the runner ends.
  auto reader = [this, post = readers.poster(), &utterances](std::shared_ptr<DetectorLease> lease,
                                                             std::string tag) {
    return [this, post, &utterances, lease = std::move(lease), tag = std::move(tag)](audio::Frame frame) {
      std::optional<std::vector<float>> done;
      lease->with([&](UtterancePort& detector) { done = _gate_frame(frame, detector, tag == "room"); });
      if (!done) return;
      post([this, &utterances, item = Utterance(tag, std::move(*done))]() mutable {
        _offer_utterance(utterances.items, std::move(item));
        utterances.ready.set();
      });
    };
  };
  const std::size_t room_samples = room_detector->frame_samples();
  auto room_gate = std::make_shared<DetectorLease>(std::move(room_detector));
  readers.read("zorvik-room-read", room.source, room_samples, reader(room_gate, "room"), ListenReaders::Role::room);
  std::shared_ptr<DetectorLease> mic_gate;
  if (mic) {
    const std::size_t mic_samples = mic_detector->frame_samples();
    mic_gate = std::make_shared<DetectorLease>(std::move(mic_detector));
    readers.read("zorvik-gate-mic-read", mic->source, mic_samples, reader(mic_gate, "mic"), ListenReaders::Role::mic);
  }
  auto main = loop::spawn("zorvik-listen-gated", [](ListenerMode* self, UtteranceQueue* q,
                                                    std::shared_ptr<stt::Transcriber> stt, gemini::LiveCallbacks* cb,
                                                    std::unique_ptr<SpeakSession>* current,
                                                    std::optional<std::string>* handle_out) -> loop::Task<void> {
    for (;;) {
      while (q->items.empty()) {
        q->ready.clear();
        co_await q->ready.wait();
      }
      Utterance item = std::move(q->items.front());
      q->items.pop_front();
      co_await self->_take_utterance(std::move(item), stt, *cb, *current, *handle_out);
    }
  }(this, &utterances, transcriber, &callbacks, &session, &resume));
  const std::exception_ptr end = co_await readers.until_end(main);
  // Both readers stopped and joined off the loop, to their end, before the
  // session closes; a cancellation meanwhile is raised once all is closed.
  bool cancelled_at_close = false;
  try {
    co_await readers.stop();
  } catch (const loop::Cancelled&) {
    cancelled_at_close = true;
  }
  // The detectors go here, on the loop, whether or not a reader was left.
  room_gate->take_back().reset();
  if (mic_gate) mic_gate->take_back().reset();
  if (mic) {
    try {
      (void)co_await mic->close("microphone", true);
    } catch (const loop::Cancelled&) {
      cancelled_at_close = true;
    }
  }
  try {
    co_await close_quietly(session);
  } catch (const loop::Cancelled&) {
    cancelled_at_close = true;
  }
  if (cancelled_at_close) throw loop::Cancelled();
  if (end) std::rethrow_exception(end);
}

loop::Task<void> ListenerMode::_take_utterance(std::pair<std::string, std::vector<float>> item,
                                               std::shared_ptr<stt::Transcriber> transcriber,
                                               const gemini::LiveCallbacks& callbacks,
                                               std::unique_ptr<SpeakSession>& session,
                                               std::optional<std::string>& resume) {
  const std::string source = item.first;
  const double now = _now();
  _last_turn_at = now;
  _last_speech_at = now;
  // The job owns its samples and the transcriber; a stopped slot drops the
  // result when the job ends.
  auto samples = std::make_shared<std::vector<float>>(std::move(item.second));
  auto job = [transcriber, samples] { return transcriber->transcribe(*samples); };
  std::optional<std::string> heard = co_await loop::to_thread("zorvik-stt", std::move(job));
  if (!heard) co_return;
  const std::string label = listener::SOURCE_TR.at(source);
  const std::string when = _hms();
  if (!_should_answer(*heard, source)) {
    const std::string why = _asleep ? "uyku, cevap yok" : "duydum, cagrilmadim";
    _asleep = false;
    console->print("[dim]  " + when + "  (" + label + ": " + why + ") " + Console::escape(*heard) + "[/dim]");
    if (source == "room") {
      state::Turn turn;
      turn.heard = *heard;
      _events->turn(turn);
    }
    co_return;
  }
  console->print("[dim]  " + when + "  cagrildi (" + label + "): " + Console::escape(*heard) + "[/dim]");
  auto g = guard();
  const double wait = g->check_budget(_now());
  if (wait > 0) {
    console->print("[yellow]  kota korumasi: " + Console::escape(g->last_reason) + "; " + fixed(wait, 0) +
                   " sn sonra tekrar cagir[/yellow]");
    co_return;
  }
  // Session hand-off: reuse the open session unless it closed or a restart
  // was asked for.
  if (!session || session->closed() || _restart_event.is_set()) {
    const bool fresh = _restart_event.is_set() || _fresh;
    _restart_event.clear();
    _fresh = false;
    if (session) {
      if (auto h = session->next_handle(); h && !h->empty()) resume = *h;
      co_await close_quietly(session);
    }
    if (fresh) {
      resume.reset();
      _context_fresh();
    }
    std::exception_ptr open_error;
    try {
      SessionFactory dialog = [this](gemini::LiveCallbacks cb, std::optional<std::string> h) {
        return _dialog_session(std::move(cb), std::move(h));
      };
      session = co_await _connect(dialog, callbacks, resume);
    } catch (const loop::Cancelled&) {
      throw;
    } catch (...) {
      open_error = std::current_exception();
    }
    if (open_error) {
      auto [delay, kind] = guard()->session_ended(open_error, 0.0);
      _report_session_error(open_error, kind, delay);
      session.reset();
      co_return;
    }
  }
  // The utterance in 100 ms slices, then 0.8 s of silence so the service
  // sees its end.
  std::exception_ptr send_error;
  try {
    const std::vector<float>& s = *samples;
    for (std::size_t at = 0; at < s.size(); at += gemini::CHUNK_SAMPLES) {
      const std::size_t n = std::min<std::size_t>(gemini::CHUNK_SAMPLES, s.size() - at);
      co_await session->send_audio(listener::_to_pcm16(std::span<const float>(s.data() + at, n)));
    }
    co_await session->send_silence(listener::TRAILING_SILENCES * gemini::CHUNK_MS / 1000.0);
  } catch (const loop::Cancelled&) {
    throw;
  } catch (...) {
    send_error = std::current_exception();
  }
  if (send_error) {
    console->print("[red]  gonderilemedi: " + Console::escape(gemini::error_text(send_error)) + "[/red]");
    co_await close_quietly(session);
  }
}

}  // namespace zorvik::modes
