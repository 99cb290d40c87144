// The listen slot's turns: what the live session reports (heard text, the
// model's text and speech, voice activity, interruptions, usage), the answer
// gate with its held audio, the feedback mute of the input, and the closing
// of a turn on the console, the chatbox and the panel.
//
// Everything here runs on the loop, except `_muted`, `_gapped`,
// `_note_input`, `_answer_playing` and `_reply_muted`, which the reader
// threads call for every block: those read atomics only. The loop publishes
// what they need of the turn texts (`_publish_turn`) whenever the texts
// change, so a reader never reads a text.
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "zorvik/app/paths.h"
#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/session.h"
#include "zorvik/modes/listener.h"
#include "zorvik/text/text.h"
#include "zorvik/vrchat/osc.h"
#include "zorvik/wake/wake.h"

namespace zorvik::modes {
namespace {

// Stands in `_muted_since` for "not muted now", as an atomic double has no empty state. It equals
// nothing, not even itself, so it is tested with `std::isnan`.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// `text` with every member of the punctuation set removed from both ends
// (members are whole code points: the ellipsis and the ideographic full stop
// are three bytes each).
std::string_view strip_punctuation(std::string_view text) {
  const std::string_view set = listener::PUNCTUATION;
  auto member_at_front = [&](std::string_view t) -> std::size_t {
    for (std::size_t i = 0; i < set.size();) {
      // The lead byte gives a member's length: below 0xC0 one byte, below 0xE0 two, otherwise
      // three. A lead byte of 0xE2 thus takes three bytes. A four-byte member would be cut
      // wrongly, so the set must not hold one.
      std::size_t len = 1;
      const auto b = static_cast<unsigned char>(set[i]);
      if (b >= 0xE0) len = 3;
      else if (b >= 0xC0) len = 2;
      if (t.substr(0, len) == set.substr(i, len)) return len;
      i += len;
    }
    return 0;
  };
  auto member_at_back = [&](std::string_view t) -> std::size_t {
    for (std::size_t i = 0; i < set.size();) {
      std::size_t len = 1;
      const auto b = static_cast<unsigned char>(set[i]);
      if (b >= 0xE0) len = 3;
      else if (b >= 0xC0) len = 2;
      // The size test comes first because `t.size() - len` is unsigned: on a shorter text it would
      // wrap and `substr` would throw.
      if (t.size() >= len && t.substr(t.size() - len) == set.substr(i, len)) return len;
      i += len;
    }
    return 0;
  };
  // One member goes per round, so a mixed run such as "?!." is removed whole. The result is a view
  // into the caller's text and must not outlive it.
  for (std::size_t n; !text.empty() && (n = member_at_front(text)) != 0;) text.remove_prefix(n);
  for (std::size_t n; !text.empty() && (n = member_at_back(text)) != 0;) text.remove_suffix(n);
  return text;
}

}  // namespace

namespace listener {

// True when no two letters stand side by side: "a, b" is a fragment, "ok" is not. Empty text also
// gives true, so `_fragment_heard` rules that out itself.
bool _fragment(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  int run = 0;
  while (i < n) {
    UChar32 c;
    // `U8_NEXT` moves `i` past the code point and gives a negative `c` for malformed bytes, which
    // then break a run of letters as a space does.
    U8_NEXT(s, i, n, c);
    if (c >= 0 && zorvik::text::is_letter(static_cast<char32_t>(c))) {
      if (++run >= 2) return false;
    } else {
      run = 0;
    }
  }
  return true;
}

// Compares the loudest sample with the threshold as a share of full scale. With a threshold of
// 0.01, a peak of 328 counts as sound (0.01001) and 327 does not (0.00998). An odd last byte is
// ignored.
bool _has_sound(std::string_view pcm, double threshold) {
  const std::size_t samples = pcm.size() / 2;
  if (samples == 0) return false;
  const auto* b = reinterpret_cast<const std::uint8_t*>(pcm.data());
  int peak = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    // Put together from two bytes, low one first, so the buffer needs no alignment and the host's
    // byte order does not matter.
    const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
    // Widened to int before the sign is turned: 32768, the size of the lowest sample, does not fit
    // 16 bits.
    const int a = v < 0 ? -static_cast<int>(v) : static_cast<int>(v);
    peak = std::max(peak, a);
  }
  return static_cast<double>(peak) / 32768.0 > threshold;
}

}  // namespace listener

using listener::_fragment;
using listener::_has_sound;

// --- clocks and published state ----------------------------------------------------------

bool ListenerMode::_frozen() const { return _parts.frozen.value_or(app::is_frozen()); }

std::string ListenerMode::_hms() const { return clock_hms(_wall()); }

// `run` calls this before any reader starts. The readers see only these copies, so a later change
// of `cfg` reaches `_muted` only through another call.
void ListenerMode::_publish_settings() {
  const auto& l = cfg.listener;
  _set_mute_mode.store(feedback_mode() == "mute");
  _set_interrupt_auto.store(interrupt_mode() == "auto");
  _set_guard_s.store(l.feedback_guard_ms / 1000.0);
  _set_max_mute_s.store(l.max_mute_s);
}

// Must follow every change of `_heard` or `_reply`. The flags are stored one by one, so a reader
// may briefly see a new one beside an old one.
void ListenerMode::_publish_turn() {
  _pub_reply.store(!_reply.empty());
  // Only the streamed dialog behaviours ever mute a reply: elsewhere the
  // heard text's tests are never read.
  if (behavior == "understand" || !_streaming()) return;
  const std::string_view heard = text::strip(_heard);
  _pub_fragment.store(_fragment_heard(heard));
  _pub_called.store(!heard.empty() && wake::match(heard, cfg.listener.wake_words).has_value());
}

// --- callbacks -----------------------------------------------------------------------------

gemini::LiveCallbacks ListenerMode::_callbacks() {
  // The callbacks hold a bare `this`, so the mode must outlive every session that was given them.
  gemini::LiveCallbacks cb;
  cb.on_audio = [this](std::string_view pcm) { _on_audio(pcm); };
  cb.on_heard = [this](std::string_view t) { _on_heard(t); };
  cb.on_translated = [this](std::string_view t) { _on_reply(t); };
  cb.on_turn_end = [this] { _on_turn_end(); };
  cb.on_interrupted = [this] { _on_interrupted(); };
  cb.on_activity = [this](bool start) { _on_activity(start); };
  cb.on_usage = [this](std::int64_t total) { _on_usage(total); };
  // Usage counts are running totals per connection: the runners give every
  // connection a callback of its own (`meter.connection()`); this one serves
  // a record used for one connection only.
  cb.on_billed = meter.connection();
  return cb;
}

void ListenerMode::_on_heard(std::string_view t) {
  _heard += t;
  _context_used = true;
  _touch_text();
  const double now = _now();
  _last_speech_at = now;
  // Heard text can trail the speech it belongs to. Once the turn has answer audio, late text no
  // longer starts an activity.
  if (!_activity_since && _turn_audio_bytes.load() == 0) _activity_since = now;
  // Published before the partial is updated: `_shown_reply` decides from the published flags, not
  // from the text.
  _publish_turn();
  if (behavior == "assistant" && _streaming() && !_asleep.load()) {
    // A request to sleep counts only when the gate is already open or the slot was called; other
    // talk in the room cannot send it to sleep.
    const std::string heard(text::strip(_heard));
    if (_sleep_requested(heard) && (_gate_open.load() || _called(heard, listener::STREAM_SOURCE))) _go_to_sleep();
  }
  _partial->update(_heard, _shown_reply());
}

void ListenerMode::_on_reply(std::string_view t) {
  _reply += t;
  _context_used = true;
  _touch_text();
  _publish_turn();
  _partial->update(_heard, _shown_reply());
}

// A reply that is being muted is shown as empty, so the partial display does not reveal an answer
// that will not be spoken.
std::string ListenerMode::_shown_reply() const { return _reply_muted() ? std::string() : _reply; }

void ListenerMode::_touch_text() {
  const double now = _now();
  _last_text_at = now;
  // Set by the turn's first text only, heard or reply; `_on_audio` measures the answer's latency
  // from here.
  if (!_turn_started_at) _turn_started_at = now;
}

void ListenerMode::_on_activity(bool start) {
  if (!start) {
    _activity_since.reset();
    return;
  }
  const double now = _now();
  _last_speech_at = now;
  if (!_activity_since) _activity_since = now;
  // The placeholder is put up only while the turn has no text. The flag lets `_flusher_tick` take
  // it down if no text follows.
  if (_heard.empty() && _reply.empty()) {
    _hearing_shown = true;
    _partial->update(listener::HEARING, "");
  }
}

void ListenerMode::_on_usage(std::int64_t total) {
  // Replaced, not added up: each report already carries the total.
  _context_tokens = total;
  _context_used = true;
  guard()->note_usage(total, _now());
}

void ListenerMode::_on_interrupted() {
  // With no answer playing there is nothing to cut off: the interruption is only counted, and the
  // turn is not marked as interrupted.
  if (!_answer_playing()) {
    ++_tail_interrupts;
    return;
  }
  _interrupted = true;
  if (ListenSpeakerPort* speaker = _speaker.load()) speaker->stop_now();
}

void ListenerMode::_on_turn_end() { _flush_turn(); }

// --- answer gate ----------------------------------------------------------------------------

std::optional<bool> ListenerMode::_gate_decide() {
  // Three results: true lets the answer out, false drops it, and no value means the heard text
  // does not settle it yet, so the audio is held.
  if (behavior == "understand" || !_streaming()) return true;
  // An open gate stays open until `_flush_turn` closes it, so text heard later in the turn cannot
  // cut off an answer that has begun.
  if (_gate_open.load()) return true;
  const std::string heard(text::strip(_heard));
  // More text may still turn a fragment into words, so it is neither passed nor refused.
  if (_fragment_heard(heard)) return std::nullopt;
  if (behavior == "autonomous" || _should_answer(heard, std::string(listener::STREAM_SOURCE))) {
    _gate_open.store(true);
    return true;
  }
  // A refusal is not stored: the next block asks again, and a call heard by then still opens the
  // gate.
  if (!heard.empty()) return false;
  return std::nullopt;
}

std::optional<std::string_view> ListenerMode::_gate_audio(std::string_view pcm) {
  const std::optional<bool> decision = _gate_decide();
  if (decision && !*decision) {
    // The audio held while undecided belongs to the refused answer and goes with it.
    _forget_held();
    return std::nullopt;
  }
  if (!decision) {
    // Silent blocks are not held, so the limit is spent on sound alone.
    if (!_has_sound(pcm)) return std::nullopt;
    _held.emplace_back(pcm);
    // The hold count, like the sound test, goes by whole samples.
    _held_bytes += static_cast<std::int64_t>(pcm.size() & ~std::size_t{1});
    // Two bytes a sample. The oldest blocks go first, and the newest stays even if it alone is
    // over. With a limit of 100 bytes, blocks of 60, 30 and 40 make 130; dropping the 60 leaves
    // 70.
    const auto limit = static_cast<std::int64_t>(gemini::OUTPUT_RATE * 2 * listener::HOLD_MAX_S);
    while (_held_bytes > limit && _held.size() > 1) {
      _held_bytes -= static_cast<std::int64_t>(_held.front().size() & ~std::size_t{1});
      _held.pop_front();
    }
    return std::nullopt;
  }
  if (_held.empty()) return pcm;
  // Joined in a member, not a local, because a view of it is returned. The view holds until the
  // next release overwrites it. Held blocks come first, to keep the order of speech.
  _released.clear();
  for (const auto& block : _held) _released += block;
  _released += pcm;
  _forget_held();
  return std::string_view(_released);
}

void ListenerMode::_forget_held() {
  _held.clear();
  _held_bytes = 0;
}

void ListenerMode::_on_audio(std::string_view pcm) {
  const double now = _now();
  const std::optional<std::string_view> out = _gate_audio(pcm);
  const bool sound = _has_sound(pcm);
  if (!out) {
    // Every path through here meters `pcm` once, on arrival, and never `out`: held audio that is
    // released later would otherwise be counted twice.
    meter.spoke(pcm, gemini::OUTPUT_RATE);
    if (sound) _activity_since.reset();
    return;
  }
  // Silent output counts too: the guard time in `_muted` runs from the last block written, not the
  // last audible one.
  _last_output_at.store(now);
  ListenSpeakerPort* speaker = _speaker.load();
  if (speaker) speaker->write_pcm16(*out);
  if (!sound) {
    meter.spoke(pcm, gemini::OUTPUT_RATE);
    return;
  }
  _last_audio_at = now;
  if (speaker) {
    // The answer lasts as long as the queued audio plus the hold. At 100 s with 2.5 s queued and a
    // hold of 500 ms, it ends at 103; with a cap of 2 s, at 102.5. A cap of zero or less means
    // none.
    double ahead = speaker->pending_seconds();
    const double cap = cfg.listener.max_mute_s;
    if (cap > 0) ahead = std::min(ahead, cap);
    const double hold = cfg.listener.answer_hold_ms / 1000.0;
    const double until = now + ahead + hold;
    // Only ever moved later here, so a block that finds a shorter queue does not end the answer
    // early.
    if (until > _answer_until.load()) _answer_until.store(until);
    _hold_awake();
  }
  // Taken from `out`, so held blocks count towards the turn's audio once they are released.
  const auto n = static_cast<std::int64_t>(out->size());
  _audio_out_bytes += n;
  meter.spoke(pcm, gemini::OUTPUT_RATE);
  _turn_audio_bytes.fetch_add(n);
  if (_turn_started_at && !_turn_first_audio) _turn_first_audio = now - *_turn_started_at;
  _activity_since.reset();
}

bool ListenerMode::_answer_playing_at(double now) const {
  // Besides the time set by `_on_audio`, an answer counts as playing once its text is in and its
  // first audio is still to come, unless that reply is muted.
  if (now < _answer_until.load(std::memory_order_relaxed)) return true;
  return _pub_reply.load(std::memory_order_relaxed) && _turn_audio_bytes.load(std::memory_order_relaxed) == 0 &&
         !_reply_muted_at(now);
}

bool ListenerMode::_reply_muted_at(double now) const {
  // Follows the order of the gate's tests from published flags alone, as reader threads come here,
  // and never opens the gate. An open gate outranks the rest, and a fragment mutes even in
  // "autonomous".
  if (behavior == "understand" || !_streaming()) return false;
  if (_gate_open.load(std::memory_order_relaxed)) return false;
  if (_pub_fragment.load(std::memory_order_relaxed)) return true;
  if (behavior == "autonomous") return false;
  if (_asleep.load(std::memory_order_relaxed)) return true;
  // `_called` for the heard text and the stream: a wake word in it, or the
  // stream's window still open.
  if (_pub_called.load(std::memory_order_relaxed)) return false;
  return !(now < _awake_until[2].load(std::memory_order_relaxed));
}

// --- feedback mute and input ---------------------------------------------------------------------

bool ListenerMode::_muted() {
  ListenSpeakerPort* speaker = _speaker.load(std::memory_order_acquire);
  if (!speaker) {
    _muted_since.store(NaN, std::memory_order_relaxed);
    return false;
  }
  if (!_set_mute_mode.load(std::memory_order_relaxed)) {
    _muted_since.store(NaN, std::memory_order_relaxed);
    // Outside mute mode the input is held back only when interruption is automatic, and then only
    // while an answer plays.
    return _set_interrupt_auto.load(std::memory_order_relaxed) && _answer_playing();
  }
  const double now = _now();
  bool mute;
  if (speaker->is_draining()) {
    // Renewed for every block while the speaker drains, so the guard runs from the end of
    // playback. Last seen draining at 10.0 with a guard of 0.3 s, the input stays muted until
    // 10.3.
    _last_output_at.store(now, std::memory_order_relaxed);
    mute = true;
  } else {
    mute = now - _last_output_at.load(std::memory_order_relaxed) < _set_guard_s.load(std::memory_order_relaxed);
  }
  if (!mute) {
    _muted_since.store(NaN, std::memory_order_relaxed);
    return false;
  }
  const double since = _muted_since.load(std::memory_order_relaxed);
  // The first muted block records the start of the mute; every way out that returns false clears
  // it again, so the cap measures one unbroken mute.
  if (std::isnan(since)) {
    _muted_since.store(now, std::memory_order_relaxed);
    return true;
  }
  const double cap = _set_max_mute_s.load(std::memory_order_relaxed);
  // Both tests are needed: a long answer that is still playing may pass the cap and must stay
  // muted.
  if (cap > 0 && now - since > cap && speaker->is_stalled(cap)) {
    // The output stopped playing while it still holds audio: waiting longer
    // would leave the slot deaf for good.
    _muted_since.store(NaN, std::memory_order_relaxed);
    // Moved far back, or the guard would mute the very next block again.
    _last_output_at.store(0.0, std::memory_order_relaxed);
    speaker->stop_now();
    return false;
  }
  return true;
}

bool ListenerMode::_gapped() const {
  const double now = _now();
  if (now < _gap_until.load(std::memory_order_relaxed)) return true;
  // Read without a null test, so a guard must be published before the first block arrives. Its
  // cooldown silences the input just as the gap does.
  const gemini::SessionGuard* g = _guard_now.load();
  return now < g->cooldown_until.load(std::memory_order_relaxed);
}

void ListenerMode::_note_input(std::span<const float> block, bool muted) {
  const auto n = static_cast<std::int64_t>(block.size());
  _samples_seen.fetch_add(n, std::memory_order_relaxed);
  if (muted) _muted_samples.fetch_add(n, std::memory_order_relaxed);
  const double peak = block_peak(block);
  double seen = _peak.load(std::memory_order_relaxed);
  // Raises the shared peak without a lock. A failed exchange reloads `seen`, so the loop ends when
  // the value is stored or another thread has put in one at least as high.
  while (peak > seen && !_peak.compare_exchange_weak(seen, peak, std::memory_order_relaxed)) {
  }
  // The panel's level drops to zero while muted, though `_peak` above still takes in the captured
  // sound.
  _events->level(muted ? 0.0 : peak);
}

// --- turn closing ----------------------------------------------------------------------------------

bool ListenerMode::_fragment_heard(std::string_view heard) const {
  // A wake word is never a fragment, however short it is.
  return !heard.empty() && _fragment(heard) && !wake::match(heard, cfg.listener.wake_words).has_value();
}

void ListenerMode::_flush_turn() {
  // Decided before anything is cleared, since it reads the heard text and the open gate. It may
  // open the gate itself, so the gate is closed after it. An undecided turn counts as not passed.
  const std::optional<bool> decision = _gate_decide();
  const bool passed = decision.value_or(false);
  _gate_open.store(false);
  _forget_held();
  const std::string heard(text::strip(_heard));
  std::string answer(text::strip(_reply));
  const std::optional<double> latency = _turn_first_audio;
  // Bytes to seconds: `OUTPUT_RATE` * 2 bytes make one second.
  const double audio_s = static_cast<double>(_turn_audio_bytes.load()) / 2.0 / gemini::OUTPUT_RATE;
  const bool interrupted = _interrupted;
  _heard.clear();
  _reply.clear();
  _turn_started_at.reset();
  _turn_first_audio.reset();
  _turn_audio_bytes.store(0);
  _interrupted = false;
  _activity_since.reset();
  _publish_turn();
  // An answer of punctuation alone counts as none; any other keeps its punctuation.
  if (strip_punctuation(answer).empty()) answer.clear();
  _partial->clear();
  _hearing_shown = false;
  // Sleep lasts to the end of the turn. Closing the windows with it means that an earlier call no
  // longer lets the next turn through.
  const bool asleep = _asleep.exchange(false);
  if (asleep) {
    _close_windows();
    _awake_source.reset();
  }
  if (passed) {
    // An empty turn leaves `_last_turn_at` alone, so `_watch_stale` goes on counting its silence.
    if (!heard.empty() || !answer.empty()) {
      _last_turn_at = _now();
      _print_turn(heard, answer, latency, audio_s, interrupted);
    }
    if (!heard.empty()) _note_topic(heard);
    return;
  }
  if (_fragment_heard(heard)) {
    ++_fragment_turns;
    _last_turn_at = _now();
    console->print("[dim]  " + _hms() + "  (parca, cevap bastirildi) " + Console::escape(heard) + "[/dim]");
    return;
  }
  if (!heard.empty() || !answer.empty()) {
    ++_ungated_turns;
    _last_turn_at = _now();
  }
  if (!heard.empty()) {
    const char* label = asleep ? "uyku, cevap cikmadi" : "duydum, cagrilmadim";
    console->print("[dim]  " + _hms() + "  (" + label + ") " + Console::escape(heard) + "[/dim]");
    // The panel gets what was heard with an empty answer: the model's reply to an uncalled turn is
    // not passed on.
    state::Turn turn;
    turn.heard = heard;
    turn.text = "";
    _events->turn(turn);
  }
}

void ListenerMode::_print_turn(const std::string& heard, const std::string& answer, std::optional<double> latency,
                               double audio_s, bool interrupted) {
  const std::string when = _hms();
  std::string note;
  // Up to 0.05 s counts as no speech. A latency of 0.8 and 3.2 s of audio give "ilk ses 0.8s, 3.2
  // sn ses".
  if (audio_s > 0.05) {
    std::string lat;
    if (latency && *latency != 0.0) lat = "ilk ses " + fixed(*latency, 1) + "s, ";
    note = "  [dim](" + lat + fixed(audio_s, 1) + " sn ses" + (interrupted ? ", kesildi" : "") + ")[/dim]";
  } else if (interrupted) {
    note = "  [yellow](kesildi - biri araya girdi)[/yellow]";
  } else if (!answer.empty()) {
    note = "  [yellow](SES YOK)[/yellow]";
  }
  console->print("[dim]" + when + "[/dim]  [bold]" + behavior + "[/bold]" + note);
  // In a frozen build the console shows only the heading line; the texts still go to the chatbox
  // and the panel.
  if (!_frozen()) {
    if (!heard.empty()) console->print("  [dim]>[/dim] " + Console::escape(heard));
    if (!answer.empty()) console->print("  [green]<[/green] " + Console::escape(answer));
  }
  if (_osc && !answer.empty() && cfg.listener.chatbox) _osc->set_chatbox(answer);
  console->print();
  state::Turn turn;
  turn.heard = heard;
  turn.text = answer;
  if (behavior == "understand") turn.target = my_language;
  turn.latency = latency;
  turn.interrupted = interrupted;
  _events->turn(turn);
}

void ListenerMode::_flusher_tick(double idle, double now) {
  _partial->flush();
  if (_heard.empty() && _reply.empty()) {
    // The placeholder goes only once the activity has ended and no speech came for `idle` seconds.
    if (_hearing_shown && !_activity_since && now - _last_speech_at >= idle) {
      _hearing_shown = false;
      _partial->clear();
    }
    return;
  }
  // Counted from the later of text and audible audio, so an answer still arriving without new text
  // keeps its turn open.
  const double quiet = now - std::max(_last_text_at, _last_audio_at);
  const bool waiting_for_speech = !_reply.empty() && _turn_audio_bytes.load() == 0;
  // A turn whose text is in but whose speech has not come yet waits three
  // times as long: closing it would cut off the answer it is about to get.
  if (quiet >= (waiting_for_speech ? 3 * idle : idle)) _flush_turn();
}

loop::Task<void> ListenerMode::_flusher(double idle) {
  for (;;) {
    // An idle turn may thus close about 0.4 s late. The loop has no end of its own: `run` cancels
    // it before it flushes the last turn.
    co_await loop::sleep(0.4);
    _flusher_tick(idle, _now());
  }
}

}  // namespace zorvik::modes
