#pragma once
// The desktop's windows as the panel reads them, on an xcb connection of
// its own and without GTK: other programs' windows, the active window, the
// pointer, the screen, Xft.dpi, and the opacity of a window of ours. Any
// thread may call; xcb serialises the connection.
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/overlay/window_system.h"

namespace zorvik::overlay {

class XcbWindows {
 public:
  // A connection to the display DISPLAY names, or nullptr with `error`.
  static std::unique_ptr<XcbWindows> connect(std::string* error);
  ~XcbWindows();
  XcbWindows(const XcbWindows&) = delete;
  XcbWindows& operator=(const XcbWindows&) = delete;

  // The window manager's client windows (with no manager: the root's
  // children and theirs).
  std::vector<ClientWindow> client_windows();
  std::optional<WindowId> active_window();
  // Asks the window manager to activate `id`.
  void activate(WindowId id);
  std::optional<Point> pointer();
  // The window's rectangle on the screen.
  std::optional<Rect> window_rect(WindowId id);
  // Xft.dpi of the display's resources; 0 when it is not set.
  unsigned dpi();
  Size screen_size();
  // The compositor's opacity of `id` (0xFFFFFFFF opaque).
  void set_opacity(WindowId id, std::uint32_t cardinal);
  void flush();

 private:
  explicit XcbWindows(xcb_connection_t* conn, int screen_no);
  xcb_atom_t atom(const char* name);
  std::string take_text(xcb_get_property_cookie_t cookie);
  std::vector<xcb_window_t> window_list(xcb_window_t on, xcb_atom_t prop);
  std::vector<xcb_window_t> children(xcb_window_t of);

  xcb_connection_t* conn_;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t a_client_list_ = 0, a_active_ = 0, a_wm_name_ = 0, a_utf8_ = 0, a_opacity_ = 0;
};

}  // namespace zorvik::overlay
