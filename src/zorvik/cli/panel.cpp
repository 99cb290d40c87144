/*
 * Runs the panel as a child process: launches it, waits for it to connect, follows it to its exit
 * and ends it. spawn_overlay returns a shared Panel record; watch_panel, a coroutine on the
 * engine's loop, waits through panel_connected, then polls for the exit code. stop_process may
 * work on the same record from another thread, so once it is shared its process and quit event are
 * touched under stop_mu.
 */
#include "zorvik/cli/panel.h"

#include <unistd.h>

#include <cmath>
#include <system_error>

#include "zorvik/app/instance.h"
#include "zorvik/app/paths.h"
#include "zorvik/cli/console.h"
#include "zorvik/config/env.h"

namespace zorvik::cli {

PanelLaunch PanelLaunch::program() { return {app::self_command(), app::app_dir()}; }

std::shared_ptr<Panel> spawn_overlay(const std::optional<std::string>& config_path, const std::string& token,
                                     const PanelLaunch& launch) {
  std::vector<std::string> argv = launch.self_command;
  if (config_path) {
    // The panel starts in the program's folder: a relative path is made
    // absolute here so that it names the engine's own file there too.
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(*config_path, ec);
    argv.push_back("--config");
    // An empty path, or one that could not be made absolute, is passed on as given.
    argv.push_back(ec || config_path->empty() ? *config_path : full.string());
  }
  argv.push_back("overlay");
  const long pid = static_cast<long>(::getpid());
  platform::SpawnOptions opts;
  opts.environment = config::environment();
  opts.env = {{std::string(state::CONTROL_TOKEN_ENV), token},
              {std::string(state::ENGINE_PID_ENV), std::to_string(pid)}};
  opts.workdir = launch.workdir;
  // Made before the spawn, so the event exists when the child starts, and from the same pid the
  // child gets in its environment.
  auto quit = app::create_quit_event(pid);
  std::string error;
  auto child = platform::spawn_process(argv, opts, &error);
  if (!child) {
    if (quit) quit->remove();
    console().print("[yellow]Panel baslatilamadi: " + error + "[/yellow]");
    return nullptr;
  }
  auto panel = std::make_shared<Panel>();
  panel->proc = std::make_unique<platform::ChildProcess>(*child);
  panel->quit_event = std::move(quit);
  return panel;
}

void stop_process(Panel& panel, const PanelTimes& times) {
  // Held through all the waits, by default up to 5 + 3 + 3 = 11 s; poll_child blocks meanwhile.
  std::lock_guard lock(panel.stop_mu);
  if (panel.proc && !panel.proc->poll()) {
    if (panel.quit_event) panel.quit_event->set();
    if (!panel.proc->wait_for(times.quit_wait_s)) {
      panel.proc->terminate();
      if (!panel.proc->wait_for(times.terminate_wait_s)) {
        panel.proc->kill();
        // A killed child ends at once; reap it so that no zombie remains.
        panel.proc->wait_for(times.terminate_wait_s);
      }
    }
  }
  if (panel.quit_event) {
    panel.quit_event->remove();
    panel.quit_event.reset();
  }
}

namespace {

std::optional<int> poll_child(Panel& panel) {
  std::lock_guard lock(panel.stop_mu);
  // A record without a process counts as ended, so the polling loops stop.
  return panel.proc ? panel.proc->poll() : std::optional<int>(-1);
}

}  // namespace

loop::Task<bool> panel_connected(std::shared_ptr<Panel> panel, loop::Event* ready, PanelTimes times) {
  const double deadline = loop::monotonic() + times.start_s;
  while (loop::monotonic() < deadline && !poll_child(*panel)) {
    if (ready->is_set()) co_return true;
    co_await loop::sleep(times.connect_poll_s);
  }
  // The event may have been set during the last sleep or just before the child ended.
  co_return ready->is_set();
}

loop::Task<void> watch_panel(std::shared_ptr<Panel> panel, std::function<void()> request_quit, loop::Event* ready,
                             std::function<std::shared_ptr<Panel>()> respawn, bool installed, PanelTimes times,
                             std::function<bool()> stopping) {
  if (ready) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      bool connected = co_await panel_connected(panel, ready, times);
      // A child that ended by itself is not restarted here; the exit watch below judges its code.
      if (connected || poll_child(*panel)) break;
      console().print("[yellow]The panel did not connect within " +
                      std::to_string(static_cast<long>(std::lround(times.start_s))) + " s (attempt " +
                      std::to_string(attempt) + ").[/yellow]");
      std::function<void()> stop = [panel, times] { stop_process(*panel, times); };
      // Awaited before the respawn: both panels' quit events are made from the same pid, so the
      // old one is removed first.
      co_await loop::to_thread("zorvik-panel-stop", stop);
      std::shared_ptr<Panel> fresh;
      if (attempt == 1 && respawn) fresh = respawn();
      if (!fresh) {
        panel->problem = PANEL_NOT_OPENING;
        request_quit();
        co_return;
      }
      // The new process moves into the old record because the engine stops that one at shutdown.
      std::lock_guard lock(panel->stop_mu);
      panel->proc = std::move(fresh->proc);
      panel->quit_event = std::move(fresh->quit_event);
    }
  }
  std::optional<int> code;
  for (;;) {
    code = poll_child(*panel);
    if (code) break;
    co_await loop::sleep(times.exit_poll_s);
  }
  panel->exit_code = *code;
  if (stopping && stopping()) co_return;
  // Exit code 0 ends only an installed engine; otherwise it reaches the last branch and the engine
  // runs on.
  if (*code == state::PANEL_QUIT_CODE || (installed && *code == 0)) {
    request_quit();
  } else if (installed) {
    // Set before the quit is requested: cmd_run returns 1 when it finds a problem text.
    panel->problem = "The panel window stopped unexpectedly (exit code " + std::to_string(*code) + ").";
    request_quit();
  } else {
    console().print("[yellow]  panel closed (exit code " + std::to_string(*code) +
                    "); the engine keeps running. Ctrl+C quits.[/yellow]");
  }
}

}  // namespace zorvik::cli
