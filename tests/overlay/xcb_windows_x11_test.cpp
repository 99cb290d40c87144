// The desktop's windows read over xcb, without GTK or WebKit: on the shared
// virtual display (with its window manager) and on a display of the test's
// own (with none).
#include "zorvik/overlay/xcb_windows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "director.h"
#include "private_display.h"
#include "stream_lines.h"
#include "support/x11_tools.h"
#include "zorvik/platform/process.h"

namespace zorvik::overlay {
namespace {

// Polls `done` until it holds (hang guard only).
template <class F>
bool holds_soon(F done) {
  // The steady clock keeps the deadline in place when the wall clock is set; a condition that
  // never holds ends in false once GUARD has passed.
  const auto until = std::chrono::steady_clock::now() + testing::GUARD;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The stand-in game window (tools/fake_game) on this process's display.
class GameWindow {
 public:
  // Returns only once the game has printed its ready line or the wait has ended. A failure is
  // recorded without ending the test, and `id` stays 0, so each test checks `id` before using it.
  GameWindow(const std::string& klass, const std::string& title, const std::string& geometry) {
    std::string error;
    auto child = platform::spawn_piped({std::string(ZORVIK_BINARY_DIR) + "/bin/zorvik_fake_game", "--class", klass,
                                        "--title", title, "--geometry", geometry},
                                       {}, &error);
    EXPECT_TRUE(child) << error;
    if (!child) return;
    process_ = std::make_unique<platform::ChildProcess>(child->pid);
    out_ = std::make_unique<testing::StreamLines>(std::move(child->out), "game out");
    err_ = std::make_unique<testing::StreamLines>(std::move(child->err), "game err");
    const std::string ready = out_->wait_for("ready 0x");
    EXPECT_FALSE(ready.empty()) << "the game window never came";
    // Skipping the six characters of "ready " leaves the hexadecimal number, whose 0x prefix base
    // 16 accepts: "ready 0x1a00003" gives 27262979.
    if (!ready.empty()) id = std::stoul(ready.substr(6), nullptr, 16);
  }
  // Killing the game before the members go closes its ends of the pipes, so the stream readers can
  // take in the last output and finish.
  ~GameWindow() {
    if (process_) {
      process_->kill();
      process_->wait_for(10);
    }
  }
  WindowId id = 0;

 private:
  std::unique_ptr<platform::ChildProcess> process_;
  std::unique_ptr<testing::StreamLines> out_, err_;
};

// Asks for a fresh list on each call, so it can be polled; empty when the window is not in it.
std::optional<ClientWindow> listed(XcbWindows& xcb, WindowId id) {
  for (const auto& w : xcb.client_windows())
    if (w.id == id) return w;
  return std::nullopt;
}

TEST(XcbWindows, SeeAGameWindowWithItsClassTitleAndPlaceAndActivateIt) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "scripts/test starts the virtual display";
  std::string error;
  auto xcb = XcbWindows::connect(&error);
  ASSERT_TRUE(xcb) << error;
  EXPECT_EQ(xcb->screen_size(), (Size{1280, 800}));

  GameWindow game("vrchat.exe,Wine", "VRChat", "400x300+50+60");
  ASSERT_NE(game.id, 0u);
  // The window manager lists the window once it has taken it in.
  std::optional<ClientWindow> seen;
  // Each poll overwrites `seen`, so the checks below read the very entry that ended the wait.
  ASSERT_TRUE(holds_soon([&] { return (seen = listed(*xcb, game.id)).has_value(); }));
  // The comma in "vrchat.exe,Wine" separates the instance from the class.
  EXPECT_EQ(seen->instance, "vrchat.exe");
  EXPECT_EQ(seen->klass, "Wine");
  EXPECT_EQ(seen->title, "VRChat");

  const auto rect = xcb->window_rect(game.id);
  ASSERT_TRUE(rect);
  const auto g = testing::window_geometry(std::to_string(game.id));
  // The window manager may place the window elsewhere than +50+60, so the position is compared
  // with what a second tool reads; only the size is fixed. Right and bottom are exclusive: left
  // plus width, top plus height.
  EXPECT_EQ(*rect, (Rect{g.x, g.y, g.x + g.width, g.y + g.height}));
  EXPECT_EQ(rect->right - rect->left, 400);
  EXPECT_EQ(rect->bottom - rect->top, 300);
  EXPECT_FALSE(xcb->window_rect(0x7ffffff0));

  testing::x_tool("xdotool mousemove --sync 100 200");
  EXPECT_EQ(xcb->pointer(), (Point{100, 200}));

  {
    GameWindow other("other,Other", "Other", "200x200+600+300");
    // The other window must be active first, or the check after activate() could pass without any
    // change.
    ASSERT_TRUE(holds_soon([&] { return xcb->active_window() == other.id; }));
    xcb->activate(game.id);
    EXPECT_TRUE(holds_soon([&] { return xcb->active_window() == game.id; }));
  }
}

TEST(XcbWindows, WithoutAWindowManagerListTheRootsChildrenAndReadXftDpi) {
  // Declared first because the connections and the game find the server through DISPLAY, and
  // destroyed last, after they are gone.
  testing::PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no private X server";
  std::string error;
  auto xcb = XcbWindows::connect(&error);
  ASSERT_TRUE(xcb) << error;
  EXPECT_EQ(xcb->dpi(), 0u);

  // The resources a desktop sets, written over a connection of the test's
  // own; the round trip after them orders them before the read.
  xcb_connection_t* setter = xcb_connect(nullptr, nullptr);
  // xcb_connect returns an object even on failure, so the error has to be asked for.
  ASSERT_FALSE(xcb_connection_has_error(setter));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(setter)).data->root;
  const std::string resources = "Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n";
  xcb_change_property(setter, XCB_PROP_MODE_REPLACE, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(resources.size()), resources.data());
  std::free(xcb_get_input_focus_reply(setter, xcb_get_input_focus(setter), nullptr));
  EXPECT_EQ(xcb->dpi(), 144u);

  GameWindow game("some,Game", "Some game", "300x200+10+20");
  ASSERT_NE(game.id, 0u);
  // No polling here: without a window manager to take the window in, it is listed as a child of
  // the root as soon as it exists.
  const auto seen = listed(*xcb, game.id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "Some game");
  // Nothing moves the window here, so the requested place holds exactly: 10 + 300 = 310 and 20 +
  // 200 = 220.
  EXPECT_EQ(xcb->window_rect(game.id), (Rect{10, 20, 310, 220}));
  EXPECT_EQ(xcb->active_window(), std::nullopt);
  xcb_disconnect(setter);
}

}  // namespace
}  // namespace zorvik::overlay
