// A window that stands in for the game: its WM_CLASS, title and geometry
// come from the command line, and it reports on standard output, one line
// each, what reaches it:
//   ready 0x<id>          mapped
//   grab ok|refused       the optional key grab
//   click <x> <y>         a button press (window coordinates)
//   focus in|out          keyboard focus
// It runs until killed.
//
//   zorvik_fake_game --class INSTANCE,CLASS --title TITLE --geometry WxH+X+Y
//                    [--grab MODMASK KEYSYM]
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Opens one X11 window with the class, title and geometry given as arguments, optionally grabs a
// key on the root window, then prints a line for each map, click or focus event it reports. The
// properties are set before the window is mapped, so a window manager finds them when it first
// handles the window. The grab result is printed before the map request, so it comes ahead of the
// ready line.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

// Returns the first keycode that carries the keysym in any column, or 0 when there is none or no
// reply came; X keycodes start at 8, so 0 is free to mean failure.
xcb_keycode_t keycode_for(xcb_connection_t* c, uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  auto r = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(first), static_cast<uint8_t>(count)), nullptr);
  if (!r) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  xcb_keycode_t found = 0;
  // The table is one flat array with a row per keycode: with 7 keysyms per keycode and a first
  // keycode of 8, index 9 is row 1, column 2, so keycode 9.
  for (int k = 0; k < count && !found; ++k)
    for (int i = 0; i < r->keysyms_per_keycode; ++i)
      if (syms[k * r->keysyms_per_keycode + i] == keysym) {
        found = static_cast<xcb_keycode_t>(first + k);
        break;
      }
  std::free(r);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::string klass = "UnityWndClass,UnityWndClass", title = "VRChat";
  int w = 640, h = 480, x = 0, y = 0;
  // Negative means no grab was asked for, since a mask of 0 is a valid one.
  long grab_mods = -1;
  unsigned long grab_sym = 0;
  // Unknown arguments, and options short of their values, are skipped. A partial geometry keeps
  // the defaults for the rest: "800x600" leaves x and y at 0.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--class" && i + 1 < argc) klass = argv[++i];
    else if (a == "--title" && i + 1 < argc) title = argv[++i];
    else if (a == "--geometry" && i + 1 < argc) std::sscanf(argv[++i], "%dx%d+%d+%d", &w, &h, &x, &y);
    else if (a == "--grab" && i + 2 < argc) {
      grab_mods = std::strtol(argv[++i], nullptr, 0);
      grab_sym = std::strtoul(argv[++i], nullptr, 0);
    }
  }
  // Line buffering lets a reader on a pipe see each report as it happens instead of when a block
  // fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "fake game: no display\n");
    return 1;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  // The values must follow the order of the mask bits, back pixel before event mask.
  const uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_FOCUS_CHANGE |
                                                      XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, static_cast<int16_t>(x), static_cast<int16_t>(y),
                    static_cast<uint16_t>(w), static_cast<uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  // WM_CLASS holds two NUL-terminated strings, so "a,b" is sent as the four bytes a, NUL, b, NUL.
  std::string wm_class = klass;
  for (char& ch : wm_class)
    if (ch == ',') ch = '\0';
  wm_class.push_back('\0');
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(wm_class.size()), wm_class.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<uint32_t>(title.size()), title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING"), 8,
                      static_cast<uint32_t>(title.size()), title.data());
  // Where the command line puts it, not where the window manager would.
  const uint32_t hints[18] = {1u | 2u | 4u | 8u, 0, 0, 0, 0};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  if (grab_mods >= 0) {
    const xcb_keycode_t code = keycode_for(c, static_cast<uint32_t>(grab_sym));
    bool ok = code != 0;
    // A key grab matches the exact modifier state, so it is repeated with Lock (2), Mod2 (16,
    // usually Num Lock) and both. A mask of 0x40 is grabbed as 64, 66, 80 and 82.
    for (uint16_t extra : {0, 2, 16, 18}) {
      if (!ok) break;
      // The checked form waits for the server's verdict, so a refusal, such as another client
      // holding the key, shows up here and not in the event loop; null means granted.
      auto err = xcb_request_check(
          c, xcb_grab_key_checked(c, 1, screen->root, static_cast<uint16_t>(grab_mods | extra), code,
                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      if (err) ok = false;
      std::free(err);
    }
    std::printf("grab %s\n", ok ? "ok" : "refused");
  }
  xcb_map_window(c, win);
  xcb_flush(c);
  bool announced = false;
  while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
    // The top bit marks events sent by another client; masking it off treats them like the
    // server's own.
    switch (ev->response_type & 0x7f) {
      case XCB_MAP_NOTIFY:
        // Mapping again after an unmap does not repeat the ready line.
        if (!announced) {
          announced = true;
          std::printf("ready 0x%x\n", win);
        }
        break;
      case XCB_BUTTON_PRESS: {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
        std::printf("click %d %d\n", b->event_x, b->event_y);
        break;
      }
      case XCB_FOCUS_IN:
        std::printf("focus in\n");
        break;
      case XCB_FOCUS_OUT:
        std::printf("focus out\n");
        break;
      // Key presses from the grab end up here and are not reported.
      default:
        break;
    }
    std::free(ev);
  }
  return 0;
}
