#pragma once
// The panel process: loads the window module, builds the controller on it,
// runs the window until it closes, and ends the process with its code.
#include <functional>
#include <string>

#include "zorvik/config/config.h"
#include "zorvik/overlay/gui_host.h"
#include "zorvik/overlay/overlay.h"

namespace zorvik::overlay {

// Loads the module and runs the panel. Returns 1 (after `report` got the
// reason) when the window cannot be had; otherwise it never returns: the
// process ends with the panel's exit code.
int run_overlay(const config::Config& cfg, const std::function<void(const std::string&)>& report);

// Runs the panel on a host (`desktop` being the overlay's window system):
// window, events, hotkeys, show listener, engine watch, watcher threads, the
// GUI loop; then ends the process through `services.exit_now` with the exit
// code (returned only when that returns).
int run_panel(Overlay& overlay, GuiHost& host, WindowSystem& desktop, const config::Config& cfg,
              const OverlayServices& services);

}  // namespace zorvik::overlay
