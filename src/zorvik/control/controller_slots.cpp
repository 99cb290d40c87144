// The controller's slots: mode construction, slot tasks, mode switches with
// their start checks, event folding, account actions and relay minutes.
#include <algorithm>
#include <cmath>
#include <typeinfo>
#include <vector>

#include "zorvik/config/env.h"
#include "zorvik/control/controller.h"
#include "zorvik/gemini/live.h"
#include "zorvik/control/controller_internal.h"
#include "zorvik/platform/audio_host.h"

namespace zorvik::control {

using internal::contains;
using internal::joined;
using internal::log;

namespace {

// A slot's stop waits for its task under the controller's lock for
// STOP_HELD_S at most, in STOP_HELD_ROUNDS rounds, asking it again after
// each: a stop that ends soon (the usual one) is over when its command
// answers. A task still running then leaves the slot stopping, so that the
// lock goes at once to the page's next command (a start of the slot is
// refused `busy`, the other slot runs); its watcher waits STOP_ROUND_S more
// at a time without the lock, for STOP_WATCH_ROUNDS rounds, and after them
// the task is left to end on its own.
constexpr double STOP_HELD_S = 1.0;
constexpr int STOP_HELD_ROUNDS = 2;
constexpr double STOP_ROUND_S = 5.0;
constexpr int STOP_WATCH_ROUNDS = 2;

std::string stopping_text(const std::string& slot) { return "the " + slot + " slot is still stopping"; }

// Whether `err` (or an error it carries) is the sound system's own.
bool sound_server_error(const std::exception& err) {
  if (dynamic_cast<const platform::AudioHostError*>(&err)) return true;
  try {
    std::rethrow_if_nested(err);
  } catch (const std::exception& inner) {
    return sound_server_error(inner);
  } catch (...) {
  }
  return false;
}

// Waits until `task` has ended, at most `bound_s` seconds (< 0: no bound):
// true when it has, false when the bound ran out first. Whatever ends the
// task is swallowed; a cancellation of the waiting task comes out as
// Cancelled at once, so that a loop's close never waits on the wait (the
// bound is a task of its own for that reason: a deadline on the waiting
// task would read as a cancellation of it).
loop::Task<bool> end_of(loop::AnyTask task, double bound_s) {
  loop::CancelWatch watch = co_await loop::watch_cancel();
  std::vector<loop::AnyTask> waited{task};
  loop::AnyTask bound;
  if (bound_s >= 0) {
    loop::Task<void> sleeping = [](double seconds) -> loop::Task<void> { co_await loop::sleep(seconds); }(bound_s);
    bound = loop::spawn("zorvik-stop-round", std::move(sleeping));
    waited.push_back(bound);
  }
  try {
    co_await loop::wait_first(waited);
  } catch (const loop::Cancelled&) {
  }
  bound.cancel();
  watch.throw_if_asked();
  co_return task.done();
}

double number_or(const state::Event& event, const char* key, double fallback) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    size_t used = 0;
    double value = std::stod(text, &used);  // throws on junk
    if (used != text.size()) throw std::invalid_argument("not a number: " + text);
    return value;
  }
  throw std::invalid_argument(std::string("not a number: ") + key);
}

std::int64_t integer_or(const state::Event& event, const char* key, std::int64_t fallback) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return fallback;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<std::int64_t>();
  return static_cast<std::int64_t>(std::trunc(number_or(event, key, static_cast<double>(fallback))));
}

std::string text_or(const state::Event& event, const char* key, const char* fallback) {
  auto it = event.find(key);
  if (it == event.end()) return fallback;
  return text_form(*it);
}

}  // namespace

std::string _stop_code(const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const state::SlotStopped& stopped) {
    return stopped.code;
  } catch (const state::SignedOutMark& signed_out) {
    return signed_out.code();
  } catch (...) {
  }
  return {};
}

state::SlotState& Controller::slot_state(std::string_view slot) { return slot == "speak" ? _state.speak : _state.listen; }

state::AccountState& Controller::account_state() { return *_state.account; }

// ---------------------------------------------------------------------------
// Mode construction.

std::shared_ptr<gemini::LiveClients> Controller::_relay_clients(const std::string& slot) {
  if (!cfg.use_relay() || !account || !parts.relay_clients) return nullptr;
  return parts.relay_clients(account, cfg.relay.api_base, slot);
}

std::shared_ptr<modes::Mode> Controller::_build_speak() {
  std::shared_ptr<modes::Mode> mode;
  if (_state.speak.mode == "voice") {
    mode = parts.optional_modes.get(app::VOICE_CHANGER_MODULE)(cfg);
  } else if (cfg.translator.backend == "gemini_live") {
    if (!parts.live_translator) throw app::ModuleUnavailable("zorvik.modes.live_translator");
    mode = parts.live_translator(cfg);
    mode->set_clients(_relay_clients("translate"));
  } else if (cfg.translator.backend == "claude_pipeline") {
    mode = parts.optional_modes.get(app::TEXT_TRANSLATOR_MODULE)(cfg);
  } else {
    throw config::InvalidValue("Bilinmeyen translator.backend: " + literal(cfg.translator.backend) +
                               " (gemini_live veya claude_pipeline)");
  }
  mode->set_events(std::make_shared<state::SlotEvents>(bus, "speak", ++_next_run));
  _mode_cfgs.erase("speak");
  return mode;
}

std::shared_ptr<modes::Mode> Controller::_build_listen(const std::string& behavior) {
  auto copy = std::make_shared<config::Config>(cfg);
  copy->listener.behavior = behavior;
  if (!parts.listener) throw app::ModuleUnavailable("zorvik.modes.listener");
  auto mode = parts.listener(*copy);
  mode->set_events(std::make_shared<state::SlotEvents>(bus, "listen", ++_next_run));
  if (behavior == "understand") mode->set_clients(_relay_clients("understand"));
  // The copy lives as long as the mode that runs on it.
  _pending_listen_cfg = copy;
  return mode;
}

// ---------------------------------------------------------------------------
// Slot tasks.

void Controller::_start_slot(const std::string& slot, std::shared_ptr<modes::Mode> mode) {
  _modes[slot] = mode;
  // A fresh mode meters from zero: its first report is all new, whatever
  // the slot's previous task had reported.
  _billed_baseline[slot] = 0.0;
  _slot_runs[slot] = mode->events() ? mode->events()->run() : 0;
  // Fixed now: the task spends through the relay, or not, whatever the
  // settings say by the time it ends.
  _slot_relayed[slot] = _relay_slot(slot);
  if (slot == "listen") {
    _mode_cfgs[slot] = std::move(_pending_listen_cfg);
  }
  _tasks[slot] = loop::spawn("zorvik-" + slot, _run_slot(slot, mode));
}

loop::Task<void> Controller::_run_slot(std::string slot, std::shared_ptr<modes::Mode> mode) {
  // Keeps the settings copy of a listen mode alive for the whole task.
  std::shared_ptr<config::Config> mode_cfg = _mode_cfgs.count(slot) ? _mode_cfgs[slot] : nullptr;
  std::shared_ptr<state::SlotEvents> events = mode->events();
  events->status("starting");
  bool returned = false;
  std::exception_ptr cancelled;
  try {
    co_await mode->run();
    returned = true;
  } catch (const loop::Cancelled&) {
    cancelled = std::current_exception();
  } catch (const std::exception& err) {
    log_current_exception(*log(), LogLevel::DEBUG, "yuva hatasi");
    std::string code = _stop_code(std::current_exception());
    // The account client's errors are known by the account part; their code
    // is never empty.
    if (code.empty() && parts.account_error_code) {
      if (auto account_code = parts.account_error_code(err)) {
        code = account_code->empty() ? "account_error" : *account_code;
      }
    }
    if (code.empty() && _closing && sound_server_error(err)) {
      // The quit's stop of a stream the sound server no longer answers: the
      // quit's caller says so once for every slot, not each slot in its
      // own raw words.
      log()->warn("the {} slot's task failed on the sound server at the quit: {}", slot, err.what());
      _sound_server_failed = true;
      events->status("error", SOUND_SERVER_SILENT);
    } else if (!code.empty()) {
      print("\n[yellow]" + slot + " stopped: " + modes::Console::escape(code) + "[/yellow]\n");
      events->status("error", code);
    } else {
      // The error's kind comes first, the sound system's own errors (a
      // drain it did not answer, a device it does not list) included: the
      // line then reads as the log's does.
      std::string text = kind_name(err) + ": " + err.what();
      print("\n[red]" + modes::Console::escape(text) + "[/red]\n");
      events->status("error", text);
    }
  } catch (...) {
    log_current_exception(*log(), LogLevel::DEBUG, "yuva hatasi");
    print("\n[red]error: unknown failure[/red]\n");
    events->status("error", "error: unknown failure");
  }

  // Clean-up on every ending. A task whose stop let the lock go is no longer
  // the slot's: the slot's state belongs to the stop's watcher, which brings
  // it to "off" once it sees this task end.
  if (auto it = _stopping.find(slot); it != _stopping.end() && it->second.mode == mode) {
    if (it->second.relayed || mode->clients()) _schedule_balance_refresh();
    if (cancelled) std::rethrow_exception(cancelled);
    co_return;
  }
  state::SlotState& slot_rec = slot_state(slot);
  if (slot_rec.status == "error" && slot_rec.detail == "out_of_minutes") {
    ++_out_of_minutes_runs[slot];
  } else {
    _out_of_minutes_runs.erase(slot);
  }
  if (slot_rec.status != "error") {
    slot_rec.status = "off";
    slot_rec.detail = "";
    _broadcast();
  }
  if (_task_relayed(slot) || mode->clients()) _schedule_balance_refresh();

  if (cancelled) std::rethrow_exception(cancelled);
  if (returned) {
    auto it = _modes.find(slot);
    if (it != _modes.end() && it->second == mode) {
      _modes.erase(slot);
      _tasks.erase(slot);
      _mode_cfgs.erase(slot);
      slot_rec.mode = "off";
      _broadcast();
    }
  }
}

loop::Task<void> Controller::_stop_slot(std::string slot, double held_s) {
  if (auto it = _stopping.find(slot); it != _stopping.end()) {
    // Its stop let the lock go already and its watcher waits for it; asking
    // once more costs nothing.
    it->second.task.cancel();
    co_return;
  }
  if (held_s < 0) held_s = STOP_HELD_S;
  const double round_s = held_s / STOP_HELD_ROUNDS;
  // A stop of this slot already waits for its task (a panel "off" in its
  // held rounds when the quit comes): this one asks the task again and
  // waits with it, up to its own bound, but only the first stop resets the
  // slot or keeps the task's stopping record (its run, its relay and its
  // mode), so that no minute the task still reports is lost.
  if (auto it = _stop_asked.find(slot); it != _stop_asked.end()) {
    loop::AnyTask task = it->second;
    const double until = loop::monotonic() + held_s;
    while (task.valid() && !task.done() && !_stopping.count(slot)) {
      task.cancel();
      const double left = until - loop::monotonic();
      if (left <= 0) co_return;
      loop::Task<loop::Settled> ending = loop::settle(task, std::min(round_s, left));
      (void)co_await std::move(ending);
    }
    co_return;
  }
  loop::AnyTask task;
  if (auto it = _tasks.find(slot); it != _tasks.end()) task = it->second;
  std::shared_ptr<modes::Mode> mode;
  if (auto it = _modes.find(slot); it != _modes.end()) mode = it->second;
  _modes.erase(slot);
  const double asked_at = loop::monotonic();
  const double until = asked_at + held_s;
  if (task.valid() && !task.done()) _stop_asked[slot] = task;
  // Whatever ends the task is swallowed, and so is a cancellation of this
  // wait: the slot is reset in every case. The wait holds the caller's
  // lock, so it has a bound: a task not ended by then is logged with what it
  // waits on and asked again, and after the held rounds the lock is let go
  // with the slot stopping until the task has ended.
  for (int round = 1; task.valid() && !task.done(); ++round) {
    task.cancel();
    const double left = until - loop::monotonic();
    if (left <= 0) {
      _stop_asked.erase(slot);
      _leave_stopping(slot, task, std::move(mode), asked_at);
      co_return;
    }
    loop::Task<loop::Settled> ending = loop::settle(task, std::min(round_s, left));
    const loop::Settled end = co_await std::move(ending);
    if (!end.ended && loop::monotonic() < until) {
      log()->warn("the stop of the {} slot has waited {:.1f} s for task {}, which waits on {}; asking it again",
                  slot, loop::monotonic() - asked_at, task.name(), task.waiting_on());
    }
  }
  _stop_asked.erase(slot);
  if (auto it = _tasks.find(slot); it != _tasks.end() && it->second == task) _tasks.erase(it);
  _slot_runs.erase(slot);
  _slot_relayed.erase(slot);
  _mode_cfgs.erase(slot);
  state::SlotState& rec = slot_state(slot);
  rec.mode = "off";
  rec.status = "off";
  rec.detail = "";
}

loop::Task<void> Controller::_stop_slots(std::vector<std::string> slots, double held_s) {
  if (slots.size() == 1) {
    co_await _stop_slot(slots[0], held_s);
    co_return;
  }
  std::vector<loop::AnyTask> stops;
  for (const auto& slot : slots) stops.push_back(loop::spawn("zorvik-" + slot + "-stopping", _stop_slot(slot, held_s)));
  // Each stop is bounded and swallows what ends its task; a cancellation
  // of this wait is delivered once, so it goes on until both have ended.
  for (auto& stop : stops) co_await internal::settle(stop);
}

void Controller::_leave_stopping(const std::string& slot, loop::AnyTask task, std::shared_ptr<modes::Mode> mode,
                                 double asked_at) {
  if (auto it = _stopping.find(slot); it != _stopping.end()) {
    // Never twice: the first record knows the task's run and relay.
    it->second.task.cancel();
    return;
  }
  StoppingSlot& stopping = _stopping[slot];
  stopping.task = task;
  stopping.mode = std::move(mode);
  auto run = _slot_runs.find(slot);
  stopping.run = run == _slot_runs.end() ? 0 : run->second;
  // As the task started: it still spends what its mode was billed for.
  stopping.relayed = _task_relayed(slot);
  stopping.billed_baseline = _billed_baseline[slot];
  _slot_runs.erase(slot);
  _slot_relayed.erase(slot);
  // The listen mode's settings copy stays with its task, which holds it.
  _mode_cfgs.erase(slot);
  log()->warn("the stop of the {} slot waits no longer than {:.1f} s under its caller's hold: its task {} still "
              "runs (it waits on {}), and the slot stays stopping until it has ended",
              slot, loop::monotonic() - asked_at, task.name(), task.waiting_on());
  state::SlotState& rec = slot_state(slot);
  rec.mode = "off";
  rec.status = "error";
  rec.detail = stopping_text(slot);
  stopping.watcher = loop::spawn("zorvik-" + slot + "-stop", _finish_stop(slot, task, asked_at));
}

loop::Task<void> Controller::_finish_stop(std::string slot, loop::AnyTask task, double asked_at) {
  for (int round = 1; round <= STOP_WATCH_ROUNDS; ++round) {
    const bool ended = co_await end_of(task, STOP_ROUND_S);
    if (ended) break;
    task.cancel();
    if (round < STOP_WATCH_ROUNDS) {
      log()->warn("the stop of the {} slot has waited {:.1f} s for task {}, which waits on {}; asking it again",
                  slot, loop::monotonic() - asked_at, task.name(), task.waiting_on());
    } else {
      log()->error("the {} slot's task {} has not ended {:.1f} s after its stop; it is left to end on its own "
                   "(it waits on {})",
                   slot, task.name(), loop::monotonic() - asked_at, task.waiting_on());
    }
  }
  if (!task.done()) co_await end_of(task, -1.0);

  log()->info("the {} slot's task {} has ended, {:.1f} s after its stop", slot, task.name(),
              loop::monotonic() - asked_at);
  // The mode goes with the record, on the loop thread, after its task.
  const StoppingSlot& record = _stopping[slot];
  const std::string restart_mode = record.restart_mode;
  _stopping.erase(slot);
  if (auto it = _tasks.find(slot); it != _tasks.end() && it->second == task) _tasks.erase(it);
  if (!_slot_runs.count(slot)) {
    state::SlotState& rec = slot_state(slot);
    rec.mode = "off";
    rec.status = "off";
    rec.detail = "";
  }
  // A restart that found the slot stopping (a device or key change) runs
  // now, on the settings it was asked for.
  if (restart_mode != "off" && !_closing && !_slot_runs.count(slot)) {
    try {
      _start_or_reset(slot, restart_mode);
    } catch (const std::exception& err) {
      log()->warn("the {} slot did not start again after its stop: {}", slot, err.what());
    }
  }
  // What waited for the microphone and the cable gets them now.
  if (slot == "speak") _sync_mic_route();
  if (slot == "speak") emotes->set_slots(_state.speak.mode, _state.listen.mode);
  _broadcast();
}

bool Controller::_slot_stopping(std::string_view slot) const { return _stopping.count(std::string(slot)) > 0; }

void Controller::_refuse_if_stopping(const std::string& slot) {
  auto it = _stopping.find(slot);
  if (it == _stopping.end()) return;
  it->second.task.cancel();
  throw CommandError("busy", stopping_text(slot));
}

std::vector<std::string> Controller::still_running() const {
  std::vector<std::string> out;
  for (const auto& [slot, task] : _tasks) {
    if (task.valid() && !task.done()) out.push_back(task.name() + ", which waits on " + task.waiting_on());
  }
  return out;
}

loop::Task<void> Controller::_restart_slot(std::string slot) {
  std::vector<std::string> slots{std::move(slot)};
  co_await _restart_slots(std::move(slots));
}

loop::Task<void> Controller::_restart_listen() { co_await _restart_slot("listen"); }

loop::Task<void> Controller::_restart_slots(std::vector<std::string> slots) {
  // Each slot stops and starts again on its own, side by side: a stuck
  // task holds no other slot on the old settings.
  std::vector<loop::AnyTask> restarts;
  for (const auto& slot : slots) {
    std::string mode_name = slot_state(slot).mode;
    if (mode_name == "off") continue;
    restarts.push_back(loop::spawn("zorvik-" + slot + "-restart", _restart_one(slot, std::move(mode_name))));
  }
  if (restarts.empty()) co_return;
  std::exception_ptr failure;
  for (auto& restart : restarts) {
    co_await internal::settle(restart);
    if (!failure) failure = restart.exception();
  }
  _broadcast();
  if (failure) std::rethrow_exception(failure);
}

loop::Task<void> Controller::_restart_one(std::string slot, std::string mode_name) {
  co_await _stop_slot(slot);
  if (_closing) co_return;
  if (auto it = _stopping.find(slot); it != _stopping.end()) {
    // Its old task outlasted the stop: the slot shows it is stopping and
    // starts on the new settings once that task has ended.
    it->second.restart_mode = mode_name;
    co_return;
  }
  _start_or_reset(slot, mode_name);
  _broadcast();
}

// ---------------------------------------------------------------------------
// Mode switches.

bool Controller::_relayed(const std::string& slot, const std::string& mode) const {
  return cfg.use_relay() &&
         ((slot == "speak" && mode == "translate" && cfg.translator.backend == "gemini_live") ||
          (slot == "listen" && mode == "understand"));
}

std::optional<CommandError> Controller::_known_refusal(const std::string& slot, const std::string& mode) const {
  if (mode == "off") return std::nullopt;
  bool allowed = slot == "speak" ? contains(state::CONSUMER_SPEAK_MODES, mode) : contains(state::CONSUMER_LISTEN_MODES, mode);
  if (cfg.consumer() && !allowed) {
    return CommandError("not_available", slot + " " + literal(mode) + " is not available in this edition");
  }
  if (!_relayed(slot, mode) || !account) return std::nullopt;
  if (!account->signed_in()) return CommandError("sign_in_required", "sign in first");
  return std::nullopt;
}

std::optional<std::string> Controller::start_blocker(const std::string& slot, const std::string& mode) const {
  if (std::optional<CommandError> refusal = _known_refusal(slot, mode)) return refusal->code();
  if (!_relayed(slot, mode)) {
    // A live session on the user's own key: a missing key stops its start,
    // and the service refuses a placeholder.
    const bool live = (slot == "speak" && mode == "translate" && cfg.translator.backend == "gemini_live") ||
                      (slot == "listen" && mode == "understand");
    if (live && config::key_form(cfg.gemini_api_key) != config::KeyForm::present) return std::string("missing_key");
    return std::nullopt;
  }
  if (!account) return std::nullopt;
  const state::AccountState& rec = *_state.account;
  if (rec.updatedAt == 0.0) return std::string("balance_unknown");
  if (rec.balanceMs <= 0) return std::string("out_of_minutes");
  return std::nullopt;
}

loop::Task<void> Controller::_check_can_start(std::string slot, std::string mode) {
  if (std::optional<CommandError> refusal = _known_refusal(slot, mode)) throw *refusal;
  if (!_relayed(slot, mode) || !account) co_return;
  const state::AccountState& rec = account_state();
  if (rec.updatedAt != 0.0 && rec.balanceMs <= 0) {
    co_await refresh_account();
    if (account_state().balanceMs <= 0) throw CommandError("out_of_minutes", "no minutes left");
  }
}

void Controller::_start_or_reset(const std::string& slot, const std::string& mode) {
  // A build or start that fails after the old slot was stopped leaves the
  // speak slot off and visible to the panel, with the microphone route in
  // step: a speak record that kept the asked mode would keep the game's
  // microphone off with nothing feeding the cable. The listen record keeps
  // the asked mode, stopped, and the error alone goes back to the caller.
  bool building = false;
  try {
    if (_closing) throw CommandError("closing", "the engine is shutting down");
    // A slot whose stop let the lock go still has its old task ending: a
    // second one never runs beside it (on the same microphone and cable).
    _refuse_if_stopping(slot);
    if (auto it = _tasks.find(slot); it != _tasks.end() && !it->second.done()) {
      throw CommandError("busy", stopping_text(slot));
    }
    slot_state(slot).mode = mode;
    building = true;
    if (slot == "speak") {
      _start_slot("speak", _build_speak());
    } else {
      _start_slot("listen", _build_listen(mode));
    }
  } catch (...) {
    if (building && slot == "listen") {
      slot_state(slot).status = "off";
      slot_state(slot).detail = "";
      throw;
    }
    slot_state(slot).mode = "off";
    if (slot == "speak") _sync_mic_route();
    emotes->set_slots(_state.speak.mode, _state.listen.mode);
    _broadcast();
    throw;
  }
}

loop::Task<void> Controller::set_speak(std::string mode) {
  if (!contains(state::SPEAK_MODES, mode)) {
    throw config::InvalidValue("speak " + literal(mode) + " olmaz; secenekler: " + joined(state::SPEAK_MODES));
  }
  // Answered before any wait: a stopping slot is not waited for under the
  // lock a second time.
  if (mode != "off" && mode != _state.speak.mode) _refuse_if_stopping("speak");
  // The slot is switched as asked now: a restart waiting for its old task
  // to end is dropped.
  if (auto it = _stopping.find("speak"); it != _stopping.end()) it->second.restart_mode = "off";
  if (mode != _state.speak.mode) co_await _check_can_start("speak", mode);
  auto guard = co_await _lock.lock();
  if (mode == _state.speak.mode) co_return;
  _out_of_minutes_runs.erase("speak");
  co_await _stop_slot("speak");
  if (mode != "off") _start_or_reset("speak", mode);
  _sync_mic_route();
  emotes->set_slots(_state.speak.mode, _state.listen.mode);
  _broadcast();
}

loop::Task<void> Controller::set_listen(std::string behavior) {
  if (!contains(state::LISTEN_MODES, behavior)) {
    throw config::InvalidValue("listen " + literal(behavior) + " olmaz; secenekler: " + joined(state::LISTEN_MODES));
  }
  if (behavior != "off" && behavior != _state.listen.mode) _refuse_if_stopping("listen");
  if (auto it = _stopping.find("listen"); it != _stopping.end()) it->second.restart_mode = "off";
  if (behavior != _state.listen.mode) co_await _check_can_start("listen", behavior);
  auto guard = co_await _lock.lock();
  if (behavior == _state.listen.mode) co_return;
  _out_of_minutes_runs.erase("listen");
  co_await _stop_slot("listen");
  if (behavior != "off") _start_or_reset("listen", behavior);
  emotes->set_slots(_state.speak.mode, _state.listen.mode);
  _broadcast();
}

// ---------------------------------------------------------------------------
// Event folding.

void Controller::_on_mode_event(const state::Event& event) {
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return;
  const std::string& kind = type_it->get_ref<const std::string&>();

  if (kind == "emotes") {
    state::EmoteState snap = _emote_state();
    if (to_dict(snap) != to_dict(_state.emotes)) {
      _state.emotes = std::move(snap);
      _broadcast();
    }
    return;
  }
  if (kind == "turn" || kind == "partial") {
    emotes->handle_event(event);
    return;
  }
  if (kind == "router" || kind == "mic_route") {
    std::string status = text_or(event, "status", "off");
    std::string detail = text_or(event, "detail", "");
    bool room = kind == "router";
    std::string& stored_status = room ? _state.audio.router : _state.audio.mic_route;
    std::string& stored_detail = room ? _state.audio.router_detail : _state.audio.mic_detail;
    // The console names the devices the microphone route really opened, once
    // it is live, and says so while it cannot open.
    if (!room && status != "off" && status != _mic_announced) {
      _mic_announced = status;
      if (status == "live") {
        print("[dim]  mikrofonun -> VRChat: " + modes::Console::escape(mic_route ? mic_route->description() : detail) +
              "[/dim]");
      } else {
        print("[yellow]  mikrofonun -> VRChat: acilamadi: " + modes::Console::escape(detail) + "[/yellow]");
      }
    }
    if (status != stored_status || detail != stored_detail) {
      stored_status = status;
      stored_detail = detail;
      _broadcast();
    }
    return;
  }
  // Slot events from here on; the frequent kinds ("level", "log") end at the
  // type test below.
  bool status_kind = kind == "status";
  bool quota_kind = kind == "quota";
  bool usage_kind = kind == "usage";
  bool target_kind = kind == "target";
  bool plan_kind = kind == "plan";
  if (!(status_kind || quota_kind || usage_kind || target_kind || plan_kind)) return;
  auto slot_it = event.find("slot");
  if (slot_it == event.end() || !slot_it->is_string()) return;
  const std::string& slot = slot_it->get_ref<const std::string&>();
  if (slot != "speak" && slot != "listen") return;
  state::SlotState& rec = slot_state(slot);
  // A report of a task that is no longer the slot's current one (its stop
  // let the lock go) changes neither the state nor the settings; the usage
  // it reports was still spent, and is booked against its own figures. A
  // report without a run number is the current task's, unless the slot is
  // stopping (no other task can run then).
  std::uint64_t run = 0;
  if (auto run_it = event.find("run"); run_it != event.end() && run_it->is_number_unsigned()) {
    run = run_it->get<std::uint64_t>();
  }
  auto current = _slot_runs.find(slot);
  const bool late = run != 0 ? current == _slot_runs.end() || current->second != run : _slot_stopping(slot);
  if (late) {
    auto stopping = _stopping.find(slot);
    if (usage_kind && stopping != _stopping.end() && (run == 0 || stopping->second.run == run)) {
      _fold_usage(slot, event, stopping->second.billed_baseline, stopping->second.relayed,
                  current == _slot_runs.end());
    }
    return;
  }

  if (status_kind) {
    const auto& status_value = event.at("status");
    if (rec.mode == "off" && !(status_value.is_string() && status_value.get_ref<const std::string&>() == "off")) return;
    bool was_live = contains(LIVE_STATUSES, rec.status);
    rec.status = status_value.is_string() ? status_value.get<std::string>() : text_form(status_value);
    auto detail_it = event.find("detail");
    rec.detail = detail_it == event.end() ? "" : (detail_it->is_string() ? detail_it->get<std::string>()
                                                                           : text_form(*detail_it));
    auto until_it = event.find("until");
    if (until_it == event.end() || until_it->is_null() ||
        (until_it->is_string() && until_it->get_ref<const std::string&>().empty())) {
      rec.until = 0.0;
    } else {
      rec.until = number_or(event, "until", 0.0);
    }
    if (was_live && !contains(LIVE_STATUSES, rec.status) && _task_relayed(slot)) _schedule_balance_refresh();
    _broadcast();
    return;
  }
  if (quota_kind) {
    if (rec.mode == "off") return;
    std::int64_t used = integer_or(event, "used", 0);
    std::int64_t budget = integer_or(event, "budget", 0);
    if (used != rec.quota_used || budget != rec.quota_budget) {
      rec.quota_used = used;
      rec.quota_budget = budget;
      _broadcast();
    }
    return;
  }
  if (usage_kind) {
    _fold_usage(slot, event, _billed_baseline[slot], _task_relayed(slot), true);
    return;
  }
  if (slot != "speak") return;
  if (target_kind) {
    std::string code = text_form(event.at("code"));
    if (code != _state.target) {
      _state.target = code;
      cfg.translator.target_language = code;
      _broadcast();
    }
    return;
  }
  // plan
  if (!parts.plan) throw app::ModuleUnavailable(std::string(app::CLONED_VOICES_MODULE));
  state::VoiceState snap = _voice_state(parts.plan(event));
  if (to_dict(snap) != to_dict(_state.voice)) {
    _state.voice = std::move(snap);
    _broadcast();
  }
}

void Controller::_fold_usage(const std::string& slot, const state::Event& event, double& baseline, bool relayed,
                             bool figures) {
  double spoken = number_or(event, "spoken_s", 0.0);
  double billed = number_or(event, "billed_s", spoken);
  double streamed = number_or(event, "streamed_s", 0.0);
  double sent = number_or(event, "sent_s", 0.0);
  bool booked = false;
  if (relayed) {
    const double rise = billed >= baseline ? billed - baseline : billed;
    if (rise != 0.0) {
      _billed_since_fetch += rise;
      _update_remaining();
      booked = true;
    }
  }
  baseline = billed;
  // Each booked report reaches the pages at once (their remaining minutes),
  // not only with the next balance.
  if (!figures) {
    if (booked) _broadcast();
    return;
  }
  _usage[slot] = {spoken, streamed, sent, billed};
  const auto& a = _usage["speak"];
  const auto& b = _usage["listen"];
  state::UsageState& usage = _state.usage;
  double totals[4] = {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]};
  if (totals[0] != usage.spoken_s || totals[1] != usage.streamed_s || totals[2] != usage.sent_s ||
      totals[3] != usage.billed_s) {
    usage.spoken_s = totals[0];
    usage.streamed_s = totals[1];
    usage.sent_s = totals[2];
    usage.billed_s = totals[3];
    _broadcast();
  } else if (booked) {
    _broadcast();
  }
}

// ---------------------------------------------------------------------------
// Account actions.

loop::Task<void> Controller::start_account() {
  if (!account) co_return;
  try {
    co_await account->start();
  } catch (const loop::Cancelled&) {
    throw;
  } catch (const std::exception& err) {
    print("[red]  account: " + modes::Console::escape(err.what()) + "[/red]");
  }
  _broadcast();
}

loop::Task<void> Controller::account_action(nlohmann::json msg) {
  if (!account) throw CommandError("relay_off", "accounts need the relay (relay.enabled: true)");
  std::string action;
  if (msg.contains("action") && truthy(msg["action"])) action = text_form(msg["action"]);
  if (!contains(ACCOUNT_ACTIONS, action)) throw CommandError("bad_request", "unknown account action " + literal(action));
  if (action == "dev" && cfg.consumer()) throw CommandError("not_available", "e-mail sign-in is developer-only");
  std::exception_ptr failure;
  try {
    if (action == "pair_start") {
      account->start_pairing();
    } else if (action == "cancel") {
      account->cancel_flow();
    } else if (action == "google") {
      account->sign_in_google();
    } else if (action == "dev") {
      account->sign_in_dev();
    } else if (action == "sign_out") {
      co_await account->sign_out();
    } else if (action == "refresh") {
      co_await refresh_account();
    } else {
      std::string device_id;
      if (msg.contains("device_id") && truthy(msg["device_id"])) device_id = text_form(msg["device_id"]);
      co_await account->remove_device(device_id);
    }
  } catch (const loop::Cancelled&) {
    throw;
  } catch (const std::exception& err) {
    std::optional<std::string> code;
    if (parts.account_error_code) code = parts.account_error_code(err);
    if (!code) {
      if (auto* mark = dynamic_cast<const state::SignedOutMark*>(&err)) code = mark->code();
    }
    if (!code) throw;
    failure = std::current_exception();
    throw CommandError(*code, err.what(), failure);
  }
  _broadcast();
}

loop::Task<void> Controller::refresh_account() {
  if (!account) co_return;
  bool fetched = co_await account->refresh();
  if (fetched && account_state().balanceMs > 0) co_await _resume_out_of_minutes();
  _broadcast();
}

void Controller::_spawn_account(loop::Task<void> job) {
  // Without a running loop the job is dropped unstarted (destroying a fresh
  // task never runs it).
  if (!loop::Loop::current()) return;
  std::uint64_t id = ++_next_account_task;
  _account_tasks[id] = loop::spawn("zorvik-account", _account_job(id, std::move(job)));
}

loop::Task<void> Controller::_account_job(std::uint64_t id, loop::Task<void> job) {
  try {
    co_await std::move(job);
  } catch (...) {
    // Nothing looks at an account task's outcome.
  }
  _account_tasks.erase(id);
}

// ---------------------------------------------------------------------------
// Relay minutes.

bool Controller::_relay_slot(std::string_view slot) const {
  if (slot == "speak") return _state.speak.mode == "translate" && cfg.translator.backend == "gemini_live";
  return _state.listen.mode == "understand";
}

bool Controller::_task_relayed(std::string_view slot) const {
  auto it = _slot_relayed.find(std::string(slot));
  return it == _slot_relayed.end() ? _relay_slot(slot) : it->second;
}

bool Controller::_relay_slots_running() const {
  return cfg.use_relay() && (_relay_slot("speak") || _relay_slot("listen"));
}

void Controller::_update_remaining() {
  state::AccountState& rec = account_state();
  double left = static_cast<double>(rec.balanceMs) - _billed_since_fetch * 1000.0;
  rec.remainingMs = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(left)));
}

void Controller::_on_account_changed() {
  state::AccountState& rec = account_state();
  if (rec.updatedAt != _balance_seen_at) {
    _balance_seen_at = rec.updatedAt;
    _billed_since_fetch = 0.0;
  }
  _update_remaining();
  if (rec.status != "signed_in" && _relay_slots_running()) {
    _spawn_account(_stop_relay_slots());
  }
  _broadcast();
}

loop::Task<void> Controller::_stop_relay_slots() {
  for (const char* slot : {"speak", "listen"}) {
    if (!_relay_slot(slot)) continue;
    try {
      if (std::string_view(slot) == "speak") {
        co_await set_speak("off");
      } else {
        co_await set_listen("off");
      }
    } catch (const loop::Cancelled&) {
      throw;
    } catch (...) {
    }
  }
}

loop::Task<void> Controller::_resume_out_of_minutes() {
  auto guard = co_await _lock.lock();
  std::vector<std::string> slots;
  for (const char* slot : {"speak", "listen"}) {
    const state::SlotState& rec = slot_state(slot);
    if (rec.status == "error" && rec.detail == "out_of_minutes" && rec.mode != "off") {
      int& runs = _out_of_minutes_runs[slot];
      if (runs > OUT_OF_MINUTES_RESUMES + 1) continue;
      if (runs == OUT_OF_MINUTES_RESUMES + 1) {
        // Told once; the slot stays stopped until it is started again.
        ++runs;
        print(std::string("[yellow]  the relay still reports no minutes left; ") + slot +
              " stays stopped[/yellow]");
        continue;
      }
      print(std::string("[cyan]  minutes available again; restarting ") + slot + "[/cyan]");
      slots.push_back(slot);
    }
  }
  co_await _restart_slots(std::move(slots));
}

void Controller::_schedule_balance_refresh(double delay) {
  if (!account || !account->signed_in()) return;
  loop::Loop* running = loop::Loop::current();
  if (!running) return;
  _balance_timer.cancel();
  _balance_timer = running->call_later(delay, [this] { _spawn_account(refresh_account()); });
}

loop::Task<void> Controller::_balance_loop() {
  for (;;) {
    co_await loop::sleep(BALANCE_POLL_S);
    if (!account || !account->signed_in()) continue;
    bool live = (_task_relayed("speak") && contains(LIVE_STATUSES, _state.speak.status)) ||
                (_task_relayed("listen") && contains(LIVE_STATUSES, _state.listen.status));
    if (!live) continue;
    try {
      co_await refresh_account();
    } catch (const loop::Cancelled&) {
      throw;
    } catch (...) {
    }
  }
}

}  // namespace zorvik::control
