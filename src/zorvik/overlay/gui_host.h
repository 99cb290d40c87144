#pragma once
// The seam between the panel's rules and its GTK/WebKitGTK window. The
// window half is a shared module in the program's lib/ folder, opened at
// run time, so the program itself starts without GTK; only virtual calls
// and standard types cross the seam.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "zorvik/overlay/hotkey.h"
#include "zorvik/overlay/window_system.h"

namespace zorvik::overlay {

// The module's file in the program's lib/ folder and its entry point.
inline constexpr const char* HOST_MODULE = "libzorvik_panel_gtk.so";
inline constexpr const char* HOST_ENTRY = "zorvik_panel_host_create";

struct WindowSpec {
  std::string title;
  std::string page_uri;
  int width = 0;   // logical units
  int height = 0;
  std::string background;   // "#RRGGBB"
  std::string storage_dir;  // empty: the web view's default
  // The built-in notice shown (under `page_uri`) when the page is missing
  // or fails to load twice; `page_missing` shows it at once.
  std::string notice_html;
  bool page_missing = false;
  // Xft.dpi of the display (0: not set): the page is zoomed by dpi / 96.
  unsigned dpi = 0;
};

// Log levels the module reports with.
enum class HostLog { debug, info, warning, error };

// What the window reports. Every callback comes on the GUI thread unless
// it says otherwise.
struct HostEvents {
  std::function<void()> before_show;
  std::function<void(int x, int y)> moved;  // screen pixels; user moves only
  std::function<void()> closing;
  // Every key event of the display; true when it was a hotkey.
  std::function<bool(std::uint32_t state, std::uint32_t keycode, bool press)> key;
  // A bridge call of our page; `reply` may be called from any thread.
  std::function<void(std::string op, std::string args_json,
                     std::function<void(bool ok, const std::string& json_or_error)> reply)>
      bridge;
  // 0 load, 1 to the browser, 2 ignore (see rules.h).
  std::function<int(const std::string& uri)> navigation;
  // A link or new window the page asked to open in the browser.
  std::function<void(const std::string& url)> open_link;
  std::function<void(int button)> tray_click;
  std::function<void(int index)> tray_item;
  // Any thread.
  std::function<void(HostLog level, const std::string& text)> log;
};

// The window and what only GTK knows of it; the other windows of the
// desktop are read without GTK (xcb_windows.h).
class GuiHost : public HostWindow, public KeyGrabber {
 public:
  // Creates the window (not yet shown). GUI thread; false with `error`.
  virtual bool create(const WindowSpec& spec, HostEvents events, std::string* error) = 0;
  // Realises and shows the window (before_show in between) and runs the
  // GUI loop until the window is destroyed.
  virtual void run_loop() = 0;

  // As in WindowSystem, for our own window: the work area of its monitor,
  // click-through, focus; flush sends GDK's queued requests.
  virtual std::optional<Rect> work_area() = 0;
  virtual void set_click_through(bool on) = 0;
  virtual void set_accept_focus(bool on) = 0;
  virtual void flush() = 0;
};

// The module's entry: a new host on an open X display, or nullptr with the
// reason in `error` (`size` bytes).
using CreateHostFn = GuiHost* (*)(char* error, std::size_t size);

}  // namespace zorvik::overlay
