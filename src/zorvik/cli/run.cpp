#include "zorvik/cli/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "zorvik/app/identity.h"
#include "zorvik/app/logging.h"
#include "zorvik/app/paths.h"
#include "zorvik/cli/console.h"
#include "zorvik/cli/setup.h"
#include "zorvik/cli/tools.h"
#include "zorvik/config/errors.h"
#include "zorvik/config/quote.h"
#include "zorvik/control/controller.h"
#include "zorvik/overlay/rules.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"

namespace zorvik::cli {
namespace {

// How long the quit waits, once the engine's shutdown is done, for work
// that is still ending (a source's stop on a sound server that has stopped
// answering). Past it the program ends without its teardown, which would
// free what that work still uses.
constexpr double QUIT_BOUND_S = 20.0;
// Tests shorten the bound through this variable (seconds).
constexpr const char* QUIT_BOUND_ENV = "ZORVIK_QUIT_BOUND_S";
// The bound once the controller's own quit bound has passed with slot tasks
// still running: they wait on the sound server, and waiting longer for
// their workers only holds the quit.
constexpr double QUIT_LEFT_BOUND_S = 1.0;
// The routes' stops that the shutdown asked for end within this after the
// loop has closed: a stop waits up to 3 s for its route's thread, and a
// sound server that never answers must not hold the quit for each stream's
// lock and drain after that.
constexpr double QUIT_ROUTES_BOUND_S = 4.0;
// The quit's one line for a sound server that did not answer the slots'
// stops, in place of each slot's own error.
constexpr const char* SOUND_SERVER_LINE =
    "[yellow]  ses sunucusu kapanista cevap vermedi; program onu beklemeden kapaniyor[/yellow]";

double quit_bound_s() {
  if (const char* v = std::getenv(QUIT_BOUND_ENV); v && *v) {
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    if (end && *end == '\0' && s >= 0 && s <= QUIT_BOUND_S) return s;
  }
  return QUIT_BOUND_S;
}

// The end of a process whose quit left work running past the bound: what
// still runs is logged, the settings and the logs are written out, and the
// process ends with `code` at once, leaving that work where it is.
[[noreturn]] void end_with_work_left(const loop::Loop::CloseReport& left, EngineController& controller, int code,
                                    double bound_s, bool sound_server_failed) {
  auto log = get_logger("zorvik.cli");
  // The loop has logged the tasks it left, each with what it waits on.
  for (const auto& w : left.workers) log->error("the quit left {} running after {} s", w, bound_s);
  if (sound_server_failed) {
    console().print(SOUND_SERVER_LINE);
  } else {
    console().print("[yellow]  kapanista " + std::to_string(left.workers.size()) +
                    " is bitmedi (ses sunucusu cevap vermiyor olabilir); program beklemeden kapaniyor[/yellow]");
  }
  try {
    controller.flush_settings();
  } catch (...) {
    log_current_exception(*log, LogLevel::ERROR, "the settings could not be written at the quit");
  }
  log->warn("ending the process with code {} without its teardown", code);
  app::flush_console_capture();
  get_logger("")->flush();
  std::_Exit(code);
}

// A stop signal during a start reaches the start's thread through this
// pipe (StartSignals); the handlers that were in place before the start's
// are kept here for the engine's to hand back at its end.
int g_start_pipe[2] = {-1, -1};
struct StartHandover {
  bool armed = false;  // the start's handlers are in place
  struct sigaction old_int {};
  struct sigaction old_term {};
  struct sigaction old_hup {};
} g_start;

void on_start_signal(int) {
  int saved = errno;
  char c = 1;
  (void)!::write(g_start_pipe[1], &c, 1);
  errno = saved;
}

// The engine's handler replaced `old` for `sig`: when that was the start's,
// the start's own predecessor is what the engine hands back at its end, so
// that the start's never comes back after the engine (a late signal would
// end a failed run with 0).
void take_over_from_start(int sig, struct sigaction& old) {
  if (!g_start.armed || old.sa_handler != on_start_signal) return;
  old = sig == SIGINT ? g_start.old_int : sig == SIGTERM ? g_start.old_term : g_start.old_hup;
}

// Ctrl+C, SIGTERM and SIGHUP (the terminal window closed) reach the engine
// through this pipe: the handler only writes a byte; a named thread turns it
// into a cancellation on the loop, so each of them saves the settings and
// runs the teardown.
int g_signal_pipe[2] = {-1, -1};
// Set by the handler itself: the terminal's signal reaches the panel at the
// same moment, and the panel's end may be seen before the signal thread has
// turned the byte into a cancellation.
std::atomic<bool> g_stop_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int) {
  int saved = errno;
  g_stop_signalled.store(true);
  char c = 1;
  (void)!::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

// Whether a stop signal has reached the engine: handled already, or still
// pending for a thread that has not run its handler yet.
bool stop_signal_arrived() {
  if (g_stop_signalled.load()) return true;
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0 &&
      (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
       sigismember(&pending, SIGHUP) == 1)) {
    return true;
  }
  // Looked at again: a handler that ran between the two looks took the
  // signal off the pending set.
  return g_stop_signalled.load();
}

class StopSignals {
 public:
  explicit StopSignals(std::function<void()> on_stop) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    g_stop_signalled.store(false);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    // Started under nohup, the engine was asked to outlive its terminal: a
    // hangup it inherited as ignored stays ignored.
    ::sigaction(SIGHUP, nullptr, &old_hup_);
    if (old_hup_.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
    take_over_from_start(SIGINT, old_int_);
    take_over_from_start(SIGTERM, old_term_);
    take_over_from_start(SIGHUP, old_hup_);
    g_start.armed = false;
    // With the terminal gone, a console line into a pipe that nobody reads
    // any more (a `| tee` closed with the window) must fail as a write to a
    // closed terminal does, not end the engine before its save and its
    // teardown. Kept to the process's end: the lines after the engine's end
    // and the log's exit line come later. Started programs get the default
    // back (platform/process).
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    installed_ = true;
    thread_ = start_named_thread("zorvik-signals", [on_stop = std::move(on_stop)] {
      char c;
      for (;;) {
        ssize_t n = ::read(g_signal_pipe[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 0) return;
        on_stop();
      }
    });
  }
  ~StopSignals() {
    if (!installed_) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGHUP, &old_hup_, nullptr);
    char c = 0;
    (void)!::write(g_signal_pipe[1], &c, 1);
    if (thread_.joinable()) thread_.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }

 private:
  bool installed_ = false;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  struct sigaction old_hup_ {};
  std::thread thread_;
};

// "<kind>: <message>" of the error being handled (call inside catch).
std::string current_error_line() {
  try {
    throw;
  } catch (const std::exception& e) {
    return control::kind_name(e) + ": " + e.what();
  } catch (...) {
    return "unknown error";
  }
}

struct EngineState {
  config::Config& cfg;
  RunPlan plan;
  std::string listen;
  std::optional<std::string> config_path;
  // Why the sound server did not answer the audio set-up; empty when it
  // answered (or was not asked).
  std::string sound_server;
  EngineController& controller;
  EngineHooks& hooks;
  std::shared_ptr<Panel> panel;
  // Set once the engine's clean-up has begun (the first stop signal, or the
  // controller's return): from then on a stop signal is only logged, so a
  // second Ctrl+C cannot cut the clean-up short and leave the panel running.
  bool cleaning_up = false;
  // The panel's watcher while it runs. A stop signal ends it at once: the
  // terminal's Ctrl+C or hangup reaches the panel too, and its end is then
  // no failure of the panel's (nor a panel closed while the engine goes on).
  loop::Task<void>* watcher = nullptr;
};

// Reads the account's minutes, then says the slots-off line with what
// blocks a translation then (a reading that fails leaves them unknown).
// Nothing is said once the engine's clean-up has begun (`cleaning_up`).
template <class Say>
loop::Task<void> say_when_known(control::Controller* controller, Say say, bool hint_shown, const bool* cleaning_up) {
  try {
    co_await controller->read_account();
  } catch (const loop::Cancelled&) {
    throw;
  } catch (...) {
    log_current_exception(*get_logger("zorvik.cli"), LogLevel::DEBUG, "the account's minutes could not be read");
  }
  if (!*cleaning_up) say(controller->start_blocker("speak", "translate"), hint_shown);
}

loop::Task<void> engine_main(EngineState& st) {
  auto log = get_logger("zorvik.cli");
  const auto& ov = st.cfg.overlay;
  Hotkeys hotkeys = {{"toggle", ov.hotkey}, {"hide", ov.hotkey_hide}};
  std::unique_ptr<EngineServer> server = st.hooks.make_server(st.controller, ov.host, ov.port, hotkeys);
  std::string start_error;
  bool started = true;
  bool bad_address = false;
  try {
    co_await server->start();
  } catch (const config::InvalidValue& e) {
    started = false;
    bad_address = true;
    start_error = e.what();
  } catch (const std::system_error& e) {
    started = false;
    // The listener's error names the address it tried, which the line
    // below names already: the system's own words are what is left.
    start_error = e.code().message();
    log->warn("control server: {}", e.what());
  }
  if (!started) {
    if (st.hooks.installed) {
      log->error("control server did not start: {}", start_error);
      if (bad_address) throw std::runtime_error(start_error);
      throw std::runtime_error("Port " + std::to_string(ov.port) +
                               " is in use by another program, so the panel cannot connect.");
    }
    console().print("[yellow]Kontrol sunucusu acilamadi (" + ov.host + ":" + std::to_string(ov.port) + "): " +
                    modes::Console::escape(start_error) + ". Panel ve tarayici kontrolu calismayacak.[/yellow]");
    server.reset();
  }

  std::optional<loop::Task<void>> watcher;
  const bool page_missing = server && overlay::missing_page(app::ui_dir());
  if (server) {
    console().print("[dim]  kontrol paneli: " + server->url() + "[/dim]");
    if (page_missing) {
      console().print("[yellow]  " + modes::Console::escape(overlay::missing_page_text(app::ui_dir())) + "[/yellow]");
    }
    if (st.plan.want_overlay) {
      const std::string token = server->token();
      st.panel = spawn_overlay(st.config_path, token, st.hooks.launch);
      if (!st.panel) {
        if (st.hooks.installed) throw std::runtime_error("The panel window could not be started.");
      } else {
        auto config_path = st.config_path;
        auto launch = st.hooks.launch;
        std::function<std::shared_ptr<Panel>()> respawn = [config_path, token, launch] {
          return spawn_overlay(config_path, token, launch);
        };
        EngineController* controller = &st.controller;
        std::function<void()> quit = [controller] { controller->request_quit(); };
        loop::Event* ready = st.hooks.installed ? &server->panel_seen() : nullptr;
        watcher = loop::spawn("", watch_panel(st.panel, quit, ready, respawn, st.hooks.installed, st.hooks.times,
                                              stop_signal_arrived));
        st.watcher = &*watcher;
      }
    }
  }

  // Without a panel page nothing can switch a slot on later: an engine
  // whose slots are both off once it has started them (asked so, or a start
  // refused) would run doing nothing, and say nothing of it.
  std::optional<loop::Task<void>> advice;
  if (!server || page_missing) {
    // The line names the command that starts a translation only where that
    // command would start: after a refused translation it is the command
    // just refused; without the user's own key, a sound server, a sign-in
    // or the minutes it would be refused as well. What stands in the way is
    // said instead, once: the sign-in's hint unless a refusal for it has
    // printed it above already, the key's trouble as the check names it.
    // The sound server was named at the start.
    const config::Config& cfg = st.cfg;
    auto say_slots_off = [&cfg](const std::optional<std::string>& translate_blocked, bool hint_shown) {
      if (!translate_blocked) {
        console().print(
            "[yellow]  Konusma ve dinleme kapali; panel olmadan acilamaz. Ceviri icin: murvane run "
            "--speak translate[/yellow]");
        return;
      }
      console().print("[yellow]  Konusma ve dinleme kapali; panel olmadan acilamaz.[/yellow]");
      if (*translate_blocked == "sign_in_required" && !hint_shown) {
        console().print("[dim]    " + modes::Console::escape(config::sign_in_hint()) + "[/dim]");
      } else if (*translate_blocked == "missing_key") {
        console().print("[dim]    ceviri icin GEMINI_API_KEY: " +
                        modes::Console::escape(key_trouble(cfg, "GEMINI_API_KEY", cfg.gemini_api_key)) + "[/dim]");
      }
    };
    const bool asked_translate = st.plan.speak == "translate";
    const bool no_server = !st.sound_server.empty();
    if (control::Controller* controller = st.controller.controller()) {
      const bool* cleaning_up = &st.cleaning_up;
      controller->on_started([controller, say_slots_off, asked_translate, no_server, &advice, cleaning_up] {
        // A listen start that failed keeps its mode on the stopped record:
        // a slot runs when it has a mode and its start was not refused.
        const auto& refused = controller->start_refusals();
        const auto runs = [&refused](const std::string& slot, const state::SlotState& rec) {
          return rec.mode != "off" && refused.count(slot) == 0;
        };
        if (runs("speak", controller->state.speak) || runs("listen", controller->state.listen)) return;
        std::optional<std::string> blocked = controller->start_blocker("speak", "translate");
        if (!blocked && asked_translate && refused.count("speak") > 0) blocked = refused.at("speak");
        if ((!blocked || *blocked == "balance_unknown") && no_server) blocked = "sound_server";
        bool hint_shown = false;
        for (const auto& [slot, code] : refused) hint_shown = hint_shown || code == "sign_in_required";
        if (blocked != "balance_unknown") {
          say_slots_off(blocked, hint_shown);
          return;
        }
        // The minutes come with the account's first answer: the line waits
        // for a reading of them, and leaves the command out while they are
        // still not known.
        advice = loop::spawn("zorvik-slots-advice", say_when_known(controller, say_slots_off, hint_shown, cleaning_up));
      });
    } else if (st.plan.speak == "off" && st.listen == "off") {
      say_slots_off(no_server ? std::optional<std::string>("sound_server") : std::nullopt, false);
    }
  }

  std::exception_ptr failure;
  bool cancelled = false;
  try {
    co_await st.controller.run(st.plan.speak, st.listen);
  } catch (const loop::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  st.cleaning_up = true;
  st.watcher = nullptr;
  if (watcher) watcher->cancel();
  if (advice) advice->cancel();
  if (server) co_await server->stop();
  if (st.panel) stop_process(*st.panel, st.hooks.times);
  if (cancelled) throw loop::Cancelled();
  if (failure) std::rethrow_exception(failure);
}

loop::Task<void> await_engine(loop::Task<void>& task) { co_await task; }

std::function<void(EngineHooks&)>& program_hooks_adjustment() {
  static std::function<void(EngineHooks&)> adjust;
  return adjust;
}

}  // namespace

struct StartSignals::Saved {
  bool installed = false;
  std::thread thread;
};

StartSignals::StartSignals() : saved_(std::make_unique<Saved>()) {
  // One start at a time: a second one inside the first leaves it in charge.
  if (g_start.armed || g_start_pipe[0] >= 0) return;
  if (::pipe2(g_start_pipe, O_CLOEXEC) != 0) return;
  saved_->installed = true;
  saved_->thread = start_named_thread("zorvik-start-signals", [] {
    char c;
    for (;;) {
      ssize_t n = ::read(g_start_pipe[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == 0) return;
      // Nothing of the start needs a teardown yet: the waits on the sound
      // server are left where they are, and the exit is logged as any other.
      auto log = get_logger("zorvik.app");
      log->info("stop signal during the start: ending it at once");
      log->info("exit 0");
      app::flush_console_capture();
      get_logger("")->flush();
      log->flush();
      ::_exit(0);
    }
  });
  struct sigaction sa {};
  sa.sa_handler = on_start_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &g_start.old_int);
  ::sigaction(SIGTERM, &sa, &g_start.old_term);
  // A hangup inherited as ignored (nohup) stays ignored, as in the engine.
  ::sigaction(SIGHUP, nullptr, &g_start.old_hup);
  if (g_start.old_hup.sa_handler != SIG_IGN) ::sigaction(SIGHUP, &sa, nullptr);
  g_start.armed = true;
}

StartSignals::~StartSignals() {
  if (!saved_->installed) return;
  if (g_start.armed) {
    ::sigaction(SIGINT, &g_start.old_int, nullptr);
    ::sigaction(SIGTERM, &g_start.old_term, nullptr);
    ::sigaction(SIGHUP, &g_start.old_hup, nullptr);
    g_start.armed = false;
  }
  char c = 0;
  (void)!::write(g_start_pipe[1], &c, 1);
  if (saved_->thread.joinable()) saved_->thread.join();
  ::close(g_start_pipe[0]);
  ::close(g_start_pipe[1]);
  g_start_pipe[0] = g_start_pipe[1] = -1;
}

void adjust_program_hooks(std::function<void(EngineHooks&)> adjust) { program_hooks_adjustment() = std::move(adjust); }

EngineHooks EngineHooks::program() {
  EngineHooks h;
  h.make_controller = [](config::Config& cfg) { return make_program_controller(cfg); };
  h.make_server = [](EngineController& controller, const std::string& host, int port, Hotkeys hotkeys) {
    return make_control_server(controller, host, port, std::move(hotkeys));
  };
  h.setup = [](config::Config& cfg) { return cmd_setup(cfg); };
  h.installed = app::is_frozen();
  h.launch = PanelLaunch::program();
  if (const auto& adjust = program_hooks_adjustment()) adjust(h);
  return h;
}

RunPlan plan_run(const config::Config& cfg, const RunOptions& o, bool installed) {
  RunPlan p;
  p.speak = o.speak ? *o.speak : (cfg.consumer() ? "off" : "translate");
  p.speaking = p.speak == "translate";
  const std::string& backend = cfg.translator.backend;
  p.needs_vad = (p.speaking && backend == "claude_pipeline") ||
                (p.speaking && backend == "gemini_live" && cfg.translator.speech_gate) || p.speak == "voice" ||
                (o.listen != "off" && o.listen != "understand");
  p.want_overlay = installed ? true : (o.overlay ? *o.overlay : cfg.overlay.enabled);
  return p;
}

int cmd_run(config::Config& cfg, const RunOptions& options, EngineHooks hooks) {
  RunPlan plan = plan_run(cfg, options, hooks.installed);
  console().print("[bold]" + std::string(app::NAME) + "[/bold] " + std::string(app::VERSION) +
                  (cfg.consumer() ? "" : "  [dim](developer edition)[/dim]"));
  if (cfg.use_relay()) console().print("[dim]  relay: " + cfg.relay.api_base + "[/dim]");
  const std::string& backend = cfg.translator.backend;
  if (plan.speak == "translate" && backend != "gemini_live" && backend != "claude_pipeline") {
    console().print("[red]Bilinmeyen translator.backend: " + config::quoted(backend) +
                    " (gemini_live veya claude_pipeline olmali)[/red]");
    return 1;
  }
  std::error_code ec;
  if (plan.needs_vad && !std::filesystem::exists(cfg.vad_model_path(), ec)) {
    console().print("[yellow]VAD modeli yok, indiriliyor...[/yellow]");
    if (hooks.setup(cfg) != 0) return 1;
  }

  std::unique_ptr<EngineController> controller = hooks.make_controller(cfg);
  EngineState st{cfg, plan, options.listen, options.config_path, options.sound_server, *controller, hooks, nullptr};

  auto log = get_logger("zorvik.cli");
  bool failed = false;
  {
    loop::Loop loop;
    loop::Task<void> main_task = loop.spawn("zorvik-engine", engine_main(st));
    loop::LoopHandle handle = loop.handle();
    // The signal thread may only touch the task on the loop thread.
    loop::Task<void>* task = &main_task;
    EngineState* state = &st;
    StopSignals signals([handle, task, state, log] {
      handle.post([task, state, log] {
        if (state->cleaning_up) {
          log->info("stop signal ignored: the engine is already shutting down");
          return;
        }
        state->cleaning_up = true;
        if (state->watcher) state->watcher->cancel();
        task->cancel();
      });
    });
    try {
      loop.run(await_engine(main_task));
    } catch (const loop::Cancelled&) {
      // Ctrl+C, SIGTERM or SIGHUP: the clean-up has run; no message.
    } catch (...) {
      failed = true;
      console().print("\n[red]" + modes::Console::escape(current_error_line()) + "[/red]\n");
      log_current_exception(*log, LogLevel::ERROR, "engine stopped on an error");
    }
    control::Controller* ctl = controller->controller();
    double bound_s = quit_bound_s();
    if (ctl && !ctl->still_running().empty()) bound_s = std::min(bound_s, QUIT_LEFT_BOUND_S);
    loop::Loop::CloseReport left = loop.close(bound_s);
    if (left.complete()) {
      // Within what is left of the quit's one bound, and a second at least:
      // slots that took their time on a hung server leave the routes less.
      double routes_s = QUIT_ROUTES_BOUND_S;
      if (const auto deadline = ctl ? ctl->quit_deadline() : std::nullopt) {
        routes_s = std::clamp(*deadline - loop::monotonic(), QUIT_LEFT_BOUND_S, QUIT_ROUTES_BOUND_S);
      }
      left.workers = controller->audio_left(routes_s);
      if (!left.complete()) bound_s = routes_s;
    }
    const bool sound_server_failed = ctl && ctl->sound_server_failed();
    if (!left.complete()) {
      int code = failed ? 1 : 0;
      if (!failed && st.panel && !st.panel->problem.empty()) {
        console().print("[red]" + st.panel->problem + "[/red]");
        code = 1;
      }
      end_with_work_left(left, *controller, code, bound_s, sound_server_failed);
    }
    if (sound_server_failed) console().print(SOUND_SERVER_LINE);
  }
  if (failed) return 1;
  if (st.panel && !st.panel->problem.empty()) {
    console().print("[red]" + st.panel->problem + "[/red]");
    return 1;
  }
  return 0;
}

}  // namespace zorvik::cli
