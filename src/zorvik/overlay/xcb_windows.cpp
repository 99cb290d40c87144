/*
 * Reads other programs' windows and sets a few properties over an xcb connection of its own.
 * connect opens and checks the connection, and the constructor looks up the root window and the
 * atoms that later calls rely on. Queries send a request, wait for its reply and free it, with a
 * missing reply turned into an empty result, since a window may vanish between being listed and
 * being asked about. Property changes are only queued until flush, while activate flushes by
 * itself.
 */
#include "zorvik/overlay/xcb_windows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zorvik/text/values.h"

namespace zorvik::overlay {

// The error pointer is written without a null test, so callers must pass one. On success the
// returned object owns the connection and closes it in its destructor.
std::unique_ptr<XcbWindows> XcbWindows::connect(std::string* error) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    *error = "no X display (DISPLAY is not set); the panel needs X11 or XWayland";
    return nullptr;
  }
  int screen_no = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_no);
  // xcb_connect reports failure through a connection in an error state, and even such a connection
  // has to be released with xcb_disconnect.
  if (!conn || xcb_connection_has_error(conn)) {
    if (conn) xcb_disconnect(conn);
    *error = std::string("the X display ") + display + " refused a second connection";
    return nullptr;
  }
  return std::unique_ptr<XcbWindows>(new XcbWindows(conn, screen_no));
}

XcbWindows::XcbWindows(xcb_connection_t* conn, int screen_no) : conn_(conn) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  // Screens can only be reached by stepping through the setup data; the rem test stops the walk
  // when the list is shorter than the screen number.
  for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
  screen_ = it.data;
  root_ = screen_->root;
  // Atoms are fixed for the life of the server, so one round trip each at the start is enough for
  // all later calls.
  a_client_list_ = atom("_NET_CLIENT_LIST");
  a_active_ = atom("_NET_ACTIVE_WINDOW");
  a_wm_name_ = atom("_NET_WM_NAME");
  a_utf8_ = atom("UTF8_STRING");
  a_opacity_ = atom("_NET_WM_WINDOW_OPACITY");
}

XcbWindows::~XcbWindows() { xcb_disconnect(conn_); }

std::vector<ClientWindow> XcbWindows::client_windows() {
  std::vector<xcb_window_t> ids = window_list(root_, a_client_list_);
  if (ids.empty()) {
    // No window manager: the root's children and theirs.
    for (xcb_window_t top : children(root_)) {
      ids.push_back(top);
      for (xcb_window_t c : children(top)) ids.push_back(c);
    }
  }
  std::vector<ClientWindow> out;
  out.reserve(ids.size());
  std::vector<xcb_get_property_cookie_t> cls, net, old;
  for (xcb_window_t id : ids) {
    // All requests go out before any reply is read, so the wait is about one round trip in total
    // instead of three per window. The length counts 32-bit units: 256 allows up to 1024 bytes.
    cls.push_back(xcb_get_property(conn_, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256));
    net.push_back(xcb_get_property(conn_, 0, id, a_wm_name_, a_utf8_, 0, 256));
    old.push_back(xcb_get_property(conn_, 0, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ClientWindow w;
    w.id = ids[i];
    const std::string klass = take_text(cls[i]);
    // The property holds two zero-terminated strings in a row: "term\0Term\0" gives instance
    // "term" and klass "Term". Without a zero the whole text becomes the instance and klass stays
    // empty.
    const auto nul = klass.find('\0');
    w.instance = klass.substr(0, nul);
    if (nul != std::string::npos) {
      const std::string rest = klass.substr(nul + 1);
      w.klass = rest.substr(0, rest.find('\0'));
    }
    std::string title = take_text(net[i]);
    // Read even when the newer title is present, because each cookie's reply has to be collected
    // or xcb would keep it in memory.
    std::string legacy = take_text(old[i]);
    w.title = !title.empty() ? title : legacy;
    out.push_back(std::move(w));
  }
  return out;
}

std::optional<WindowId> XcbWindows::active_window() {
  auto ids = window_list(root_, a_active_);
  // A window manager may set the property to 0 when nothing has focus; that counts as no active
  // window.
  if (ids.empty() || ids[0] == 0) return std::nullopt;
  return ids[0];
}

void XcbWindows::activate(WindowId id) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = static_cast<xcb_window_t>(id);
  ev.type = a_active_;
  ev.data.data32[0] = 2;  // a request of the user's own tool
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // The event goes to the root with these two masks so that the window manager receives it; the
  // target window is named only inside the event.
  xcb_send_event(conn_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  xcb_flush(conn_);
}

std::optional<Point> XcbWindows::pointer() {
  xcb_query_pointer_reply_t* r = xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr);
  if (!r) return std::nullopt;
  Point p{r->root_x, r->root_y};
  std::free(r);
  return p;
}

std::optional<Rect> XcbWindows::window_rect(WindowId id) {
  const auto w = static_cast<xcb_window_t>(id);
  // Geometry gives a position relative to the parent, which is often the manager's frame, so the
  // origin is translated to the root separately. An origin of 100,50 with size 800x600 gives the
  // exclusive corner 900,650.
  auto gc = xcb_get_geometry(conn_, w);
  auto tc = xcb_translate_coordinates(conn_, w, root_, 0, 0);
  xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn_, gc, nullptr);
  xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(conn_, tc, nullptr);
  std::optional<Rect> out;
  if (g && t) out = Rect{t->dst_x, t->dst_y, t->dst_x + g->width, t->dst_y + g->height};
  // Replies are allocated by xcb and belong to the caller; free accepts null, so one call each
  // covers the case where only one arrived.
  std::free(g);
  std::free(t);
  return out;
}

unsigned XcbWindows::dpi() {
  // The length is in 32-bit units, so up to 256 KiB of resources are read.
  auto c = xcb_get_property(conn_, 0, root_, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16);
  const std::string db = take_text(c);
  std::size_t at = 0;
  while (at < db.size()) {
    // The last line may lack a newline; min then ends it at the end of the text, and the next
    // start lies past it, which ends the loop.
    const auto end = std::min(db.find('\n', at), db.size());
    const std::string_view line = std::string_view(db).substr(at, end - at);
    at = end + 1;
    if (line.rfind("Xft.dpi:", 0) != 0) continue;
    const double v = text::decimal_number(line.substr(8)).value_or(0);
    // The first matching line decides. Unreadable, non-positive or huge values give 0, the same
    // answer as no setting, and fractions are dropped: 96.5 gives 96.
    return v > 0 && v < 10000 ? static_cast<unsigned>(v) : 0;
  }
  return 0;
}

Size XcbWindows::screen_size() { return Size{screen_->width_in_pixels, screen_->height_in_pixels}; }

void XcbWindows::set_opacity(WindowId id, std::uint32_t cardinal) {
  if (!id) return;
  xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(id), a_opacity_, XCB_ATOM_CARDINAL, 32,
                      1, &cardinal);
}

void XcbWindows::flush() { xcb_flush(conn_); }

xcb_atom_t XcbWindows::atom(const char* name) {
  auto c = xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(conn_, c, nullptr);
  // A failed lookup leaves XCB_ATOM_NONE in the member instead of stopping the construction.
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

std::string XcbWindows::take_text(xcb_get_property_cookie_t c) {
  xcb_get_property_reply_t* r = xcb_get_property_reply(conn_, c, nullptr);
  if (!r) return {};
  std::string out;
  // Text properties have format 8. An unset property has format 0 and gives an empty string, which
  // callers treat like a failed request.
  if (r->format == 8)
    out.assign(static_cast<const char*>(xcb_get_property_value(r)),
               static_cast<std::size_t>(xcb_get_property_value_length(r)));
  std::free(r);
  return out;
}

std::vector<xcb_window_t> XcbWindows::window_list(xcb_window_t on, xcb_atom_t prop) {
  std::vector<xcb_window_t> out;
  auto c = xcb_get_property(conn_, 0, on, prop, XCB_ATOM_WINDOW, 0, 4096);
  xcb_get_property_reply_t* r = xcb_get_property_reply(conn_, c, nullptr);
  if (!r) return out;
  if (r->format == 32) {
    const auto* v = static_cast<const xcb_window_t*>(xcb_get_property_value(r));
    // The value length is in bytes and each window id takes four, so 12 bytes give three ids. At
    // most 4096 ids are requested.
    out.assign(v, v + xcb_get_property_value_length(r) / 4);
  }
  std::free(r);
  return out;
}

std::vector<xcb_window_t> XcbWindows::children(xcb_window_t of) {
  std::vector<xcb_window_t> out;
  xcb_query_tree_reply_t* r = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, of), nullptr);
  if (!r) return out;
  const xcb_window_t* v = xcb_query_tree_children(r);
  // The child array lies inside the reply, so it must be copied out before the reply is freed.
  out.assign(v, v + xcb_query_tree_children_length(r));
  std::free(r);
  return out;
}

}  // namespace zorvik::overlay
