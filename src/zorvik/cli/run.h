#pragma once
// The engine: settles the two slots' modes, checks the backend and the
// speech model, builds the controller, and runs one event loop with the
// engine coroutine (control server, panel process and watcher, controller)
// until a quit; Ctrl+C and SIGTERM cancel it with every clean-up run.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvik/cli/panel.h"
#include "zorvik/config/config.h"
#include "zorvik/loop/loop.h"

namespace zorvik::control {
class Controller;
}
namespace zorvik::state {
class AccountService;
}

namespace zorvik::cli {

// What the engine needs of its controller.
class EngineController {
 public:
  virtual ~EngineController() = default;
  // Runs until a quit was requested and the controller has shut down.
  virtual loop::Task<void> run(std::string speak, std::string listen) = 0;
  virtual void request_quit() = 0;
  // Writes the settings still waiting for their write (the controller's
  // shutdown does it too); for a quit that ends the process itself.
  virtual void flush_settings() {}
  // The controller the control server serves; none for stand-ins that have
  // no panel to serve.
  virtual control::Controller* controller() { return nullptr; }
  // Waits at most `bound_s` seconds for the audio work that the shutdown
  // handed to threads of the controller's own (the routes' stops, which may
  // wait for the sound server) and names what still runs after it.
  virtual std::vector<std::string> audio_left(double bound_s) {
    (void)bound_s;
    return {};
  }
};

// What the engine needs of its control server.
class EngineServer {
 public:
  virtual ~EngineServer() = default;
  // Throws std::system_error when the address cannot be bound, and
  // config::InvalidValue for an address that is not a loopback name.
  virtual loop::Task<void> start() = 0;
  virtual loop::Task<void> stop() = 0;
  virtual std::string url() const = 0;
  virtual std::string token() const = 0;
  // Set once a panel page has connected; never cleared.
  virtual loop::Event& panel_seen() = 0;
};

struct RunOptions {
  std::optional<std::string> speak;
  std::string listen = "off";
  std::optional<bool> overlay;
  std::optional<std::string> config_path;
  // Why the sound server did not answer the audio set-up before the start
  // (audio::unreachable_sound_server); empty when it answered.
  std::string sound_server;
};

// The panel's hotkeys by name, in the order the page shows them.
using Hotkeys = std::vector<std::pair<std::string, std::string>>;

// The pieces the engine is built from; the defaults are the program's own.
struct EngineHooks {
  std::function<std::unique_ptr<EngineController>(config::Config&)> make_controller;
  std::function<std::unique_ptr<EngineServer>(EngineController&, const std::string& host, int port,
                                              Hotkeys hotkeys)>
      make_server;
  // Fetches the speech model; 0 on success.
  std::function<int(config::Config&)> setup;
  bool installed = false;
  PanelLaunch launch;
  PanelTimes times;
  static EngineHooks program();
};

// Changes what EngineHooks::program() gives from then on: for a program that
// runs the real entry with one part in another's place (the end-to-end test
// engine). Set before the entry runs; not thread-safe.
void adjust_program_hooks(std::function<void(EngineHooks&)> adjust);

// The derived values of a run.
struct RunPlan {
  std::string speak;
  bool speaking = false;
  bool needs_vad = false;
  bool want_overlay = false;
};
RunPlan plan_run(const config::Config& cfg, const RunOptions& options, bool installed);

// Returns the exit code, 0 or 1.
int cmd_run(config::Config& cfg, const RunOptions& options, EngineHooks hooks = EngineHooks::program());

// From its making until the engine's own handlers take over, a stop signal
// (Ctrl+C, SIGTERM, the terminal closed) ends a start at once with 0 and
// the log's exit record: nothing that needs saving has begun, and the start
// may be waiting on a sound server that does not answer (the prerequisite
// check, the panel library's check, the audio set-up). Made before anything
// of a start that can wait on the server. The engine's handlers hand back,
// at their end, the ones that were in place before these, never these; the
// handlers before it come back at its end too. One start at a time.
class StartSignals {
 public:
  StartSignals();
  ~StartSignals();
  StartSignals(const StartSignals&) = delete;
  StartSignals& operator=(const StartSignals&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// The program's controller and control server.
// `account` stands in for the account service the controller would build.
std::unique_ptr<EngineController> make_program_controller(
    config::Config& cfg, std::shared_ptr<state::AccountService> account = nullptr);
// Serves `controller.controller()`; throws std::logic_error when it has none.
std::unique_ptr<EngineServer> make_control_server(EngineController& controller, const std::string& host, int port,
                                                  Hotkeys hotkeys);

}  // namespace zorvik::cli
