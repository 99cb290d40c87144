// The speak mode's session loop and run: one live session from connecting to
// its end, and the run that opens the devices, starts the capture thread and
// keeps sessions coming until the slot stops.
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "zorvik/modes/live_translator_log.h"
#include "zorvik/config/config.h"
#include "zorvik/gemini/providers.h"
#include "zorvik/llm/lang.h"
#include "zorvik/llm/prompts.h"
#include "zorvik/modes/live_translator.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"
#include "zorvik/vrchat/osc.h"

namespace zorvik::modes {
gemini::LiveCallbacks LiveTranslatorMode::_callbacks() {
  gemini::LiveCallbacks cb;
  cb.on_audio = [this](std::string_view pcm) { _on_audio(pcm); };
  cb.on_heard = [this](std::string_view t) { _on_heard(t); };
  cb.on_translated = [this](std::string_view t) { _on_translated(t); };
  cb.on_turn_end = [this] { _on_turn_end(); };
  cb.on_usage = [this](std::int64_t total) { _on_usage(total); };
  // Usage counts are running totals per connection (the rule and its reason
  // are at gemini::RunningTotals): each session's connection gets a run of
  // its own, so a resumed connection counts from zero.
  cb.on_billed = [this, run = std::make_shared<gemini::RunningTotals>()](const gemini::TokenCount& report) {
    meter.billed(run->rise(report));
  };
  return cb;
}

SessionRequest LiveTranslatorMode::_request(gemini::LiveCallbacks callbacks) const {
  SessionRequest r;
  r.target_language = target;
  r.callbacks = std::move(callbacks);
  r.echo_target_language = cfg.gemini.echo_target_language;
  r.source_language = source;
  r.system_instruction = llm::live_translate_style(cfg.gemini.expressive, cfg.gemini.style_instruction);
  r.voice_name = cfg.gemini.voice_name;
  r.resume_handle = _handle;
  r.model = cfg.gemini.model;
  r.context_tokens = cfg.gemini.context_tokens;
  return r;
}

loop::Task<void> LiveTranslatorMode::_one_session(gemini::LiveClients& clients, ChunkQueue& queue, bool waking) {
  // A switch or source change asked for while no session was open (asleep,
  // or waiting after a failure) takes effect now, before connecting.
  if (_switch_to) {
    target = *std::exchange(_switch_to, std::nullopt);
    const std::string name = llm::display(target);
    if (_osc) _osc->set_chatbox("-> " + name);
    console->print("[cyan]  hedef dil: " + Console::escape(name) + "[/cyan]");
    _reports->target(target);
  }
  if (_fresh) {
    _handle.reset();
    _fresh = false;
  }

  auto callbacks = _callbacks();
  _switch_event.clear();
  if (!waking) _drain(queue);
  const double started = loop::monotonic();
  std::exception_ptr error;
  bool switched_end = false;

  OpenSession open = [&]() -> loop::Task<std::unique_ptr<SpeakSession>> {
    _reports->status("connecting");
    std::unique_ptr<SpeakSession> opened = co_await _parts.open_session(clients, _request(std::move(callbacks)));
    co_return opened;
  };
  DriveSession live = [&](SpeakSession& session) -> loop::Task<bool> {
    _reports->status("live");
    auto sender = loop::spawn("zorvik-speak-send", _send_loop(session, queue));
    auto closed = loop::spawn("zorvik-speak-closed", session.wait_closed());
    auto switched = loop::spawn("zorvik-speak-switch", wait_event(_switch_event));
    std::vector<loop::AnyTask> tasks{sender, closed, switched};
    bool switched_done = false;
    const bool cancelled =
        co_await first_then_cancel(tasks, [&] { switched_done = switched.done() && !switched.cancelled(); });
    if (!cancelled) {
      error = session.error();
      switched_end = switched_done;
      // A send loop that failed ends the session like a clean end: its error
      // is no session failure, and the next session opens at once. Only a
      // session that ends that early backs off, below.
      const bool relay_idle = session.end_reason() && *session.end_reason() == "idle";
      const double lived = loop::monotonic() - started;
      if (!error && !switched_end && !_idle && lived < _parts.min_healthy_s) {
        if (session.end_reason()) {
          error = std::make_exception_ptr(gemini::RelayClosed(gemini::RELAY_SESSION_END, *session.end_reason()));
        } else {
          error = std::make_exception_ptr(std::runtime_error("oturum hemen kapandi"));
        }
      }
      if (relay_idle && !error && _gate) {
        _idle = true;
        _speech_event.clear();
        _reports->status("idle", "idle");
      }
      if (_fresh) {
        _handle.reset();
        _fresh = false;
      } else if (auto h = session.next_handle(); h && !h->empty()) {
        _handle = *h;
      }
    }
    co_return cancelled;
  };
  loop::Task<std::exception_ptr> guarded = guarded_session(std::move(open), std::move(live), live_translator_log());
  const std::exception_ptr failure = co_await std::move(guarded);
  if (failure) error = failure;

  _on_turn_end();
  const double lived = loop::monotonic() - started;
  if (error) {
    auto [delay, kind] = guard.session_ended(error, lived);
    // The billing hint is about the user's own key: a relay user has none.
    std::string hint = clients.relay() ? std::string() : std::string(QUOTA_HINT);
    co_await handle_session_error(
        [this](const std::string& s, const std::string& d, std::optional<double> u) { _reports->status(s, d, u); },
        *console, &clients, error, delay, kind, std::move(hint));
    co_return;
  }
  (void)guard.session_ended(nullptr, lived);
  if (!_switch_to) {
    live_translator_log()->debug("oturum yenileniyor");
    co_return;
  }
  target = *std::exchange(_switch_to, std::nullopt);
  const std::string name = llm::display(target);
  if (_osc) _osc->set_chatbox("-> " + name);
  console->print("[cyan]  hedef dil: " + Console::escape(name) + "[/cyan]");
  _reports->target(target);
}

loop::Task<void> LiveTranslatorMode::run() {
  std::shared_ptr<gemini::LiveClients> own;
  gemini::LiveClients* clients = clients_.get();
  if (!clients) {
    own = std::make_shared<gemini::DirectClients>(cfg.gemini_api_key);
    clients = own.get();
  }
  clients->check();
  if (clients->relay()) guard.budget = 0;
  loop::LoopHandle handle = loop::Loop::current()->handle();
  _gate = _build_gate();

  // What the capture thread posts to the loop; `alive` is cleared (on the
  // loop) before run returns, so late posts do nothing.
  auto link = std::make_shared<CaptureLink>();
  std::atomic<bool> stop{false};
  std::unique_ptr<MicPort> mic;
  std::unique_ptr<SpeakerPort> speaker;
  std::unique_ptr<vrchat::VrchatOsc> osc;
  std::thread capture;

  // Every step of the ending runs whatever the steps before it threw: a
  // device whose stop fails must neither keep the others open nor leave the
  // capture thread joinable (that would end the process). The first failure
  // is kept and rethrown once everything is closed.
  std::exception_ptr teardown_error;
  auto step = [&teardown_error](const char* what, const std::function<void()>& fn) noexcept {
    teardown_step(*live_translator_log(), what, fn, teardown_error);
  };
  bool devices_open = false;
  std::exception_ptr outcome;
  std::exception_ptr report_error;
  bool cancelled = false;
  {
    // Joins the capture thread on a way out of this block that skips the
    // close of the devices below, which joins it otherwise.
    struct JoinCapture {
      std::thread& thread;
      ~JoinCapture() {
        if (thread.joinable()) thread.join();
      }
    } join_capture{capture};
    try {
      // Devices, each built and opened before the next, on a worker: an
      // open waits for the sound server. The worker reads its own copy of
      // the settings, which the loop may change meanwhile.
      auto opened_on = std::make_shared<const config::Config>(cfg);
      std::function<std::unique_ptr<MicPort>()> open_mic = [open = _parts.open_mic, opened_on] {
        return open(*opened_on);
      };
      loop::Task<std::unique_ptr<MicPort>> opening_mic = open_off_loop("zorvik-mic-open", std::move(open_mic));
      mic = co_await std::move(opening_mic);
      std::function<std::unique_ptr<SpeakerPort>()> open_speaker = [open = _parts.open_speaker, opened_on] {
        return open(*opened_on);
      };
      loop::Task<std::unique_ptr<SpeakerPort>> opening_speaker =
          open_off_loop("zorvik-spk-open", std::move(open_speaker));
      speaker = co_await std::move(opening_speaker);
      osc = _parts.open_osc(cfg);
      osc->enter();
      devices_open = true;
      _speaker = speaker.get();
      _osc = osc.get();

      _banner(*mic, *speaker);
      MicPort* mic_raw = mic.get();
      capture = start_named_thread("zorvik-capture", [this, handle, link, mic_raw, &stop] {
        std::string why = "mikrofon akisi kesildi";
        std::exception_ptr err;
        try {
          _capture_loop(handle, link, *mic_raw, stop);
        } catch (const std::exception& e) {
          why = e.what();
          err = std::current_exception();
        }
        if (!stop.load()) {
          // The capture's own error goes on, so the slot names its kind
          // (a device error is no plain runtime error).
          std::exception_ptr ended = err ? err : std::make_exception_ptr(std::runtime_error(why));
          handle.post([this, link, ended] {
            if (!link->alive) return;
            _capture_error = ended;
            _capture_ended.set();
          });
        }
        if (err) std::rethrow_exception(err);  // logged by the thread's handler
      });

      auto sessions = loop::spawn("zorvik-speak-sessions", [](LiveTranslatorMode* self, gemini::LiveClients* c,
                                                               ChunkQueue* q) -> loop::Task<void> {
        for (;;) {
          if (self->_idle) {
            self->console->print("[dim]  beklemede; konus, geri acilsin[/dim]");
            co_await self->_speech_event.wait();
            self->_idle = false;
            co_await self->_one_session(*c, *q, true);
          } else {
            co_await self->_one_session(*c, *q);
          }
        }
      }(this, clients, &link->queue));
      auto watch = loop::spawn("zorvik-speak-capture-watch", wait_event(_capture_ended));
      std::vector<loop::AnyTask> tasks{sessions, watch};
      bool capture_died = false;
      std::exception_ptr session_error;
      cancelled = co_await first_then_cancel(tasks, [&] {
        capture_died = watch.done() && !watch.cancelled();
        session_error = sessions.done() ? sessions.exception() : nullptr;
      });
      if (!cancelled) {
        if (session_error) {
          outcome = session_error;
        } else if (capture_died) {
          outcome = _capture_error;
        }
      }
    } catch (const loop::Cancelled&) {
      cancelled = true;
    } catch (...) {
      outcome = std::current_exception();
    }

    // Ending: the capture thread leaves at its next block; reports (only
    // for a run that opened its devices); devices closed in reverse order.
    stop = true;
    if (devices_open) {
      try {
        _report_gate();
      } catch (...) {
        report_error = std::current_exception();
      }
      try {
        _close_meter();
      } catch (const std::exception& e) {
        live_translator_log()->warn("usage log not written: {}", e.what());
      }
      try {
        console->print();
      } catch (...) {
        if (!report_error) report_error = std::current_exception();
      }
    }
    _osc = nullptr;
    _speaker = nullptr;
    if (osc) {
      if (devices_open) step("chatbox exit", [&] { osc->exit(); });
      step("chatbox close", [&] { osc.reset(); });
    }
    // The speaker and the microphone go on a worker: each stop waits for
    // the stream lock and the sound server (the speaker's drain for
    // seconds), which the loop never does. The worker owns them and the
    // capture thread, keeps the order (the speaker, the microphone, whose
    // stop ends the capture thread's read, the join, the microphone's
    // close) and runs to its end whatever cancels the run meanwhile; the
    // run ends here anyway, so such a cancellation has nothing left to stop.
    struct Devices {
      std::unique_ptr<SpeakerPort> speaker;
      std::unique_ptr<MicPort> mic;
      std::thread capture;
      std::exception_ptr error;
    };
    auto devices = std::make_shared<Devices>();
    devices->speaker = std::move(speaker);
    devices->mic = std::move(mic);
    devices->capture = std::move(capture);
    std::function<void()> close_devices = [devices] {
      auto part = [&devices](const char* what, const std::function<void()>& fn) noexcept {
        teardown_step(*live_translator_log(), what, fn, devices->error);
      };
      if (devices->speaker) {
        part("speaker stop", [&] { devices->speaker->stop(); });
        part("speaker close", [&] { devices->speaker.reset(); });
      }
      if (devices->mic) part("microphone stop", [&] { devices->mic->stop(); });
      if (devices->capture.joinable()) devices->capture.join();
      part("microphone close", [&] { devices->mic.reset(); });
    };
    loop::Task<bool> closing = close_off_loop("zorvik-dev-close", std::move(close_devices));
    (void)co_await std::move(closing);
    if (devices->error && !teardown_error) teardown_error = devices->error;
  }
  link->alive = false;
  _gate.reset();

  if (outcome) std::rethrow_exception(outcome);
  if (teardown_error) std::rethrow_exception(teardown_error);
  if (report_error && !cancelled) std::rethrow_exception(report_error);
}

}  // namespace zorvik::modes
