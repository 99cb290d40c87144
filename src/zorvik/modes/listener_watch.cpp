// The listen slot's conversation: the room watcher of the streaming runner
// (forced turn gaps, the quota pause, usage reports, the quiet and age
// resets), the assistant's wake and sleep windows, and fresh contexts (topic
// cuts and the user's reset).
#include <algorithm>
#include <cmath>

#include "zorvik/config/config.h"
#include "zorvik/state/events.h"
#include "zorvik/gemini/session.h"
#include "zorvik/modes/listener.h"
#include "zorvik/wake/wake.h"

namespace zorvik::modes {
namespace {

// The slots of the window ends: one per source.
std::optional<std::size_t> source_slot(std::string_view source) {
  // The number indexes _awake_until. An unknown source gets no slot, so reading its window gives
  // 0.0 and setting it does nothing.
  if (source == "room") return 0;
  if (source == "mic") return 1;
  if (source == listener::STREAM_SOURCE) return 2;
  return std::nullopt;
}

}  // namespace

// --- room watcher ------------------------------------------------------------------------------

bool ListenerMode::_watch_tick(int tick, double now) {
  // One round of the watcher. True tells _watch_room to end, and by then _fresh is already set;
  // the gap, quota and usage work runs first in either case.
  const auto& l = cfg.listener;
  if (_force_turn_gap(now)) {
    console->print("[dim]  " + _hms() + "  konusma " + fixed(l.max_turn_s, 0) + " sn'yi asti, tur kapatildi[/dim]");
  }
  auto g = guard();
  const double wait = g->check_budget(now);
  // _gapped_reported makes this fire on the change only: one notice when the wait begins and one
  // "live" status when it ends, not a repeat on each tick while the quota wait lasts.
  if (wait > 0 && !_gapped_reported) {
    _gapped_reported = true;
    console->print("[yellow]  kota korumasi: " + Console::escape(g->last_reason) + "; giris " + fixed(wait, 0) +
                   " sn susturuluyor[/yellow]");
    _events->status("live", "quota_guard", _wall() + wait);
  } else if (wait <= 0 && _gapped_reported) {
    _gapped_reported = false;
    _events->status("live");
  }
  // With the 0.25 s sleep in _watch_room, eight ticks make a report about every 2 s.
  if (tick % 8 == 0) {
    if (g->budget != 0) {
      _events->quota(static_cast<double>(g->tokens_last_minute(now)), static_cast<double>(g->budget));
    }
    const auto& u = meter.snapshot();
    _events->usage(u.spoken_s, u.streamed_s, u.sent_s, u.billed_s());
  }
  if (_quiet_reset_due(now)) {
    // Restarts the quiet clock, so the same silence is not found due again straight after the
    // reset.
    _last_speech_at = now;
    console->print("[dim]  " + _hms() + "  " + fixed(l.quiet_reset_s, 0) +
                   " sn sessizlik, sohbet baglami sifirlandi[/dim]");
    _fresh = true;
    return true;
  }
  if (_context_age_due(now)) {
    console->print("[dim]  " + _hms() + "  sohbet baglami " + fixed(l.context_age_s, 0) +
                   " sn'yi asti, taze basliyor (eski konu unutuldu)[/dim]");
    _events->log("info", "Sohbet bağlamı tazelendi (eski konu unutuldu)");
    _fresh = true;
    return true;
  }
  return false;
}

loop::Task<void> ListenerMode::_watch_room() {
  for (int tick = 1;; ++tick) {
    co_await loop::sleep(0.25);
    if (_watch_tick(tick, _now())) co_return;
  }
}

// Ends talk that has run for max_turn_s without a break by opening a short gap. With max_turn_s 30
// and turn_gap_ms 800, activity since 100.0 is cut at 130.0 and _gap_until becomes 130.8. The
// start is cleared too, so the next forced gap needs a new activity start.
bool ListenerMode::_force_turn_gap(std::optional<double> at) {
  const auto& l = cfg.listener;
  if (l.max_turn_s <= 0) return false;
  if (!_activity_since) return false;
  const double now = at ? *at : _now();
  if (now - *_activity_since < l.max_turn_s) return false;
  if (now - _last_audio_at < 1.0) {
    // The model is answering: the talk is measured again from the next
    // voice activity.
    _activity_since.reset();
    return false;
  }
  _gap_until.store(now + l.turn_gap_ms / 1000.0);
  _activity_since.reset();
  ++_forced_turns;
  return true;
}

// An unused context is never due, as there is nothing to forget. For the assistant the constant is
// a lower bound: a shorter configured limit is raised to it, a longer one is kept.
bool ListenerMode::_quiet_reset_due(std::optional<double> at) {
  double limit = cfg.listener.quiet_reset_s;
  if (limit <= 0 || !_context_used) return false;
  if (behavior == "assistant") limit = std::max(limit, listener::ASSISTANT_QUIET_RESET_S);
  const double now = at ? *at : _now();
  return now - _last_speech_at >= limit;
}

// Age alone is not enough: the reset waits for a pause, so it does not cut into an exchange. With
// a limit of 600 and a gap of 20, a context begun at 0 with speech and audio last at 595 is
// refused at 600 and is due at 615, if the conversation is no longer live by then.
bool ListenerMode::_context_age_due(std::optional<double> at) {
  const double limit = cfg.listener.context_age_s;
  if (limit <= 0 || !_context_used) return false;
  if (behavior != "autonomous") return false;
  const double now = at ? *at : _now();
  if (now - _context_since < limit) return false;
  if (_conversation_live(now)) return false;
  const double gap = std::max(0.0, cfg.listener.context_age_gap_s);
  return now - _last_speech_at >= gap && now - _last_audio_at >= gap;
}

// --- wake and sleep windows -----------------------------------------------------------------------

double ListenerMode::_awake_end(std::string_view source) const {
  // 0.0 stands for a closed window, the same value _close_windows stores.
  const auto slot = source_slot(source);
  return slot ? _awake_until[*slot].load() : 0.0;
}

void ListenerMode::_set_awake_end(std::string_view source, double until) {
  if (const auto slot = source_slot(source)) _awake_until[*slot].store(until);
}

void ListenerMode::_close_windows() {
  for (auto& end : _awake_until) end.store(0.0);
}

// A wake word counts from any source, but without one the text must fall inside the window of its
// own source: a window opened by the room does not cover the microphone.
bool ListenerMode::_called(std::string_view text, std::string_view source) const {
  if (behavior == "autonomous") return true;
  if (wake::match(text, cfg.listener.wake_words)) return true;
  return _now() < _awake_end(source);
}

bool ListenerMode::_sleep_requested(std::string_view text) const {
  return wake::match(text, cfg.listener.sleep_words, true).has_value();
}

// The sleep words are only obeyed from someone who has called or whose window is open; otherwise
// the text is just ignored. An accepted text starts the window again from now, and _awake_source
// remembers which window _hold_awake may lengthen.
bool ListenerMode::_should_answer(const std::string& text, const std::string& source) {
  if (behavior == "autonomous") return true;
  const bool called = _called(text, source);
  if (called && _sleep_requested(text)) {
    _go_to_sleep();
    return false;
  }
  if (!called) return false;
  _awake_source = source;
  _set_awake_end(source, _now() + cfg.listener.wake_timeout_s);
  return true;
}

// Repeated sleep requests are counted and announced once, but the windows are closed each time.
void ListenerMode::_go_to_sleep() {
  if (!_asleep.load()) {
    ++_sleeps;
    console->print("[dim]  " + _hms() + "  uyku sozu: pencere kapandi, konusmak icin tekrar cagir[/dim]");
    _events->log("info", "Asistan uyudu; konuşmak için tekrar çağır");
  }
  _asleep.store(true);
  _close_windows();
  _awake_source.reset();
}

// Keeps the window open past the end of the answer, so a follow-up needs no wake word. At 100 with
// the answer lasting until 106 and a follow-up time of 10, the end becomes 116; a window already
// reaching 120 is not shortened.
void ListenerMode::_hold_awake() {
  if (!_awake_source || behavior == "autonomous" || _asleep.load()) return;
  const double until = std::max(_now(), _answer_until.load()) + _follow_up_s();
  if (until > _awake_end(*_awake_source)) _set_awake_end(*_awake_source, until);
}

double ListenerMode::_follow_up_s() const {
  const auto& l = cfg.listener;
  return l.follow_up_s > 0 ? l.follow_up_s : l.wake_timeout_s;
}

// A playing answer counts in both speaking behaviours. After it, autonomous mode allows the
// follow-up time, while otherwise one open window of any source is enough.
bool ListenerMode::_conversation_live(std::optional<double> at) const {
  if (behavior == "understand") return false;
  const double now = at ? *at : _now();
  if (_answer_playing_at(now)) return true;
  if (behavior == "autonomous") return now < _answer_until.load() + _follow_up_s();
  return std::any_of(_awake_until.begin(), _awake_until.end(), [&](const auto& end) { return end.load() > now; });
}

// --- context ------------------------------------------------------------------------------------------

std::optional<topic::TopicTracker> ListenerMode::_build_topic() const {
  const auto& l = cfg.listener;
  // Without a tracker _note_topic returns at once, so topic cuts exist only in autonomous mode.
  if (behavior != "autonomous" || !l.topic_cut) return std::nullopt;
  return topic::TopicTracker({.gap_s = l.topic_gap_s,
                              .language_turns = l.topic_language_turns,
                              .max_turns = l.topic_max_turns,
                              .min_interval_s = l.topic_min_interval_s});
}

void ListenerMode::_note_topic(const std::string& heard) {
  if (!_topic) return;
  const std::optional<topic::Cut> cut = _topic->note_turn(heard, _now());
  if (!cut) return;
  ++_topic_cuts;
  console->print("[dim]  " + _hms() + "  " + Console::escape(cut->reason) +
                 ", sohbet baglami kesildi (eski konu unutuldu)[/dim]");
  _events->log("info", "Sohbet bağlamı kesildi: " + cut->label);
  _begin_fresh_context();
}

// Clearing _context_used holds off both the quiet and the age reset until the new context has been
// used. The tracker restarts from the same instant as the context.
void ListenerMode::_context_fresh() {
  const double now = _now();
  _context_since = now;
  _context_used = false;
  if (_topic) _topic->reset(now);
}

void ListenerMode::_begin_fresh_context() {
  _context_fresh();
  _heard.clear();
  _reply.clear();
  _gate_open.store(false);
  _forget_held();
  // The turn in progress is dropped whole, as a turn flush leaves it: the
  // next turn's latency, audio and interruption are its own, and a stale
  // activity start cannot force a gap at once.
  _turn_started_at.reset();
  _turn_first_audio.reset();
  _turn_audio_bytes.store(0);
  _interrupted = false;
  _activity_since.reset();
  _hearing_shown = false;
  _publish_turn();
  _partial->clear();
  // Recorded before the event is set, so whoever wakes on the event finds the request for a fresh
  // context in place.
  _fresh = true;
  _restart_event.set();
}

std::optional<bool> ListenerMode::request_reset() {
  console->print("[cyan]  sohbet baglami sifirlaniyor[/cyan]");
  _begin_fresh_context();
  return true;
}

}  // namespace zorvik::modes
