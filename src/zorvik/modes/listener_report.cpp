// What the listen slot tells the console by itself: the start-up banner (the
// settings in force and device problems, which also reach the panel), the
// heartbeat line that fills long silences with a diagnosis of the audio
// path, and the session's billed minutes at the end.
#include <algorithm>
#include <cmath>

#include "zorvik/app/identity.h"
#include "zorvik/audio/capture.h"
#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/session.h"
#include "zorvik/llm/lang.h"
#include "zorvik/modes/internal.h"
#include "zorvik/modes/listener.h"
#include "zorvik/platform/log.h"

namespace zorvik::modes {

namespace listener {

// The capture's warning comes first, then the speaker's in their own order. An empty text is
// dropped only for the capture; the speaker's are passed on as they are.
std::vector<std::string> _audio_warnings(const ListenCapture& capture, const SpeakerPort& speaker) {
  std::vector<std::string> out;
  if (capture.warning && !capture.warning->empty()) out.push_back(*capture.warning);
  for (const auto& w : speaker.warnings()) out.push_back(w);
  return out;
}

}  // namespace listener

// Prints the settings that decide how this run behaves, in branches on behavior and _streaming()
// that must stay in step with what the runners do.
void ListenerMode::_banner(const ListenCapture& room, const ListenSpeakerPort& speaker) {
  // The lookup below uses at(), which throws std::out_of_range for an unlisted behavior, so a new
  // behavior needs an entry here.
  static const std::map<std::string, std::string, std::less<>> LABELS = {
      {"understand", "baskalarini anla (karsiya ses gitmez)"},
      {"assistant", "cagirinca cevap ver"},
      {"autonomous", "tam otonom"}};
  const auto& l = cfg.listener;
  console->print();
  console->rule("[bold]" + std::string(app::NAME) + " - " + LABELS.at(behavior) + "[/bold]");
  console->print("  dinlenen    " + Console::escape(room.source->description()));
  console->print("  ses cikisi  " + Console::escape(speaker.description()));
  if (auto m = speaker.monitor_description(); m && !m->empty()) {
    console->print("  monitor     " + Console::escape(*m));
  }
  for (const auto& w : listener::_audio_warnings(room, speaker)) {
    console->print("[yellow]  aygit uyarisi  " + Console::escape(w) + "[/yellow]");
    // The event gets the raw text; only the console copy is escaped, since the console would read
    // brackets as markup.
    _events->log("warning", w);
  }
  if (_has_isolated_room_channel()) {
    console->print("  geri besleme  ayrik oda kablosu: AI kendi sesini duyamaz, giris hep acik");
  } else {
    console->print("  geri besleme  hoparlor loopback'i, kendi sesimiz calarken giris susturulur (" +
                   Console::escape(feedback_mode()) + ")");
    console->print(
        "[yellow]  Onerilen: VRChat cikisini ikinci sanal kabloya ver ve panelden 'Oda kablosu' sec. O zaman AI "
        "konusurken sagir kalmazsin.[/yellow]");
  }
  if (behavior == "understand") {
    console->print("  cevrilecek  -> " + Console::escape(llm::display(my_language)));
    console->print("  model       " + Console::escape(cfg.gemini.model));
  } else {
    // The tag follows what api_version answers for this model and setting together, not the
    // setting alone.
    const bool proactive = gemini::LiveDialogSession::api_version(l.dialog_model, l.proactive_audio).has_value();
    console->print("  model       " + Console::escape(l.dialog_model) + (proactive ? "  (proaktif ses)" : ""));
  }
  if (behavior == "assistant") {
    console->print("  cagri sozu  " + Console::escape(internal::joined(l.wake_words, ", ")));
  }
  if (!_streaming()) {
    console->print("  cagri kapisi yerel Whisper (cagrilana kadar Google'a ses gitmez)");
    console->print("  yerel stt   " + Console::escape(l.stt_model) + " (" + Console::escape(l.stt_device) + ")");
  } else {
    console->print("  ses yolu    kesintisiz akis (konusma sinirini model bulur)");
    if (behavior == "assistant") {
      console->print(
          "  cagri kapisi Gemini duyar, cevabi yerel kapi birakir (cagri sozu gecmeyen turun sesi cikmaz)");
    }
    if (_needs_my_voice()) console->print("  mikrofon    akisa karistirilir - kendini cagirabilmen icin");
    if (behavior == "autonomous" && l.max_turn_s > 0) {
      console->print("  tur siniri  " + fixed(l.max_turn_s, 0) + " sn (kesintisiz konusmada tur zorla kapatilir)");
    }
    // Also an at() lookup: an interrupt mode without a label would end the banner with an
    // exception.
    console->print("  araya girme " + listener::INTERRUPT_LABEL.at(interrupt_mode()));
    if (_topic) {
      console->print("  grup kesme  " + fixed(l.topic_gap_s, 0) + " sn tursuzluk, " +
                     std::to_string(l.topic_language_turns) + " tur baska dil ya da " +
                     std::to_string(l.topic_max_turns) + " tur -> baglam sifirlanir");
    }
  }
  if (const auto b = guard()->budget; b != 0) {
    console->print("  kota        " + std::to_string(b) + " token/dk butcesi (gemini.tier: " +
                   Console::escape(cfg.gemini.tier) + ")");
  }
  console->print();
  if (behavior == "autonomous") {
    console->print("[yellow]  Uyari: kimin konustugunu ayirt edemez ve etrafi goremez.[/yellow]");
  }
  // The gated assistant gets its own privacy note because _take_utterance returns before opening a
  // session or sending sound when _should_answer refuses the text. A change to that order would
  // make this note untrue.
  if (behavior == "assistant" && !_streaming()) {
    console->print(
        "[dim]  Gizlilik: yalnizca cagri sozu gecen cumleler Google'a gidiyor; gerisi bu makinede kaliyor.[/dim]");
  } else {
    console->print(
        "[yellow]  Gizlilik: odadaki herkesin sesi Google'a gidiyor. Ucretsiz katmanda bu veri urun gelistirmede "
        "kullanilir.[/yellow]");
  }
  console->print("[dim]  Cikmak icin Ctrl+C.[/dim]");
  console->rule();
  console->print();
}

// Prints one line and returns true when the slot has been quiet for `every` seconds, else returns
// false and changes nothing. The cases below are tried in order and the first match gives the
// diagnosis.
bool ListenerMode::_heartbeat_tick(double every, double now) {
  // Quiet time counts from the later of the last turn and the last line. With every = 30, a turn
  // at 100 and a line at 110, a tick at 135 is skipped and one at 140 prints.
  if (now - std::max(_last_turn_at, _last_pulse_at) < every) return false;
  const auto samples = static_cast<double>(_samples_seen.load());
  const double seconds = samples / 16000.0;
  // Two bytes make one 16-bit sample, so the byte count is halved before it is divided by the
  // rate.
  const double produced = static_cast<double>(_audio_out_bytes) / 2.0 / gemini::OUTPUT_RATE;
  // The floor of 1.0 avoids a division by zero before any sound was read. For example, 160000
  // muted of 480000 samples gives 33.3, enough for the over-30 case below.
  const double muted_pct = 100.0 * static_cast<double>(_muted_samples.load()) / std::max(1.0, samples);
  // Both figures are running totals that this method does not reset, so the ratio is not limited
  // to the last interval. 20 s produced against 30 s read gives 0.67, above the 0.6 limit.
  const double loop_ratio = produced / std::max(1.0, seconds);
  const double peak = _peak.load();
  std::string state;
  if (peak < 0.002) {
    state = "[yellow]ses gelmiyor[/yellow] - VRChat bu cikisa mi caliyor?";
  } else if (feedback_mode() == "mute" && loop_ratio > 0.6 && produced > 5) {
    // The minimum of 5 s produced keeps a short start from raising this alarm: 0.8 s produced in
    // the first second read is already a ratio of 0.8.
    state = "[red]GERI BESLEME[/red] - okunan sesin %" + fixed(loop_ratio * 100.0, 0) +
            "'i kendi ciktimiz. Dinlenen ve calinan aygit ayni mi?";
  } else if (muted_pct > 30) {
    state = "[yellow]zamanin %" + fixed(muted_pct, 0) +
            "'inde giris susturuluyor[/yellow] (kendi sesimiz caliyor) - ayri oda kanali kur veya konusmalar kacabilir";
  } else if (produced > 0.5) {
    // The pointer is loaded once and may be null; the output peak then counts as 0 and both notes
    // about it are left out.
    ListenSpeakerPort* speaker = _speaker.load();
    const double out_peak = speaker ? speaker->take_peak() : 0.0;
    const std::string level = out_peak != 0.0 ? ", cikis tepe " + fixed(out_peak, 2) : "";
    // A peak of 0.10 shows the level and the weak note, 0.15 shows the level alone, and 0 shows
    // neither.
    const std::string weak =
        (out_peak > 0 && out_peak < 0.15) ? "  [yellow](zayif - audio.output_gain yukselt)[/yellow]" : "";
    state = "ses var (tepe " + fixed(peak, 2) + "), " + fixed(produced, 0) + " sn ceviri uretildi" + level + weak;
  } else if (_streaming()) {
    state = "ses var (tepe " + fixed(peak, 2) +
            "), Gemini'ye akiyor ama ceviri gelmiyor - konusma mi, muzik mi? (kota da dolmus olabilir)";
  } else {
    // Reached only in the gated mode with at most 0.5 s produced: sound arrives, but no other case
    // explains the silence.
    state = "ses var (tepe " + fixed(peak, 2) + ") ama konusma ayirt edilmedi - vad.threshold dusurmeyi dene";
  }
  std::string extra;
  if (_context_tokens != 0) {
    extra += ", baglam " + std::to_string(_context_tokens) + " token";
    auto g = guard();
    if (g->budget != 0) {
      extra += " (" + std::to_string(g->tokens_last_minute(now)) + "/" + std::to_string(g->budget) + " tok/dk)";
    }
  }
  // Counters at zero are left out of the line, so a new one needs only a row here.
  const std::pair<std::int64_t, const char*> counters[] = {
      {_forced_turns, " tur zorlandi"},
      {_topic_cuts, " baglam kesmesi"},
      {_tail_interrupts, " kuyruk kesmesi"},
      {_ungated_turns, " tur cagrisiz (cevap cikmadi)"},
      {_fragment_turns, " parca bastirildi"},
      {_sleeps, " uyku"},
      {_dropped_utterances, " cumle atlandi (Whisper yetisemedi)"},
  };
  for (const auto& [value, label] : counters) {
    if (value != 0) extra += ", " + std::to_string(value) + label;
  }
  console->print("[dim]  dinliyor... " + fixed(seconds, 0) + " sn ses okundu, " + state + extra + "[/dim]");
  // Cleared only after a printed line, so the next diagnosis covers the loudest sound since this
  // one, skipped ticks included.
  _peak.store(0.0);
  _last_pulse_at = now;
  return true;
}

// Runs until its task is cancelled, sleeping first. Ticks do not follow the turns, so a line can
// come late: with every = 30 and a turn at 31, the tick at 60 is skipped and the one at 90 prints.
loop::Task<void> ListenerMode::_heartbeat(double every) {
  for (;;) {
    co_await loop::sleep(every);
    _heartbeat_tick(every, _now());
  }
}

void ListenerMode::_close_meter() {
  // The last figures, with what the service reported since the last tick
  // and in the close wait, reach the controller before the task ends.
  const auto& last = meter.snapshot();
  _events->usage(last.spoken_s, last.streamed_s, last.sent_s, last.billed_s());
  std::error_code failure;
  // A failed write comes back in `failure` and is only logged; the summary below is still printed
  // from the returned figures.
  const auto& u = meter.close(failure);
  if (failure) get_logger("zorvik.modes.listener")->warn("usage log not written: {}", failure.message());
  // Written as a negation so that a NaN also ends here, as zero does.
  if (!(u.billed_s() > 0)) return;
  // Seconds are shown as minutes with one decimal: 90 s billed prints as 1.5.
  console->print("[dim]  bu oturum: " + fixed(u.billed_s() / 60.0, 1) + " dk faturalandi (" +
                 fixed(u.spoken_s / 60.0, 1) + " dk cevap sesi duyuldu)[/dim]");
}

}  // namespace zorvik::modes
