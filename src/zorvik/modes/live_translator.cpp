/*
 * Streams microphone speech into a live translate session and plays, shows and reports what comes
 * back. The capture thread reads blocks, passes them through the optional speech gate and posts
 * PCM chunks to the loop, where the send loop takes them from a bounded queue and applies the idle
 * stop and the quota. The session's transcript pieces gather in _heard and _translated until the
 * turn ends or goes stale, and are then printed, reported and cleared together. A language change
 * does not touch the open session: it records the wish, sets _fresh and raises _switch_event.
 */
#include "zorvik/modes/live_translator.h"
#include "zorvik/modes/live_translator_factory.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "zorvik/modes/live_translator_log.h"
#include "zorvik/app/identity.h"
#include "zorvik/app/paths.h"
#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/llm/lang.h"
#include "zorvik/llm/prompts.h"
#include "zorvik/modes/live_translator_capture.h"
#include "zorvik/platform/log.h"
#include "zorvik/text/text.h"
#include "zorvik/vrchat/osc.h"

namespace zorvik::modes {
namespace {

// The block read for the gate: 512 samples at 16 kHz are 32 ms.
constexpr std::size_t FRAME_SAMPLES = 512;

// Switching the log off wins over an explicit path; no path means no usage file.
std::optional<std::filesystem::path> meter_path(const SpeakParts& parts) {
  if (!parts.usage_log) return std::nullopt;
  if (parts.usage_path) return *parts.usage_path;
  return gemini::usage_path();
}

// Lines up the banner's values in one column: "  mikrofon" has 10 characters and gets 4 spaces. A
// longer label is left whole.
std::string pad_label(std::string label) {
  while (label.size() < 14) label += ' ';
  return label;
}

}  // namespace

// --- chunk queue --------------------------------------------------------------

void _put_bounded(ChunkQueue& queue, std::string item) { put_bounded(queue, std::move(item), MAX_QUEUE_CHUNKS); }

// --- construction -------------------------------------------------------------

LiveTranslatorMode::LiveTranslatorMode(config::Config& cfg_, std::shared_ptr<Console> console_, SpeakParts parts)
    : cfg(cfg_),
      console(console_ ? std::move(console_) : std::make_shared<Console>()),
      target(llm::normalize(cfg_.translator.target_language)),
      source(cfg_.translator.source_language && !cfg_.translator.source_language->empty()
                 ? std::optional<std::string>(llm::bcp47(*cfg_.translator.source_language))
                 : std::nullopt),
      meter("speak", cfg_.gemini.model, meter_path(parts)),
      guard(gemini::resolve_budget(cfg_.gemini.tpm_budget ? std::optional<std::int64_t>(*cfg_.gemini.tpm_budget)
                                                          : std::nullopt,
                                   cfg_.gemini.model, cfg_.gemini.tier)),
      _parts(std::move(parts)) {
  // The defaults must be in place before set_events, which reads _parts.reports. The meter took
  // its path from `parts` before the move, which holds because meter is declared ahead of _parts.
  // The configuration is kept by reference and must outlive the mode.
  fill_default_parts(_parts);
  set_events(nullptr);
}

LiveTranslatorMode::~LiveTranslatorMode() = default;

std::shared_ptr<Mode> make_live_translator_mode(config::Config& cfg, std::shared_ptr<Console> console) {
  return std::make_shared<LiveTranslatorMode>(cfg, std::move(console));
}

void LiveTranslatorMode::set_events(std::shared_ptr<state::SlotEvents> events) {
  // Without an emitter the mode reports into one without a bus (dropped).
  _events = events ? std::move(events) : std::make_shared<state::SlotEvents>();
  if (_parts.reports) {
    _reports = _parts.reports(_events);
  } else {
    _reports = default_speak_reports(_events);
  }
}

// --- hooks --------------------------------------------------------------------

std::optional<bool> LiveTranslatorMode::request_target(const std::string& code) {
  // Back to the current target before a pending switch was carried out
  // (asleep, or waiting after a failure): the switch is withdrawn, so the
  // mode keeps the language the panel now shows.
  if (code == target) {
    _switch_to.reset();
    return true;
  }
  // A repeat of the pending request changes nothing, so it does not raise the event a second time.
  if (_switch_to && code == *_switch_to) return true;
  _switch_to = code;
  _fresh = true;
  _switch_event.set();
  return true;
}

// Null or empty means automatic detection. Unlike a target switch, the new value is stored at once
// rather than left pending. The code is converted first, so if that throws, neither the field nor
// the event has changed.
std::optional<bool> LiveTranslatorMode::request_source(const std::optional<std::string>& code) {
  source = code && !code->empty() ? std::optional<std::string>(llm::bcp47(*code)) : std::nullopt;
  _fresh = true;
  _switch_event.set();
  return true;
}

std::optional<bool> LiveTranslatorMode::request_monitor_volume(double volume) {
  // With no speaker there is nothing to adjust, and the request still counts as accepted.
  if (!_speaker) return true;
  return _speaker->set_monitor_volume(volume);
}

// --- transcripts and turns ----------------------------------------------------

void LiveTranslatorMode::_on_audio(std::string_view pcm) {
  // The lag runs from the first heard text to the first audio of the turn. Audio that arrives
  // before any heard text leaves it unset.
  if (!_first_audio_at && _turn_started) _first_audio_at = loop::monotonic() - *_turn_started;
  meter.spoke(pcm, gemini::OUTPUT_RATE);
  if (_speaker) _speaker->write_pcm16(pcm);
}

void LiveTranslatorMode::_on_heard(std::string_view text) {
  if (!_turn_started) _turn_started = loop::monotonic();
  _heard += text;
  _last_text_at = loop::monotonic();
  _reports->partial_update(_heard, _translated);
  // The search covers the whole turn's text, so a command split over several pieces is still
  // found. Once a switch is pending no further one is looked for; naming the current target is
  // ignored.
  if (cfg.translator.auto_target_switch && !_switch_to) {
    if (auto code = llm::detect_switch_command(_heard); code && *code != target) {
      _switch_to = *code;
      _fresh = true;
      _switch_event.set();
    }
  }
}

void LiveTranslatorMode::_on_translated(std::string_view text) {
  _translated += text;
  _last_text_at = loop::monotonic();
  _reports->partial_update(_heard, _translated);
  if (_osc && cfg.vrchat.chatbox) _osc->set_chatbox(std::string(text::strip(_translated)));
}

// Also serves _flush_stale. A turn without text prints and reports nothing, but the partial line
// and the timing are still cleared, so the next turn measures its own lag.
void LiveTranslatorMode::_on_turn_end() {
  const std::string heard(text::strip(_heard));
  const std::string translated(text::strip(_translated));
  _reports->partial_clear();
  if (!heard.empty() || !translated.empty()) _print_turn(heard, translated);
  _heard.clear();
  _translated.clear();
  _first_audio_at.reset();
  _turn_started.reset();
}

// Closes a turn whose end was not reported. The send loop calls this on each round, which comes at
// least every TICK_S while it waits for audio, so text idle for 3 s is closed at about 3 to 4 s.
void LiveTranslatorMode::_flush_stale(double idle) {
  if (_heard.empty() && _translated.empty()) return;
  if (loop::monotonic() - _last_text_at < idle) return;
  _on_turn_end();
}

// Uses the same monotonic clock that _send_loop passes to check_budget; the two must stay
// comparable.
void LiveTranslatorMode::_on_usage(std::int64_t total) { guard.note_usage(total, loop::monotonic()); }

void LiveTranslatorMode::_print_turn(const std::string& heard, const std::string& translated) {
  const std::string when = clock_hms(loop::wall_clock());
  std::string lag;
  if (_first_audio_at && *_first_audio_at != 0.0) lag = "  [dim](ilk ses " + fixed(*_first_audio_at, 2) + "s)[/dim]";
  console->print("[dim]" + when + "[/dim]  [bold]-> " + Console::escape(target) + "[/bold]" + lag);
  // The setting in the parts overrides the check of the build. Only the console text is held back:
  // the report below carries both transcripts either way.
  if (!_parts.frozen.value_or(app::is_frozen())) {
    if (!heard.empty()) console->print("  [dim]>[/dim] " + Console::escape(heard));
    if (!translated.empty()) console->print("  [green]<[/green] " + Console::escape(translated));
  }
  console->print();
  SpeakReports::Turn t;
  t.heard = heard;
  t.text = translated;
  t.source = source;
  t.target = target;
  t.latency = _first_audio_at;
  _reports->turn(t);
}

void LiveTranslatorMode::_banner(const MicPort& mic, const SpeakerPort& speaker) {
  console->print();
  console->rule("[bold]" + std::string(app::NAME) + " - Translate[/bold]");
  console->print(pad_label("  mikrofon") + Console::escape(mic.description()));
  console->print(pad_label("  ses cikisi") + Console::escape(speaker.description()));
  if (auto m = speaker.monitor_description(); m && !m->empty()) {
    console->print(pad_label("  monitor") + Console::escape(*m));
  }
  std::vector<std::string> warnings;
  if (auto w = mic.warning(); w && !w->empty()) warnings.push_back(*w);
  for (auto& w : speaker.warnings()) warnings.push_back(w);
  for (const auto& w : warnings) {
    console->print("[yellow]  aygit uyarisi  " + Console::escape(w) + "[/yellow]");
    // Device warnings from both ends also go to the slot's reports, not just to the console.
    _reports->log("warning", w);
  }
  console->print(pad_label("  model") + Console::escape(cfg.gemini.model));
  console->print(pad_label("  kaynak dil") + (source && !source->empty() ? *source : std::string("otomatik algila")));
  console->print(pad_label("  hedef dil") + Console::escape(llm::display(target)));
  if (guard.budget != 0) {
    console->print(pad_label("  kota") + std::to_string(guard.budget) + " token/dk butcesi (gemini.tier: " +
                   Console::escape(cfg.gemini.tier) + ")");
  }
  console->print();
  console->print("[dim]  VRChat: mikrofon girisi sanal kablo olmali, OSC acik olmali (Action Menu > Options > OSC).[/dim]");
  console->print(
      "[dim]  Konusurken 'speak japanese' / 'japonca konus' diyerek dil degistirebilirsin. Cikmak icin Ctrl+C.[/dim]");
  console->rule();
  console->print();
}

// --- send loop and reports ----------------------------------------------------

loop::Task<void> LiveTranslatorMode::_send_loop(SpeakSession& session, ChunkQueue& queue) {
  // One chunk of zeros, two bytes per 16-bit sample, sent in place of speech during a quota wait.
  const std::string silence(static_cast<std::size_t>(gemini::CHUNK_SAMPLES) * 2, '\0');
  bool warned = false;
  double last_report = 0.0;
  double last_gate_report = loop::monotonic();
  double last_speech = loop::monotonic();
  // Only the gate can tell speech from silence here, so without one the idle stop is off.
  const double idle_stop = _gate ? cfg.translator.idle_stop_s : 0.0;
  // What the connection's socket still holds counts in the queue's bound.
  const HeldBy<SpeakSession> held(queue, session);
  for (;;) {
    // The timeout lets the loop go round even when a closed gate delivers nothing; the stale turn
    // and idle checks below depend on that.
    std::optional<std::string> chunk = co_await queue.get(TICK_S);
    if (session.closed()) co_return;
    const double now = loop::monotonic();
    _reports->partial_flush();
    _flush_stale();
    if (_gate && _gate->is_open()) last_speech = now;
    if (idle_stop > 0 && now - last_speech >= idle_stop) {
      _idle = true;
      // Drops a signal left over from earlier speech, so only the next opening of the gate counts
      // as the wake-up.
      _speech_event.clear();
      console->print("[dim]  " + fixed(idle_stop / 60.0, 0) +
                     " dk sessizlik: oturum kapatildi, konusunca geri acilir[/dim]");
      _reports->status("idle", "idle");
      co_return;
    }
    // From here on the work needs audio: no chunk means no reports and no quota check in this
    // round.
    if (!chunk) continue;
    if (now - last_report >= 2.0) {
      last_report = now;
      if (guard.budget != 0) _reports->quota(guard.tokens_last_minute(now), guard.budget);
      if (_gate) meter.sent(_gate->seconds_sent());
      const auto& u = meter.snapshot();
      _reports->usage(u.spoken_s, u.streamed_s, u.sent_s, u.billed_s());
    }
    if (now - last_gate_report >= 60.0) {
      last_gate_report = now;
      _report_gate();
    }
    // The budget wait is checked for each chunk. Speech that falls in the wait is replaced, not
    // kept for later, while the session goes on receiving chunks. `warned` limits the notice and
    // the status to the start and the end of the wait.
    const double wait = guard.check_budget(now);
    if (wait > 0) {
      if (!warned) {
        warned = true;
        console->print("[yellow]  kota korumasi: " + Console::escape(guard.last_reason) + "; " + fixed(wait, 0) +
                       " sn ceviri duraklatildi[/yellow]");
        _reports->status("live", "quota_guard", loop::wall_clock() + wait);
      }
      chunk = silence;
    } else if (warned) {
      warned = false;
      _reports->status("live");
    }
    co_await session.send_audio(std::move(*chunk));
  }
}

void LiveTranslatorMode::_report_gate() {
  // Before the first frame there is no share to show. Later a duty of 0.25 prints as 25 percent.
  if (!_gate || _gate->frames_in() == 0) return;
  console->print("[dim]  kapi: sesin %" + fixed(_gate->duty() * 100.0, 0) + "'i gonderildi (" +
                 fixed(_gate->seconds_sent() / 60.0, 1) + " dk)[/dim]");
}

void LiveTranslatorMode::_close_meter() {
  // The gate's total is taken once more, since the send loop passes it on only every 2 s and only
  // with a chunk in hand.
  if (_gate) meter.sent(_gate->seconds_sent());
  // The last figures, with what the service reported since the last tick
  // and in the close wait, reach the controller before the task ends.
  const auto& last = meter.snapshot();
  _reports->usage(last.spoken_s, last.streamed_s, last.sent_s, last.billed_s());
  std::error_code failure;
  const auto& u = meter.close(failure);
  // A failed write is only logged; the summary below still prints from the figures in memory.
  if (failure) live_translator_log()->warn("usage log not written: {}", failure.message());
  if (!(u.billed_s() > 0)) return;
  console->print("[dim]  bu oturum: " + fixed(u.billed_s() / 60.0, 1) + " dk faturalandi (" +
                 fixed(u.spoken_s / 60.0, 1) + " dk ceviri sesi duyuldu)[/dim]");
}

// --- capture ------------------------------------------------------------------

std::unique_ptr<GatePort> LiveTranslatorMode::_build_gate() {
  // A null gate means continuous streaming. The setting, a missing factory and a factory that
  // throws all lead there, so a gate that cannot be built does not stop the mode.
  if (!cfg.translator.speech_gate) return nullptr;
  try {
    if (!_parts.build_gate) throw std::runtime_error("no speech gate in this build");
    return _parts.build_gate(cfg);
  } catch (const std::exception& e) {
    console->print("[yellow]  konusma kapisi kurulamadi, surekli akisa dusuluyor: " + Console::escape(e.what()) +
                   "[/yellow]");
    live_translator_log()->debug("kapi kurulamadi: {}", e.what());
    return nullptr;
  }
}

// Body of the capture thread. It ends when the microphone's stream ends or when `stop` is seen
// after a read, and that last block is dropped. Everything meant for the loop's fields is posted,
// not written here.
void LiveTranslatorMode::_capture_loop(loop::LoopHandle loop, std::shared_ptr<CaptureLink> link, MicPort& mic,
                                       const std::atomic<bool>& stop) {
  GatePort* gate = _gate.get();
  // Without a gate each block read is already one full chunk and needs no cutter.
  const std::size_t size = gate ? FRAME_SAMPLES : static_cast<std::size_t>(gemini::CHUNK_SAMPLES);
  std::vector<float> block(size);
  ChunkCutter cutter(static_cast<std::size_t>(gemini::CHUNK_SAMPLES));
  auto reports = _reports;  // the emitter at thread start; level reports are thread-safe
  auto emit = [&](std::span<const float> samples) {
    // The samples are converted before posting, so the task owns its bytes and `block` can be
    // refilled at once. The shared link keeps the queue in existence, and `alive` is tested on the
    // loop, just before use.
    loop.post([link, chunk = to_pcm16(samples)]() mutable {
      if (link->alive) _put_bounded(link->queue, std::move(chunk));
    });
  };
  while (mic.read(block)) {
    if (stop.load()) return;
    reports->level(block_peak(block));
    if (!gate) {
      emit(block);
      continue;
    }
    // Must be read before push, which may change the state; the opening and the closing are found
    // by comparing the two.
    const bool was_open = gate->is_open();
    const std::span<const float> out = gate->push(block);
    // Fires on the opening only, so a long utterance posts one signal, not one per frame.
    if (!was_open && gate->is_open()) {
      loop.post([this, link] {
        if (link->alive) _speech_event.set();
      });
    }
    // Gate frames do not fit the chunk size: with 1600-sample chunks, three frames give 1536
    // samples and the fourth completes a chunk with 448 left over.
    if (!out.empty()) cutter.push(out, emit);
    // Sends the short rest when the gate closes, after its last frame went in; otherwise the end
    // of an utterance would wait for the next one.
    if (was_open && !gate->is_open()) cutter.flush(emit);
  }
}

}  // namespace zorvik::modes
