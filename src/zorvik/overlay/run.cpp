/*
 * Brings the panel up and runs it until its window closes. run_overlay obtains the parts in order
 * (engine token, window module, host, X connection) and reports the first one that fails;
 * run_panel then wires host events to the controller, creates the window, starts the hot keys,
 * listener and watchers, and blocks in the GUI loop. Callbacks and detached threads hold plain
 * references to the controller, so it must outlive them all, which is why run_overlay allocates it
 * and never frees it.
 */
#include "zorvik/overlay/run.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "zorvik/overlay/window_log.h"
#include "zorvik/app/identity.h"
#include "zorvik/app/instance.h"
#include "zorvik/app/paths.h"
#include "zorvik/state/control.h"
#include "zorvik/overlay/placement.h"
#include "zorvik/overlay/rules.h"
#include "zorvik/overlay/xcb_windows.h"
#include "zorvik/platform/log.h"
#include "zorvik/platform/thread.h"

namespace zorvik::overlay {
namespace {

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// The desktop as the controller sees it: other windows read over xcb, our
// own window's monitor, input shape and focus from GTK.
class PanelDesktop final : public WindowSystem {
 public:
  PanelDesktop(XcbWindows& xcb, GuiHost& host) : xcb_(xcb), host_(host) {}

  std::vector<ClientWindow> client_windows() override { return xcb_.client_windows(); }
  std::optional<WindowId> active_window() override { return xcb_.active_window(); }
  void activate(WindowId id) override { xcb_.activate(id); }
  std::optional<Point> pointer() override { return xcb_.pointer(); }
  std::optional<Rect> window_rect(WindowId id) override { return xcb_.window_rect(id); }
  unsigned dpi() override { return xcb_.dpi(); }
  // The window id is ignored: the host answers for the monitor of the panel itself, whichever
  // window the caller names.
  std::optional<Rect> work_area(WindowId) override { return host_.work_area(); }
  Size screen_size() override { return xcb_.screen_size(); }
  void set_click_through(bool on) override { host_.set_click_through(on); }
  void set_accept_focus(bool on) override { host_.set_accept_focus(on); }
  // Before the window is realised native_id is 0, and XcbWindows::set_opacity then does nothing,
  // so the opacity has to be set again once the window exists.
  void set_opacity(std::uint32_t cardinal) override { xcb_.set_opacity(host_.native_id(), cardinal); }
  // The xcb connection and the host each queue their own requests, so flushing one would leave the
  // other's changes waiting.
  void flush() override {
    xcb_.flush();
    host_.flush();
  }

 private:
  XcbWindows& xcb_;
  GuiHost& host_;
};

}  // namespace

int run_panel(Overlay& overlay, GuiHost& host, WindowSystem& desktop, const config::Config& cfg,
              const OverlayServices& services) {
  const auto& o = cfg.overlay;
  BridgeWorker bridge(overlay);
  // Hotkeys needs a created host, yet the key handler must be handed over before creation. The
  // handler captures this pointer by reference, reports keys as not handled while it is null, and
  // sees the object as soon as it is assigned below.
  Hotkeys* hotkeys_ptr = nullptr;

  WindowSpec spec;
  spec.title = std::string(app::NAME);
  spec.page_uri = file_uri(services.ui_dir / "index.html");
  spec.width = PANEL_WIDTH;
  spec.height = PANEL_HEIGHT;
  spec.background = BACKGROUND;
  if (app::is_frozen()) spec.storage_dir = (app::data_dir() / "webview").string();
  // The notice is filled in whether or not the page exists; page_missing is what marks the page as
  // absent.
  spec.notice_html = missing_page_html(services.ui_dir);
  spec.dpi = desktop.dpi();
  if (missing_page(services.ui_dir)) {
    spec.page_missing = true;
    window_log()->warn("{}", missing_page_text(services.ui_dir));
  }

  HostEvents events;
  events.before_show = [&overlay] { overlay.before_show(); };
  events.moved = [&overlay](int x, int y) { overlay.on_moved(x, y); };
  events.closing = [&overlay] { overlay.remove_tray(); };
  events.key = [&hotkeys_ptr](std::uint32_t state, std::uint32_t keycode, bool press) {
    return hotkeys_ptr && hotkeys_ptr->on_key(state, keycode, press);
  };
  events.bridge = [&bridge](std::string op, std::string args,
                            std::function<void(bool, const std::string&)> reply) {
    bridge.post(std::move(op), std::move(args), std::move(reply));
  };
  // Copied so that the navigation handler owns its folder and does not depend on the lifetime of
  // services.
  const auto ui_dir = services.ui_dir;
  events.navigation = [ui_dir](const std::string& uri) { return static_cast<int>(decide_navigation(uri, ui_dir)); };
  events.open_link = [&overlay](const std::string& url) {
    // open_url takes a pointer to a JSON value, as it would for an argument from the page, so the
    // link is wrapped in a local that lives through the call.
    const nlohmann::json value = url;
    overlay.open_url(&value);
  };
  events.tray_click = [&overlay](int button) { overlay.tray_click(button); };
  events.tray_item = [&overlay](int index) { overlay.tray_item(index); };
  events.log = [](HostLog level, const std::string& text) {
    switch (level) {
      case HostLog::debug: window_log()->debug("{}", text); break;
      case HostLog::info: window_log()->info("{}", text); break;
      case HostLog::warning: window_log()->warn("{}", text); break;
      case HostLog::error: window_log()->error("{}", text); break;
    }
  };

  std::string error;
  // create comes before everything that needs the window. On failure the exception leaves
  // run_panel before the hot keys, listener, engine watch or watcher threads have started.
  if (!host.create(spec, std::move(events), &error)) throw std::runtime_error("panel window: " + error);
  overlay.attach_window(&host);

  Hotkeys hotkeys({{o.hotkey, [&overlay] { overlay.toggle_interactive(); }},
                   {o.hotkey_hide, [&overlay] { overlay.toggle_hidden(); }}},
                  host);
  // Set before start, so the first key event delivered after the keys are active already finds its
  // handler.
  hotkeys_ptr = &hotkeys;
  overlay.attach_hotkeys(&hotkeys);
  hotkeys.start();

  app::ShowListener show([&overlay] { overlay.show_panel(); });
  show.start();

  // An unset getenv function and an unset variable both give an empty text, which engine_pid_from
  // refuses; the panel then runs without an engine watch.
  const std::string pid_text = services.getenv
                                   ? services.getenv(std::string(state::ENGINE_PID_ENV).c_str()).value_or("")
                                   : std::string();
  if (auto pid = engine_pid_from(pid_text)) app::watch_engine(*pid, [&overlay] { overlay.close(); });

  if (o.only_with_vrchat) {
    // This loop has no exit and the thread is detached, so it ends only with the process. It
    // sleeps first, which puts the first cycle one interval after the start. The hover thread
    // below works the same way.
    start_named_thread("zorvik-vrchat", [&overlay] {
      for (;;) {
        sleep_s(VRCHAT_POLL_S);
        overlay.vrchat_cycle();
      }
    }).detach();
  }
  if (o.hover_unlock) {
    start_named_thread("zorvik-hover", [&overlay] {
      for (;;) {
        sleep_s(HOVER_POLL_S);
        overlay.hover_pass();
      }
    }).detach();
  }

  try {
    host.run_loop();
  } catch (...) {
    // The hot keys and the listener are stopped on this path too, before the exception travels on
    // and destroys both locals.
    hotkeys.stop();
    show.stop();
    throw;
  }
  hotkeys.stop();
  show.stop();
  // The process ends here, under threads that may still run (engine watch,
  // watchers, timers): nothing is torn down beneath them.
  const int code = overlay.exit_code();
  // When set, exit_now is expected to end the process; returning the code serves callers whose
  // exit_now is empty or returns.
  if (services.exit_now) services.exit_now(code);
  return code;
}

int run_overlay(const config::Config& cfg, const std::function<void(const std::string&)>& report) {
  // Without the engine's token the page could never connect: say so rather
  // than sit silently.
  const char* token = std::getenv(std::string(state::CONTROL_TOKEN_ENV).c_str());
  if (auto refusal = missing_engine_refusal(token ? std::optional<std::string>(token) : std::nullopt)) {
    report(*refusal);
    return 1;
  }
  const auto module = app::app_dir() / "lib" / HOST_MODULE;
  // RTLD_NOW resolves every function at load time, so a missing library or symbol shows up here,
  // where it can be reported, and not in the middle of a later call. The handle is never closed
  // because the host's code stays in use until the process ends.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    report("The panel window component could not be loaded (" + std::string(why ? why : module.string()) +
           "); install WebKitGTK 4.1 (libwebkit2gtk-4.1-0)");
    return 1;
  }
  auto create = reinterpret_cast<CreateHostFn>(::dlsym(handle, HOST_ENTRY));
  if (!create) {
    report("The panel window component is damaged (" + module.string() + " has no entry point)");
    return 1;
  }
  // The module writes its reason into this caller-owned buffer; zero filling leaves an empty text
  // if it writes none.
  char error[512] = {0};
  GuiHost* host = create(error, sizeof error);
  if (!host) {
    report(std::string("The panel window cannot open: ") + error);
    return 1;
  }
  std::string why;
  std::unique_ptr<XcbWindows> xcb = XcbWindows::connect(&why);
  if (!xcb) {
    report("The panel window cannot open: " + why);
    return 1;
  }
  OverlayServices services = process_services();
  // The controller, the host and the desktop live until the process ends:
  // threads that still run when the window closes may use them, and
  // nothing is torn down under them.
  auto* desktop = new PanelDesktop(*xcb.release(), *host);
  auto* overlay = new Overlay(cfg, *desktop, services);
  return run_panel(*overlay, *host, *desktop, cfg, services);
}

}  // namespace zorvik::overlay
