#pragma once
// The engine's controller: the single owner of run-time state.
//
// One `Controller` lives on the engine's event loop for the whole life of the
// engine process. It keeps the panel-facing `State`; starts, stops and
// restarts the two slots ("speak" and "listen") as loop tasks around freshly
// built mode objects; folds slot, route and emote events into `State`;
// carries out the panel's `set`, `account` and `quit` commands; supervises
// the room line, the microphone pass-through and the emote runtime; drives
// the account service; and estimates the relay minutes left. Every change
// ends with the whole `State` pushed to the state listeners.
//
// Every operation runs on the event loop thread. The route and emote
// callbacks handed out here may be called on other threads: they only emit
// on the bus, which hands the event to the loop.
//
// The parts that other subsystems provide (mode builders, routes, the
// account service, the emote runtime, relay client providers) come in through
// `ControllerParts`; an empty factory means "not part of this build", which
// each caller handles as its rules say.
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zorvik/app/locale.h"
#include "zorvik/config/config.h"
#include "zorvik/config/errors.h"
#include "zorvik/config/local_writer.h"
#include "zorvik/control/controller_parts.h"
#include "zorvik/state/events.h"
#include "zorvik/state/state.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/common.h"
#include "zorvik/modes/mode.h"

namespace zorvik::testing {
class ControllerPeer;
}

namespace zorvik::control {

// ---------------------------------------------------------------------------
// Constants.

inline constexpr std::array<std::string_view, 2> TIERS = {"free", "paid"};
// The keys a `set` message may carry in the consumer profile ("type" so that
// the message's own type key never counts as refused).
inline constexpr std::array<std::string_view, 18> CONSUMER_SET_KEYS = {
    "type",         "speak",          "listen",      "target",         "source",     "my_language",
    "headphones",   "room_device",    "room_volume", "monitor",        "monitor_volume",
    "input_device", "output_device",  "hear_audio",  "hear_volume",    "ui_language", "ui_theme",
    "ui_favorites"};
inline constexpr std::array<std::string_view, 7> ACCOUNT_ACTIONS = {
    "pair_start", "cancel", "google", "dev", "sign_out", "refresh", "remove_device"};
inline constexpr std::array<std::string_view, 3> UI_LANGUAGES = {"auto", "en", "tr"};
inline constexpr std::array<std::string_view, 3> UI_THEMES = {"auto", "dark", "light"};
// The code of the message that tells every page a setting was not saved.
inline constexpr std::string_view SETTINGS_NOT_SAVED = "settings_not_saved";
// The code of the message that tells every page saving works again.
inline constexpr std::string_view SETTINGS_SAVED = "settings_saved";
inline constexpr double BALANCE_POLL_S = 60.0;
inline constexpr double BALANCE_AFTER_CLOSE_S = 3.0;
// A relay slot that ran out of minutes is restarted when the balance shows
// minutes again, but only this many times in a row: a relay that keeps
// refusing while the account reports minutes leaves the slot stopped.
inline constexpr int OUT_OF_MINUTES_RESUMES = 1;
inline constexpr std::array<std::string_view, 1> LIVE_STATUSES = {"live"};
// The quit asks both slots at once and waits this long, counted from its
// start, for their tasks to end together (also for one whose stop had
// already let the lock go): a sound server's answer wait (5 s) and a little
// more. What still runs after it is logged and left to the caller
// (`still_running`).
inline constexpr double QUIT_SLOT_WAIT_S = 6.0;
// The whole quit, the slots' stops and then the routes' (which the caller
// awaits once the loop has closed), ends within this of its start: a sound
// server that stopped answering holds a quit about this long and no more.
inline constexpr double QUIT_WAIT_S = 7.0;
// The error detail of a slot whose stop at the quit failed on the sound
// server.
inline constexpr std::string_view SOUND_SERVER_SILENT = "the sound server did not answer";

using StateListener = std::function<void(const state::State&)>;

// The refusal of a panel command: a value error with a machine-readable code.
// Its text is the message, or the code when the message is empty.
class CommandError : public config::CodedError {
 public:
  explicit CommandError(std::string code, const std::string& message = {},
                        std::exception_ptr cause = nullptr)
      : config::CodedError(message.empty() ? code : message), _code(std::move(code)), _cause(std::move(cause)) {}
  const std::string& code() const override { return _code; }
  // The account error this refusal stands for, if any.
  const std::exception_ptr& cause() const { return _cause; }

 private:
  std::string _code;
  std::exception_ptr _cause;
};

// The stand-by emote runtime: every operation does nothing and its state
// reads as switched off.
class NullEmotes : public EmoteRuntime {
 public:
  bool enabled() const override { return false; }
  void set_slots(const std::string&, const std::string&) override {}
  void start() override {}
  void stop() override {}
  nlohmann::json state() override { return {{"enabled", false}, {"running", false}, {"detail", ""}}; }
  void set_enabled(bool) override {}
  void set_intensity(double) override {}
  void refresh_avatar() override {}
  void test(std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>) override {}
  void set_mapping(const nlohmann::json&) override {}
  void handle_event(const state::Event&) override {}
};

// ---------------------------------------------------------------------------
// Module functions.

// The name of an error's kind as the console and the panel show it: the
// standard library's runtime error reads "RuntimeError", other standard
// errors their qualified name ("std::invalid_argument"), the system's own
// errors their class name ("DeviceError").
std::string kind_name(const std::exception& err);
// The stop code of a slot failure: the code of a SlotStopped or of an account
// error; "" for anything else.
std::string _stop_code(const std::exception_ptr& err);
// Whether `code`, turned into text, normalises to a language of the table.
bool _known_lang(std::string_view code);
// The interface-language rule lives with the application services, which
// the panel process links too.
using app::language_from_locale;
using app::system_language;
// "<code>: <message>" (or the message alone), cut to 240 characters.
std::string _route_detail(const std::string& code, const std::string& text);
// An EmoteState from the emote runtime's state map: keys that name a field
// set it, other keys are ignored, missing fields keep their defaults.
state::EmoteState emote_state_from(const nlohmann::json& map);
// A device spec for display: none stays none, anything else its text.
std::optional<std::string> _device_name(const config::DeviceSpec& spec);
// A device setting as the device setters store it: `fallback` (the field's
// default marker) for null, blank text and the word "default" in any case;
// otherwise the value's text form without surrounding blanks, case kept (a
// number is a name fragment, not an index).
config::DeviceSpec _clean_device(const nlohmann::json& spec, const config::DeviceSpec& fallback);
// Whether the process's audio host has an endpoint for `name` in the
// direction `kind` ("input"/"output") / a room source for `name`; a value
// error carrying the device layer's text (the DeviceError nested) when not.
void _check_device(const config::DeviceSpec& name, std::string_view kind);
void _check_room_device(const config::DeviceSpec& name);
// A value shown in an error text: a text between single quotes, anything
// else in its ordinary written form.
std::string literal(const nlohmann::json& value);
std::string literal(std::string_view text);
inline std::string literal(const std::string& text) { return literal(std::string_view(text)); }
inline std::string literal(const char* text) { return literal(std::string_view(text)); }
// The text form of a panel value: a string unchanged, null "None", booleans
// "True"/"False", numbers in decimal, anything else its JSON text.
std::string text_form(const nlohmann::json& value);
// The truth of a panel value.
bool truthy(const nlohmann::json& value);

// ---------------------------------------------------------------------------

class Controller {
 public:
  Controller(config::Config& cfg, ControllerParts parts = {}, std::shared_ptr<state::EventBus> bus = nullptr,
             std::shared_ptr<state::AccountService> account = nullptr);
  virtual ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // --- what the engine, the control server and the panel use ---------------
  // Runs the engine's controller: routes, emotes, account, the start-up
  // slots, then waits for a quit and shuts everything down.
  loop::Task<void> run(std::string speak = "off", std::string listen = "off");
  void request_quit();
  // Called on the loop once `run` has started (or been refused) the slots
  // it was given, before it waits for the quit.
  void on_started(std::function<void()> fn) { _on_started = std::move(fn); }
  // The code of each slot's refused start ("sign_in_required"...), by slot
  // name: whoever advises the user once the start is over must not send
  // them back to the same refusal.
  const std::map<std::string, std::string>& start_refusals() const { return _start_refusals; }
  // The code a start of `mode` in `slot` would be refused with now
  // ("not_available", "sign_in_required", "out_of_minutes"; "missing_key"
  // for a session on the user's own key that config::key_form does not
  // find present), as far as the engine knows without asking the account
  // service; "balance_unknown" for a relayed start before the account's
  // minutes are known; nullopt when nothing known stands in its way.
  // Advice that names a command asks this first.
  std::optional<std::string> start_blocker(const std::string& slot, const std::string& mode) const;
  // Reads the account's profile and minutes again, as the panel's refresh
  // does; nothing without an account.
  loop::Task<void> read_account() { return refresh_account(); }
  // A quit's last write of the settings (the shutdown's too); what it still
  // cannot write is named in the log and to the pages.
  void flush_settings() { _flush_settings(); }
  // While writes of the settings fail: the `log` event that tells a page so,
  // with the changes that wait (for a page that connects during the
  // stretch); nullopt while saving works. Loop thread.
  std::optional<state::Event> settings_notice() const;
  // Carries out one panel command ("set", "account", "quit"); a refusal is
  // a CommandError or a value error. The members keep the page's order:
  // the provider keys of a set are stored in it.
  loop::Task<void> handle(nlohmann::ordered_json msg);
  // Registers a state listener; the returned function removes it.
  std::function<void()> on_state(StateListener fn);
  // The interface language the panel is served in ("en" or "tr").
  std::string ui_language() const;
  // The slot tasks that have not ended, one line each ("zorvik-listen, which
  // waits on worker thread ..."); empty when none runs. Once `run` has
  // returned, a task listed here still uses its microphone, cable and sound
  // server streams: its caller must not free what they use (close the loop
  // over it, tear down the audio host) and should end the process after its
  // logs and settings are flushed.
  std::vector<std::string> still_running() const;
  // Whether a slot's stop failed on the sound server (it did not answer,
  // or the stream failed) since the engine started: the quit's caller says
  // so once, in place of each slot's own error.
  bool sound_server_failed() const { return _sound_server_failed; }
  // When the quit's own work should be over, on the loop's clock
  // (`loop::monotonic`): its start and QUIT_WAIT_S; none before it began.
  std::optional<double> quit_deadline() const { return _quit_deadline; }

  // --- voices ---------------------------------------------------------------------
  // The cloned-voice service's operations for the developer panel. Each
  // returns the payload of its reply: `voices`, `plan`, `error` (a listing),
  // `q`, `voices`, `error` (a search), the listing plus `added` (an add).
  // A service failure or a refused value becomes the answer's `error`; any
  // other failure is thrown. Without the service's component (and without
  // `voices_api`) every listing, search and add throws
  // app::ModuleUnavailable; an add without an owner or voice id answers
  // "eklenecek ses belirsiz" before any client is made.
  virtual loop::Task<nlohmann::ordered_json> list_voices();
  virtual loop::Task<nlohmann::ordered_json> search_voices(nlohmann::json query);
  virtual loop::Task<nlohmann::ordered_json> add_voice(nlohmann::json owner_id, nlohmann::json voice_id,
                                                       nlohmann::json name);

  // The settings the engine runs on (the caller's record).
  config::Config& cfg;
  // The event bus the slots, routes and emotes report on.
  const std::shared_ptr<state::EventBus> bus;
  // The panel-facing state, read-only: every change goes through the
  // controller's operations, which push it to the state listeners.
  const state::State& state;

 protected:
  // The settings operations `handle` dispatches to. Each normalises and
  // checks its value (a refusal is a plain config::InvalidValue, a route
  // refusal its coded kind), returns at once when the value is unchanged,
  // writes settings and State, saves, applies the change to a running slot
  // (a live hook, a rebuilt route, or a restart under `_lock`) and pushes
  // the state.
  virtual loop::Task<void> set_speak(std::string mode);
  virtual loop::Task<void> set_listen(std::string behavior);
  virtual void set_target(const std::string& spec);
  virtual void set_source(const nlohmann::json& spec);
  virtual void set_my_language(const std::string& spec);
  virtual loop::Task<void> set_backend(std::string backend);
  virtual void set_dialog_model(const std::string& model);
  virtual loop::Task<void> set_wake_gate(std::string gate);
  virtual loop::Task<void> set_llm_model(std::string model);
  virtual loop::Task<void> set_tier(std::string tier);
  virtual loop::Task<void> set_keys(nlohmann::ordered_json keys);
  virtual void reset_listen();
  virtual loop::Task<void> set_voice(nlohmann::json voice_id, nlohmann::json name);
  virtual void set_emotes(bool on);
  virtual void set_emote_intensity(const nlohmann::json& value);
  virtual void refresh_emotes();
  virtual void test_emote(const nlohmann::json& spec);
  virtual void set_emote_map(const nlohmann::json& mapping);
  virtual loop::Task<void> set_headphones(nlohmann::json spec);
  virtual loop::Task<void> set_room_device(nlohmann::json spec);
  virtual void set_room_volume(const nlohmann::json& value);
  virtual loop::Task<void> set_monitor(nlohmann::json on);
  virtual loop::Task<void> set_monitor_volume(nlohmann::json value);
  virtual loop::Task<void> set_input_device(nlohmann::json spec);
  virtual loop::Task<void> set_output_device(nlohmann::json spec);
  virtual loop::Task<void> set_hear_audio(nlohmann::json on);
  virtual loop::Task<void> set_hear_volume(nlohmann::json value);
  virtual void set_ui_language(const nlohmann::json& value);
  virtual void set_ui_theme(const nlohmann::json& value);
  virtual void set_ui_favorites(const nlohmann::json& value);

 private:
  friend class zorvik::testing::ControllerPeer;

  // --- construction and snapshots ---------------------------------------------
  std::shared_ptr<state::AccountService> _build_account();
  state::TextMap _key_state() const;
  state::AudioState _audio_state() const;
  state::VoiceState _voice_state(const std::optional<Plan>& plan = std::nullopt) const;
  std::shared_ptr<EmoteRuntime> _build_emotes();
  state::EmoteState _emote_state() const;
  void _on_emotes_changed();
  std::unique_ptr<RoomRoute> _build_router();
  std::unique_ptr<Route> _build_mic_route();

  // --- routes -----------------------------------------------------------------
  // `code`: the refusal an "error" reports, carried in the event's own
  // field (the detail is the sentence for the user).
  void _on_router(const std::string& status, const std::string& detail, const std::string& code = {});
  void _on_mic_route(const std::string& status, const std::string& detail, const std::string& code = {});
  void _sync_mic_route();
  void _restart_mic_route();
  // Rebuilds the room route and starts it once its device choice passed
  // the route check; a refused choice reports the route's error instead.
  // On a running loop the check runs on a worker, as a task of its own.
  void _restart_router();
  // The same, awaited: the check on a worker, then the start (and, with
  // `tell`, the pages told) unless a later rebuild or the quit came first.
  loop::Task<void> _restart_router_checked(bool tell = false);
  // The route check of the present choice on a worker: the refusal, or
  // null (a failure that is no refusal comes out).
  loop::Task<std::exception_ptr> _check_route_off_loop();
  // The route at engine start: its check lists the devices (which waits for
  // the sound server) on a worker, then the route and the pass-through start
  // and their lines are printed.
  loop::Task<void> _start_router();

  // --- run and shutdown -------------------------------------------------------
  void _start_emotes();
  loop::Task<void> shutdown();

  // --- listeners ----------------------------------------------------------------
  void _broadcast();

  // --- commands -----------------------------------------------------------------
  loop::Task<void> _check_can_start(std::string slot, std::string mode);
  // The refusals of a start that need no answer from the account service.
  std::optional<CommandError> _known_refusal(const std::string& slot, const std::string& mode) const;
  bool _relayed(const std::string& slot, const std::string& mode) const;

  // --- account ------------------------------------------------------------------
  loop::Task<void> start_account();
  loop::Task<void> account_action(nlohmann::json msg);
  loop::Task<void> refresh_account();
  loop::Task<void> _resume_out_of_minutes();
  void _on_account_changed();
  void _update_remaining();
  bool _relay_slot(std::string_view slot) const;
  // Whether the slot's current task spends through the relay, as decided
  // when it started (`_relay_slot` when no task runs).
  bool _task_relayed(std::string_view slot) const;
  bool _relay_slots_running() const;
  loop::Task<void> _stop_relay_slots();
  void _spawn_account(loop::Task<void> job);
  void _schedule_balance_refresh(double delay = BALANCE_AFTER_CLOSE_S);
  loop::Task<void> _balance_loop();

  // --- slots ----------------------------------------------------------------------
  std::shared_ptr<modes::Mode> _build_speak();
  std::shared_ptr<modes::Mode> _build_listen(const std::string& behavior);
  std::shared_ptr<gemini::LiveClients> _relay_clients(const std::string& slot);
  void _start_slot(const std::string& slot, std::shared_ptr<modes::Mode> mode);
  loop::Task<void> _run_slot(std::string slot, std::shared_ptr<modes::Mode> mode);
  // Stops `slot`: asks its task to end and waits for it under the caller's
  // hold for at most `held_s`, asking again every round; after that the
  // slot is left stopping (see `_leave_stopping`). A second stop of a slot
  // whose stop already waits asks the task again and waits with it, but the
  // first stop alone resets the slot or leaves it stopping.
  loop::Task<void> _stop_slot(std::string slot, double held_s = -1.0);
  // Stops the slots at once, each as `_stop_slot` does: one stuck task
  // holds no other slot's stop back.
  loop::Task<void> _stop_slots(std::vector<std::string> slots, double held_s = -1.0);
  // The stop of `slot` lets the lock go with `task` still running: the slot
  // shows it is stopping, and a watcher waits for the task's end.
  void _leave_stopping(const std::string& slot, loop::AnyTask task, std::shared_ptr<modes::Mode> mode,
                       double asked_at);
  // The watcher: asks the task again for the stop's last round, waits for
  // its end without the lock, and then lets the slot and the routes catch up.
  loop::Task<void> _finish_stop(std::string slot, loop::AnyTask task, double asked_at);
  bool _slot_stopping(std::string_view slot) const;
  // Throws `busy` when `slot` is stopping (and asks its task once more).
  void _refuse_if_stopping(const std::string& slot);
  // Folds a usage report: the rise of its billed seconds over `baseline`
  // counts against the relay balance when `relayed`; with `figures` the
  // slot's usage figures become the report's.
  void _fold_usage(const std::string& slot, const state::Event& event, double& baseline, bool relayed,
                   bool figures);
  loop::Task<void> _restart_listen();
  loop::Task<void> _restart_slot(std::string slot);
  // Restarts each of `slots` that runs, whatever another one answers: each
  // stops and starts on its own, side by side. A slot still stopping starts
  // once its old task has ended; any other failure is rethrown after every
  // slot had its turn.
  loop::Task<void> _restart_slots(std::vector<std::string> slots);
  loop::Task<void> _restart_one(std::string slot, std::string mode_name);
  void _on_mode_event(const state::Event& event);

  state::SlotState& slot_state(std::string_view slot);
  state::AccountState& account_state();

  void print(std::string_view line) const;
  std::string _route_error_detail(const std::exception& err) const;
  void _save(const nlohmann::json& updates);
  // The default `persist`: queues the updates on `_settings_writer`.
  void _write_settings(const nlohmann::json& updates);
  // Tells the console and every page that settings were not saved (`text`
  // says which file and why); loop thread.
  void _tell_unsaved(const std::string& text);
  // The text of a stretch of failed writes: why, and which changes wait.
  std::string _unsaved_text(const std::string& why) const;
  // Writes what waits for `_settings_writer` and says which settings are
  // lost when that fails (the quit's last chance); loop thread.
  void _flush_settings();
  loop::Task<void> _apply_hear();
  loop::Task<void> _apply_monitor();
  // A new client of the voice service: `voices_api`, else the component's.
  std::unique_ptr<VoicesClient> _voices_client();
  // Whether `err` is of the component's own error kind; the component's
  // load error when it is missing.
  bool _is_elevenlabs_error(const std::exception& err) const;
  // Runs `body` on a fresh client inside its scope; nullopt on success, the
  // answer's error text for a handled failure; other failures are thrown.
  loop::Task<std::optional<std::string>> _with_voices(std::function<loop::Task<void>(VoicesClient&)> body);
  // The answer's text for a handled failure (the service's error kind or a
  // refused value); rethrows anything else.
  std::string _voices_error(const std::exception_ptr& failure) const;
  loop::Task<void> _restart_for_keys(std::set<std::string> changed);
  void _start_or_reset(const std::string& slot, const std::string& mode);
  loop::Task<void> _account_job(std::uint64_t id, loop::Task<void> job);

  // --- fields (in construction order) ---------------------------------------
  ControllerParts parts;
  // The console the controller and its modes print to.
  std::shared_ptr<modes::Console> console;
  std::shared_ptr<EmoteRuntime> emotes;
  std::shared_ptr<state::AccountService> account;
  state::State _state;
  double _billed_since_fetch = 0.0;
  double _balance_seen_at = 0.0;
  // Per slot: its runs in a row that the relay ended for lack of minutes.
  std::map<std::string, int> _out_of_minutes_runs;
  // Account tasks in flight, by a running number.
  std::map<std::uint64_t, loop::AnyTask> _account_tasks;
  loop::Timer _balance_timer;
  std::unique_ptr<RoomRoute> router;
  // How often the room route was built: a check that finds a later build
  // starts nothing.
  std::uint64_t _router_builds = 0;
  std::unique_ptr<Route> mic_route;
  // The microphone route's state the console last told ("live", "error" or
  // none yet); loop thread only.
  std::string _mic_announced;
  // The task of each slot: its current one, or the one still stopping.
  std::map<std::string, loop::AnyTask> _tasks;
  std::map<std::string, std::shared_ptr<modes::Mode>> _modes;
  // Per slot, the run number of its current task, the one whose reports are
  // folded into the state and the settings; none while the slot has no task
  // or its task is stopping. Each mode's events carry the number they were
  // built with.
  std::map<std::string, std::uint64_t> _slot_runs;
  // Per slot, whether its current task's minutes go through the relay, as
  // decided when the task started: a later backend switch does not change
  // what the task already spends.
  std::map<std::string, bool> _slot_relayed;
  // Per slot, the task its stop waits for under the caller's hold (before
  // the slot is left stopping or reset). A second stop of the slot
  // meanwhile joins that one.
  std::map<std::string, loop::AnyTask> _stop_asked;
  std::uint64_t _next_run = 0;
  // A slot whose stop let the lock go before its task ended. While it has an
  // entry here the slot is stopping: its state says so, a start is refused
  // as busy, nothing else is given its microphone or cable, and its task's
  // reports change nothing but the usage it still books.
  struct StoppingSlot {
    loop::AnyTask task;
    // Kept until the task has ended: the task runs on it.
    std::shared_ptr<modes::Mode> mode;
    loop::AnyTask watcher;
    std::uint64_t run = 0;
    // Whether its minutes went through the relay (the slot's mode says "off"
    // by now).
    bool relayed = false;
    double billed_baseline = 0.0;
    // The mode the slot is to run again once the task has ended (a restart
    // that found the slot stopping); "off": none.
    std::string restart_mode = "off";
  };
  std::map<std::string, StoppingSlot> _stopping;
  // The settings each slot's mode was built on (the listen slot's own copy).
  std::map<std::string, std::shared_ptr<config::Config>> _mode_cfgs;
  std::map<std::string, std::array<double, 4>> _usage;
  // Per slot, the billed seconds of the running task's latest report: what
  // its next report rose by. Set to zero when a slot task starts.
  std::map<std::string, double> _billed_baseline;
  std::vector<std::shared_ptr<StateListener>> _state_listeners;
  loop::Mutex _lock;
  loop::Event _quit;
  // Stores setting overrides; replaceable.
  std::function<void(const nlohmann::json&)> persist;
  // The default `persist`'s writer, made at its first save (into `local_path()`
  // unless set before) and flushed at shutdown. Its failures reach the
  // console through the loop, and only while `_alive` does.
  std::unique_ptr<config::LocalWriter> _settings_writer;
  // Why the writes of the settings fail (the file named), during a stretch
  // of failures.
  std::optional<std::string> _save_failure;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  // Stores one API key; replaceable.
  std::function<void(std::string_view, std::string_view)> save_key;
  // Makes voice-service clients in place of the component's (null: the
  // component's); nothing in the engine sets it.
  VoicesClientFactory voices_api;
  std::function<void()> _on_started;
  std::map<std::string, std::string> _start_refusals;
  // Set once shutdown begins: no slot may start after it (checked under the
  // slot lock by switches and restarts).
  bool _closing = false;
  // A slot task's stop failed on the sound server (see sound_server_failed).
  bool _sound_server_failed = false;
  std::optional<double> _quit_deadline;

  std::function<void()> _unsubscribe;
  std::shared_ptr<config::Config> _pending_listen_cfg;
  std::uint64_t _next_account_task = 0;
};

}  // namespace zorvik::control
