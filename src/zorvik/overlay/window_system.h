#pragma once
// What the panel asks of the desktop, behind two interfaces so that its
// rules run against a fake without a display:
//  - WindowSystem: queries of other windows (the game's, the active one,
//    the pointer) and the attributes of our own window that express
//    click-through, focus and opacity;
//  - HostWindow: the panel window itself (hide, show, size, position,
//    script, destroy, tray).
// Every call may come from any thread; the X11 implementation hands GUI
// work to the GUI thread and waits, except script evaluation.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvik::overlay {

// A native window id (an X window). 0 never names a window.
using WindowId = std::uint64_t;

// Screen pixels; right and bottom are exclusive.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const Rect&) const = default;
};

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// A top-level window of another program.
struct ClientWindow {
  WindowId id = 0;
  std::string instance;  // WM_CLASS, first field
  std::string klass;     // WM_CLASS, second field
  std::string title;     // _NET_WM_NAME, else WM_NAME
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // The window manager's client windows (with no manager: the root's
  // children and theirs).
  virtual std::vector<ClientWindow> client_windows() = 0;
  virtual std::optional<WindowId> active_window() = 0;
  // Asks the window manager to activate `id`; the result is not known.
  virtual void activate(WindowId id) = 0;
  virtual std::optional<Point> pointer() = 0;
  // The window's rectangle on the screen (frame offsets included).
  virtual std::optional<Rect> window_rect(WindowId id) = 0;
  // Xft.dpi of the display; 0 when it is not set.
  virtual unsigned dpi() = 0;
  // The work area of the monitor that holds most of `id`.
  virtual std::optional<Rect> work_area(WindowId id) = 0;
  virtual Size screen_size() = 0;

  // Our own window. Click-through: pointer input passes to the window
  // below. Focus: whether a click may give it the keyboard. Opacity: the
  // compositor's 32-bit cardinal (0xFFFFFFFF opaque).
  virtual void set_click_through(bool on) = 0;
  virtual void set_accept_focus(bool on) = 0;
  virtual void set_opacity(std::uint32_t cardinal) = 0;
  // Sends what the calls above queued to the display.
  virtual void flush() = 0;
};

// The texts and image of the tray icon.
struct TraySpec {
  std::string tooltip;
  std::string show_text;
  std::string quit_text;
  std::string icon_file;  // may not exist: the built-in image then
};

class HostWindow {
 public:
  virtual ~HostWindow() = default;
  // The native id, once the window is realised (0 before).
  virtual WindowId native_id() = 0;
  virtual void hide() = 0;
  virtual void show() = 0;
  // Logical units (1/96 inch): the host multiplies by its scale.
  virtual void resize(int width, int height) = 0;
  virtual void move(int x, int y) = 0;
  // Screen pixels.
  virtual Size outer_size() = 0;
  virtual void set_location(int x, int y) = 0;
  // Evaluates script text in the page without waiting for it; errors are
  // the host's to log.
  virtual void eval_js(const std::string& code) = 0;
  // True once the window has been mapped; waits up to `seconds`.
  virtual bool wait_shown(double seconds) = 0;
  // Destroys the window: the closing event follows and the GUI loop ends.
  virtual void destroy() = 0;
  // Builds and shows the tray icon; an empty text on success, else why not.
  virtual std::string add_tray(const TraySpec& spec) = 0;
  virtual void remove_tray() = 0;
  // Whether a tray shows the icon: a desktop without a tray (GNOME has no
  // XEmbed tray) leaves it unembedded.
  virtual bool tray_embedded() { return true; }
};

}  // namespace zorvik::overlay
