#pragma once
// Supervision of the panel process: starting `murvane overlay` with the
// control token and the engine's pid (the variables and the quit code both
// processes read are in control/control.h), waiting for its connection (with one
// restart), watching its exit, and stopping it.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/app/identity.h"
#include "zorvik/state/control.h"
#include "zorvik/loop/loop.h"
#include "zorvik/platform/named_objects.h"
#include "zorvik/platform/process.h"

namespace zorvik::cli {

// Seconds the engine waits for the panel to connect.
inline constexpr double PANEL_START_S = 45.0;
// The problem text when the panel never connects.
inline const std::string PANEL_NOT_OPENING =
    "The " + std::string(app::NAME) +
    " window did not open. Restart the PC; if it keeps happening, reinstall Microsoft Edge WebView2.";

// The waits of the supervision (tests scale them down).
struct PanelTimes {
  double start_s = PANEL_START_S;
  double connect_poll_s = 0.25;
  double exit_poll_s = 0.5;
  double quit_wait_s = 5.0;
  double terminate_wait_s = 3.0;
};

// How a panel process is started: the program's own command (the panel
// command line is this, the optional "--config" pair, then "overlay") and
// its working folder.
struct PanelLaunch {
  std::vector<std::string> self_command;
  std::filesystem::path workdir;
  static PanelLaunch program();  // this program, in its own folder
};

// One panel process as the engine holds it.
struct Panel {
  std::unique_ptr<platform::ChildProcess> proc;
  std::unique_ptr<platform::ManualResetEvent> quit_event;
  std::string problem;
  std::optional<int> exit_code;
  // Keeps a stop on a worker thread and the shutdown's stop of the same
  // record apart.
  std::mutex stop_mu;
};

// Starts a panel process; nullptr (after a yellow console line) when it
// cannot be started.
std::shared_ptr<Panel> spawn_overlay(const std::optional<std::string>& config_path, const std::string& token,
                                     const PanelLaunch& launch = PanelLaunch::program());

// Ends the panel process (quit event, then SIGTERM after quit_wait_s, then
// SIGKILL after terminate_wait_s more) and closes the quit event. Blocks.
void stop_process(Panel& panel, const PanelTimes& times = {});

// True when `ready` was set before the wait ran out or the child ended.
loop::Task<bool> panel_connected(std::shared_ptr<Panel> panel, loop::Event* ready, PanelTimes times);

// The watcher task: connection supervision (when `ready` is given), then
// the exit watch. `installed` selects the installed build's rules. A panel
// that ends once `stopping` answers true ended with the engine's own stop
// (the same Ctrl+C or hangup reached both): its end is recorded, not judged.
loop::Task<void> watch_panel(std::shared_ptr<Panel> panel, std::function<void()> request_quit, loop::Event* ready,
                             std::function<std::shared_ptr<Panel>()> respawn, bool installed, PanelTimes times,
                             std::function<bool()> stopping = {});

}  // namespace zorvik::cli
