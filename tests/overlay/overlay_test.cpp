// The panel controller on a scripted desktop: interactivity and its styles,
// hiding, hover, the game watch, placement, the saved position, the
// bridge's operations, the tray and closing.
#include "zorvik/overlay/overlay.h"

#include <limits>
#include <gtest/gtest.h>

#include "fakes.h"
#include "support/overlay_peer.h"
#include "support/deep_json.h"
#include "support/temp_dir.h"
#include "zorvik/overlay/placement.h"
#include "zorvik/overlay/rules.h"

namespace zorvik::overlay {
namespace {

using testing::FakeHost;
using testing::FakeTimers;
using testing::FakeWindowSystem;
using testing::OverlayPeer;

// Drives the panel controller through fakes of the window system, the host window and the timers,
// and compares what they recorded with the controller's flags. The fixture's services queue
// threads and keep timers, so nothing deferred happens until a test calls run_threads() or
// fire_all(). make() builds a controller whose window is not yet known; before_show() makes it
// known, and shown() does both and then empties the recordings. The free functions for placement,
// the position file, navigation and argument parsing are checked with tables beside these tests.
constexpr WindowId PANEL = 0x400001;
constexpr WindowId GAME = 0x600001;
constexpr WindowId OTHER = 0x700001;

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() {
    host.id = PANEL;
    // This is the top-right place in a 1280 wide work area: 1280 - 24 - 312 = 944 on the left, 24
    // from the top, 312 by 400 in size.
    ws.rects[PANEL] = Rect{944, 24, 1256, 424};
  }
  // Each call gives a fresh set of services that record into the same fixture members, so a test
  // can change a field and build its own Overlay while still reading exits, opened and threads.
  OverlayServices services() {
    OverlayServices s;
    // Only queued here, which lets a test look at the state between a request and its work.
    s.in_thread = [this](std::function<void()> fn) { threads.push_back(std::move(fn)); };
    s.start_timer = timers.starter();
    s.exit_now = [this](int code) { exits.push_back(code); };
    s.open_browser = [this](const std::string& url) { opened.push_back(url); };
    s.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.print = [this](const std::string& line) { printed.push_back(line); };
    s.system_language = [this] { return system_lang; };
    s.state_file = dir / ".overlay_state.json";
    s.ui_dir = dir / "ui";
    return s;
  }
  // Attaches the host but leaves out before_show(), so the controller still treats its window as
  // unknown. A second call replaces the earlier controller.
  Overlay& make() {
    overlay = std::make_unique<Overlay>(cfg, ws, services());
    overlay->attach_window(&host);
    return *overlay;
  }
  Overlay& shown() {
    make();
    overlay->before_show();
    // The tray check after start.
    timers.fire_all();
    // What the start itself recorded is dropped, so a test sees the effects of its own calls
    // alone.
    host.take_calls();
    host.scripts.clear();
    ws.calls.clear();
    return *overlay;
  }
  // Runs the threads the controller asked for, in order.
  void run_threads() {
    while (!threads.empty()) {
      // The task is moved out and erased before it runs, because it may append to this vector, as
      // quit does with its closer. The loop then runs the appended task too.
      auto fn = std::move(threads.front());
      threads.erase(threads.begin());
      fn();
    }
  }
  void add_game(const std::string& instance = "vrchat.exe", const std::string& klass = "UnityWndClass",
                const std::string& title = "VRChat") {
    ws.clients.push_back({GAME, instance, klass, title});
  }

  testing::TempDir dir;
  // Tests also change this after the controller is built: a new anchor counts at the next resize.
  config::Config cfg;
  FakeWindowSystem ws;
  FakeHost host;
  FakeTimers timers;
  std::vector<std::function<void()>> threads;
  std::vector<int> exits;
  std::vector<std::string> opened;
  // Stands in for the process environment, so a variable can appear between two calls.
  std::map<std::string, std::string> env;
  std::vector<std::string> printed;
  std::string system_lang = "en";
  // Declared last and so destroyed first, while the fakes it refers to still exist.
  std::unique_ptr<Overlay> overlay;
};

TEST(Alpha, OpacityTable) {
  const std::vector<std::pair<double, std::uint32_t>> cases = {
      {0.94, 239}, {0.3, 76}, {0.0, 76}, {-1, 76}, {1.0, 255}, {2.5, 255}, {0.5, 127}, {0.999, 254},
      {std::nan(""), 255}};
  for (auto [opacity, alpha] : cases) EXPECT_EQ(alpha_of(opacity), alpha) << opacity;
  // The byte is repeated four times to fill 32 bits: 239 is 0xEF, hence 0xEFEFEFEF.
  EXPECT_EQ(opacity_cardinal(239), 0xEFEFEFEFu);
  EXPECT_EQ(opacity_cardinal(255), 0xFFFFFFFFu);
}

// The window.zorvik test in front makes the script do nothing on a page that has not set up its
// object yet.
TEST(InteractiveScript, Text) {
  EXPECT_EQ(interactive_script(true, ""), "window.zorvik && zorvik.setInteractive(true, \"\")");
  EXPECT_EQ(interactive_script(false, "hover"), "window.zorvik && zorvik.setInteractive(false, \"hover\")");
}

TEST_F(OverlayTest, BeforeShowStartsLockedPlacedAndWithATray) {
  make();
  overlay->before_show();
  // A locked panel lets clicks through and refuses the focus; the two styles change together.
  EXPECT_EQ(ws.click_through, true);
  EXPECT_EQ(ws.accept_focus, false);
  EXPECT_EQ(ws.opacity, 0xEFEFEFEFu);
  EXPECT_GE(ws.flushes, 1);
  // Top-right corner of the work area, 24 from both edges.
  EXPECT_EQ(host.location, (Point{1280 - 24 - 312, 24}));
  ASSERT_TRUE(host.tray);
  EXPECT_EQ(host.tray->tooltip, "Murvane");
  EXPECT_EQ(host.tray->show_text, "Show panel");
  EXPECT_EQ(host.tray->quit_text, "Quit Murvane");
  EXPECT_EQ(host.tray->icon_file, (dir / "ui" / "icon.ico").string());
  // The temporary folder holds no state file, so the place came from the anchor.
  EXPECT_FALSE(OverlayPeer(*overlay).placed_from_state());
}

// Attaching the host is not enough: until before_show() both calls leave the flag, the page and
// the window system alone.
TEST_F(OverlayTest, InteractivityBeforeTheWindowIsKnownChangesNothing) {
  make();
  overlay->set_interactive(true);
  overlay->toggle_interactive();
  EXPECT_FALSE(overlay->interactive());
  EXPECT_TRUE(host.scripts.empty());
  EXPECT_TRUE(ws.calls.empty());
}

TEST_F(OverlayTest, UnlockAndLockStylesFocusAndPage) {
  shown();
  ws.active = OTHER;
  add_game();
  // Unlocking by command also activates the panel, unlike unlocking by hover.
  overlay->toggle_interactive();
  EXPECT_TRUE(overlay->interactive());
  EXPECT_EQ(ws.click_through, false);
  EXPECT_EQ(ws.accept_focus, true);
  EXPECT_EQ(ws.opacity, 0xEFEFEFEFu);
  EXPECT_EQ(ws.activations, std::vector<WindowId>{PANEL});

  // Locked while the panel has the focus: the game gets it back.
  overlay->toggle_interactive();
  EXPECT_FALSE(overlay->interactive());
  EXPECT_EQ(ws.click_through, true);
  EXPECT_EQ(ws.accept_focus, false);
  EXPECT_EQ(ws.activations, (std::vector<WindowId>{PANEL, GAME}));
  // Locking by command disarms hover, or a cursor resting on the panel would unlock it again at
  // the next pass.
  EXPECT_FALSE(OverlayPeer(*overlay).hover_armed());

  // Locked while another window has it: left alone; the page is told again.
  ws.active = OTHER;
  // The panel is already locked here. The page still gets the script a second time, while the
  // focus stays with the other window.
  overlay->lock();
  EXPECT_EQ(ws.activations.size(), 2u);
  EXPECT_EQ(host.scripts, (std::vector<std::string>{"window.zorvik && zorvik.setInteractive(true, \"\")",
                                                    "window.zorvik && zorvik.setInteractive(false, \"\")",
                                                    "window.zorvik && zorvik.setInteractive(false, \"\")"}));
}

// The script call is a notice to the page; its exception must not undo the change or reach the
// caller.
TEST_F(OverlayTest, APageThatCannotRunScriptDoesNotStopTheChange) {
  shown();
  host.js_throws = true;
  overlay->toggle_interactive();
  EXPECT_TRUE(overlay->interactive());
}

TEST_F(OverlayTest, HidingLocksFirstPrintsAndShowsClickThrough) {
  shown();
  overlay->toggle_interactive();
  // The unlock left its own calls and scripts behind; cleared, the lists below show the hiding
  // alone.
  host.take_calls();
  host.scripts.clear();
  overlay->toggle_hidden();
  EXPECT_TRUE(overlay->hidden());
  EXPECT_TRUE(overlay->user_hidden());
  EXPECT_FALSE(overlay->interactive());
  EXPECT_EQ(host.scripts, std::vector<std::string>{"window.zorvik && zorvik.setInteractive(false, \"\")"});
  EXPECT_EQ(host.take_calls(), std::vector<std::string>{"hide"});
  // The line names the hide hotkey in its display form, and the tray icon because the check in
  // shown() found it embedded.
  EXPECT_EQ(printed, std::vector<std::string>{"  Murvane panel hidden (Ctrl+Shift+H or the tray icon brings it back). "
                                              "Translation keeps running."});
  overlay->toggle_hidden();
  EXPECT_FALSE(overlay->hidden());
  EXPECT_FALSE(overlay->interactive());
  EXPECT_EQ(host.take_calls(), std::vector<std::string>{"show"});
  // Showing does not restore the interactivity from before the hide; the panel comes back locked
  // and click-through.
  EXPECT_EQ(ws.click_through, true);
}

TEST_F(OverlayTest, WithoutATrayTheHideLineNamesTheHotkeyAndASecondRun) {
  host.tray_embedded_answer = false;
  make();
  overlay->before_show();
  // One timer waits after the start: the check whether the icon was really taken up by a tray.
  ASSERT_EQ(timers.timers.size(), 1u);
  EXPECT_EQ(timers.timers[0]->seconds, TRAY_CHECK_S);
  // Before the check the icon may still be embedding.
  EXPECT_EQ(host.tray_checks, 0);
  EXPECT_EQ(timers.fire_all(), 1);
  // The failed check changes which way back the hide line names, since an icon nobody can see is
  // no help.
  EXPECT_EQ(host.tray_checks, 1);
  overlay->toggle_hidden();
  EXPECT_EQ(printed, std::vector<std::string>{"  Murvane panel hidden (Ctrl+Shift+H or a second `murvane run` brings "
                                              "it back). Translation keeps running."});
}

TEST_F(OverlayTest, ATrayThatCouldNotBeMadeGivesTheSameHideLine) {
  host.tray_error = "no icon";
  make();
  overlay->before_show();
  // With no icon made there is nothing to check later, so no timer is started.
  EXPECT_TRUE(timers.timers.empty());
  overlay->toggle_hidden();
  EXPECT_EQ(printed, std::vector<std::string>{"  Murvane panel hidden (Ctrl+Shift+H or a second `murvane run` brings "
                                              "it back). Translation keeps running."});
}

// The variables are matched by their whole name up to the equals sign, so ZORVIK_CONTROL_TOKENX
// stays although it begins like the token. An entry without an equals sign passes unchanged, and a
// null environment gives an empty list.
TEST(BrowserEnvironment, TheTokenAndTheEnginePidStayBehind) {
  std::string a = "PATH=/usr/bin", b = "ZORVIK_CONTROL_TOKEN=secret", c = "ZORVIK_ENGINE_PID=42",
              d = "ZORVIK_CONTROL_TOKENX=kept", e = "DISPLAY=:97", f = "NOEQUALS";
  char* env[] = {a.data(), b.data(), c.data(), d.data(), e.data(), f.data(), nullptr};
  EXPECT_EQ(browser_environment(env),
            (std::vector<std::string>{"PATH=/usr/bin", "ZORVIK_CONTROL_TOKENX=kept", "DISPLAY=:97", "NOEQUALS"}));
  EXPECT_TRUE(browser_environment(nullptr).empty());
}

// An empty token is refused like a missing one. The message names the variable and the command
// that starts the panel properly; a present token gives no refusal.
TEST(MissingEngine, APanelWithoutTheTokenIsRefusedNamingIt) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto refusal = missing_engine_refusal(token);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("ZORVIK_CONTROL_TOKEN"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find("murvane run"), std::string::npos) << *refusal;
  }
  EXPECT_EQ(missing_engine_refusal(std::string("tok-123")), std::nullopt);
}

TEST(MissingPage, AFolderWithoutIndexIsNamedInTheLineAndTheNotice) {
  testing::TempDir dir;
  const auto ui = dir / "ui<&>";
  std::filesystem::create_directories(ui);
  // The answer is the folder that lacks the page, or nothing when the page is there.
  EXPECT_EQ(missing_page(ui), ui);
  EXPECT_EQ(missing_page(dir / "nowhere"), dir / "nowhere");
  EXPECT_EQ(missing_page_text(ui), "The panel page is missing: " + ui.string() + " has no index.html");
  const std::string html = missing_page_html(ui);
  // The folder name carries markup characters on purpose: the notice is HTML and must escape them,
  // while the plain text line above keeps them as they are.
  EXPECT_NE(html.find("ui&lt;&amp;&gt; has no index.html"), std::string::npos) << html;
  EXPECT_EQ(html.find("ui<&>"), std::string::npos);
  std::filesystem::create_directories(ui / "index.html");
  EXPECT_EQ(missing_page(ui), ui) << "a folder named index.html is no page";
  // The folder has to go before a file of the same name can be written.
  std::filesystem::remove(ui / "index.html");
  dir.write("ui<&>/index.html", "<html></html>");
  EXPECT_EQ(missing_page(ui), std::nullopt);
}

// The user's mark and the actual visibility are separate flags. toggle_hidden() flips the mark,
// and this hotkey shows the panel without touching it, so they disagree until the next toggle
// brings them together again.
TEST_F(OverlayTest, TheInteractivityHotkeyShowsAUserHiddenPanelAndKeepsTheMark) {
  shown();
  overlay->toggle_hidden();
  overlay->toggle_interactive();
  EXPECT_FALSE(overlay->hidden());
  EXPECT_TRUE(overlay->interactive());
  EXPECT_TRUE(overlay->user_hidden());
  // The next hide only clears the mark; the one after hides.
  overlay->toggle_hidden();
  EXPECT_FALSE(overlay->hidden());
  overlay->toggle_hidden();
  EXPECT_TRUE(overlay->hidden());
}

TEST_F(OverlayTest, ShowPanelBringsBackAndUnlocks) {
  shown();
  overlay->toggle_hidden();
  overlay->show_panel();
  EXPECT_FALSE(overlay->hidden());
  EXPECT_FALSE(overlay->user_hidden());
  EXPECT_TRUE(overlay->interactive());
  // An unlock by command is not marked as hover's, so the cursor leaving will not lock the panel.
  EXPECT_FALSE(OverlayPeer(*overlay).by_hover());
  EXPECT_EQ(ws.activations.back(), PANEL);
}

// One step of a cursor path, with the interactivity expected after the hover pass at that point.
struct HoverCase {
  Point cursor;
  bool interactive_after;
};

// The unlocking edge and the locking edge differ: the cursor must enter the rectangle itself to
// unlock, but must go 16 pixels beyond it to lock. This keeps the panel from flickering at its
// border.
TEST_F(OverlayTest, HoverUnlocksInsideAndLocksBeyondTheMargin) {
  shown();
  // The panel's rectangle: 944..1256 x 24..424 (right and bottom exclusive).
  ws.cursor = Point{1000, 100};
  overlay->hover_pass();
  EXPECT_TRUE(overlay->interactive());
  EXPECT_TRUE(OverlayPeer(*overlay).by_hover());
  EXPECT_TRUE(ws.activations.empty());  // no focus taken from the game
  // The steps share one controller and depend on their order: the first two hold the unlock from
  // the pass above, and the third ends it.
  const std::vector<HoverCase> path = {
      {{1256, 100}, true},        // the right edge is outside, within the margin
      {{1256 + 15, 100}, true},   // still near
      {{1256 + 16, 100}, false},  // beyond: locked by hover
  };
  for (const auto& step : path) {
    ws.cursor = step.cursor;
    overlay->hover_pass();
    EXPECT_EQ(overlay->interactive(), step.interactive_after) << step.cursor.x;
  }
  // Four passes give two scripts, because the page is told about changes and not about each pass.
  // The word hover tells it why it was locked.
  EXPECT_EQ(host.scripts, (std::vector<std::string>{"window.zorvik && zorvik.setInteractive(true, \"\")",
                                                    "window.zorvik && zorvik.setInteractive(false, \"hover\")"}));
}

TEST_F(OverlayTest, APageLockUnderTheCursorStaysUntilTheCursorLeaves) {
  shown();
  ws.cursor = Point{1000, 100};
  overlay->hover_pass();
  overlay->api_call("lock", nlohmann::json::array());
  overlay->hover_pass();
  EXPECT_FALSE(overlay->interactive());
  // Leaving the bare rectangle is enough here; the 16 pixel margin counts for locking, not for
  // arming.
  ws.cursor = Point{943, 100};  // one pixel out re-arms
  overlay->hover_pass();
  EXPECT_TRUE(OverlayPeer(*overlay).hover_armed());
  ws.cursor = Point{944, 100};
  overlay->hover_pass();
  EXPECT_TRUE(overlay->interactive());
}

// Hover locks again only what hover unlocked, so a far cursor leaves this panel interactive.
TEST_F(OverlayTest, ACommandUnlockOutlivesTheCursor) {
  shown();
  overlay->toggle_interactive();
  ws.cursor = Point{0, 0};
  overlay->hover_pass();
  EXPECT_TRUE(overlay->interactive());
}

// The cursor lies where the panel would be, and a hidden panel must not unlock there.
TEST_F(OverlayTest, HoverIsIdleWhileHidden) {
  shown();
  overlay->toggle_hidden();
  ws.cursor = Point{1000, 100};
  overlay->hover_pass();
  EXPECT_FALSE(overlay->interactive());
}

// The title must be exactly VRChat, capitals included, and in addition the instance or the class
// must be a known one, whose capitals do not matter. Neither half is enough: the launcher has the
// right class, and steam_app_1 the right title.
TEST(GameWindow, Recognised) {
  const std::vector<std::pair<ClientWindow, bool>> cases = {
      {{1, "", "UnityWndClass", "VRChat"}, true},
      {{1, "vrchat.exe", "Wine", "VRChat"}, true},
      {{1, "STEAM_APP_438100", "", "VRChat"}, true},
      {{1, "unitywndclass", "x", "VRChat"}, true},
      {{1, "", "UnityWndClass", "VRChat Launcher"}, false},
      {{1, "", "UnityWndClass", "vrchat"}, false},
      {{1, "steam_app_1", "Other", "VRChat"}, false},
  };
  for (const auto& [w, is] : cases) EXPECT_EQ(is_game_window(w), is) << w.instance << "/" << w.klass << "/" << w.title;
}

TEST_F(OverlayTest, GameWatchHidesShowsAndYieldsToTheUser) {
  make();
  overlay->vrchat_cycle();  // before the window is known: nothing
  EXPECT_FALSE(overlay->hidden());
  overlay->before_show();
  overlay->toggle_interactive();
  // The cycle hides without setting the user's mark, and the missing mark is what allows a later
  // cycle to show the panel again.
  overlay->vrchat_cycle();  // no game: locked first, then hidden
  EXPECT_FALSE(overlay->interactive());
  EXPECT_TRUE(overlay->hidden());
  EXPECT_FALSE(overlay->user_hidden());
  add_game();
  overlay->vrchat_cycle();
  EXPECT_FALSE(overlay->hidden());
  // The user's hide wins while the game comes and goes.
  overlay->toggle_hidden();
  ws.clients.clear();
  overlay->vrchat_cycle();
  add_game();
  overlay->vrchat_cycle();
  EXPECT_TRUE(overlay->hidden());
  EXPECT_TRUE(overlay->user_hidden());
  // "Show panel" without the game: shown, then hidden at the next cycle.
  ws.clients.clear();
  // show_panel() clears the user's mark, which hands the panel back to the game watch; with no
  // game running the next cycle hides it.
  overlay->show_panel();
  EXPECT_FALSE(overlay->hidden());
  overlay->vrchat_cycle();
  EXPECT_TRUE(overlay->hidden());
}

TEST_F(OverlayTest, FocusGameOnlyWhenItExists) {
  shown();
  overlay->focus_game();
  EXPECT_TRUE(ws.activations.empty());
  // Same window and class as the game, but the title differs, so it is not activated.
  ws.clients.push_back({GAME, "", "UnityWndClass", "Other"});
  overlay->focus_game();
  EXPECT_TRUE(ws.activations.empty());
  add_game();
  overlay->focus_game();
  EXPECT_EQ(ws.activations, std::vector<WindowId>{GAME});
}

// ---------------------------------------------------------------------------
// Placement.

TEST(AnchorPosition, WorkedExample) {
  // The margin is scaled, 24 * 1.25 = 30, while the panel's size is already in device pixels.
  // Right gives 960 - 30 - 390 = 540, bottom 720 - 30 - 500 = 190. The words are matched with
  // their case, and an unmatched half falls back to top or left: Bottom-right lands at the top, on
  // the right.
  const Rect work{0, 0, 960, 720};
  const std::vector<std::pair<std::string, Point>> cases = {
      {"top-right", {540, 30}}, {"top-left", {30, 30}},    {"bottom-right", {540, 190}},
      {"bottom-left", {30, 190}}, {"middle", {30, 30}},    {"Top-Right", {30, 30}},
      {"Bottom-right", {540, 30}},
  };
  for (const auto& [anchor, p] : cases) EXPECT_EQ(anchor_position(work, 390, 500, 1.25, anchor, 24), p) << anchor;
}

// Sums that leave the int range stop at its ends. 960 minus twice the largest int would lie below
// the smallest, so the smallest is the answer; a plain int calculation would overflow, which is
// undefined in C++.
TEST(AnchorPosition, ExtremeSizesAndMarginsStayInTheIntRange) {
  constexpr int big = std::numeric_limits<int>::max();
  constexpr int small = std::numeric_limits<int>::min();
  const Rect work{0, 0, 960, 720};
  EXPECT_EQ(anchor_position(work, big, big, 1.0, "bottom-right", big), (Point{small, small}));
  EXPECT_EQ(anchor_position(work, small, small, 2.0, "bottom-right", small), (Point{big, big}));
  EXPECT_EQ(anchor_position(work, 10, 10, 2.0, "top-left", big), (Point{big, big}));
}

// The size is in logical pixels and the work area in device pixels, so the area is divided by the
// scale first: (700 - 40) / 1.25 = 528 high, 960 / 1.25 = 768 wide. The minimum is applied over
// that limit and wins when the area is smaller. The last two areas have sides whose difference
// does not fit an int.
TEST(BoundSize, Table) {
  constexpr int big = std::numeric_limits<int>::max();
  constexpr int small = std::numeric_limits<int>::min();
  struct Case {
    int width, height;
    Rect work;
    double scale;
    Size want;
  };
  const Case cases[] = {
      {312, 400, {0, 0, 1280, 800}, 1.0, {312, 400}},
      // Both sides keep to the work area, the height also to its own limit.
      {big, big, {0, 0, 1280, 800}, 1.0, {1280, 800}},
      {480, 900, {0, 0, 1280, 800}, 1.0, {480, 800}},
      {480, 900, {0, 0, 1280, 1000}, 1.0, {480, 900}},
      {480, 700, {0, 40, 1280, 700}, 1.25, {480, 528}},
      {small, small, {0, 0, 1280, 800}, 1.0, {MIN_WIDTH, MIN_HEIGHT}},
      {2000, 400, {0, 0, 960, 720}, 1.25, {768, 400}},
      {2000, 400, {100, 0, 1380, 800}, 2.0, {640, 400}},
      // A work area smaller than the minimum (or none) still gets it.
      {2000, 400, {0, 0, 50, 50}, 1.0, {MIN_WIDTH, MIN_HEIGHT}},
      {2000, 400, {big, big, small, small}, 1.0, {MIN_WIDTH, MIN_HEIGHT}},
      {2000, 400, {small, small, big, big}, 1.0, {2000, 400}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bound_size(c.width, c.height, c.work, c.scale), c.want) << c.width << "x" << c.height;
  }
}

// A DPI of 0 means no setting and counts as 96. At 120 the scale is 1.25, so the margin becomes 30
// and the width 390, giving x = 1280 - 30 - 390 = 860.
TEST_F(OverlayTest, PlacementFollowsTheDisplayDpi) {
  const std::vector<std::pair<unsigned, Point>> cases = {
      {0, {1280 - 24 - 312, 24}}, {96, {1280 - 24 - 312, 24}}, {120, {1280 - 30 - 390, 30}},
      {144, {1280 - 36 - 468, 36}}};
  for (const auto& [dpi, p] : cases) {
    ws.xft_dpi = dpi;
    // The host reports device pixels, so its size has to grow with the DPI as a real window's
    // would.
    host.size = Size{static_cast<int>(312 * (dpi ? dpi / 96.0 : 1)), static_cast<int>(400 * (dpi ? dpi / 96.0 : 1))};
    make();
    overlay->before_show();
    EXPECT_EQ(host.location, p) << dpi;
  }
}

// Without a work area the rectangle starts at the origin and takes the screen's size, here 1024
// wide, so x = 1024 - 24 - 312 = 688.
TEST_F(OverlayTest, NoWorkAreaMeansTheWholeScreen) {
  ws.work = std::nullopt;
  ws.screen = Size{1024, 768};
  make();
  overlay->before_show();
  EXPECT_EQ(host.location, (Point{1024 - 24 - 312, 24}));
}

// The near edges belong to the area, and 40 pixels must remain at the far ones: x has to be below
// 1280 - 40 = 1240 and y below 800 - 40 = 760. A corner just inside would otherwise leave almost
// nothing to grab.
TEST(OnScreen, StrictOnTheFarSides) {
  const Rect work{0, 28, 1280, 800};
  EXPECT_TRUE(on_screen(work, {0, 28}));
  EXPECT_FALSE(on_screen(work, {-1, 28}));
  EXPECT_FALSE(on_screen(work, {0, 27}));
  EXPECT_FALSE(on_screen(work, {1240, 100}));
  EXPECT_FALSE(on_screen(work, {100, 760}));
  EXPECT_TRUE(on_screen(work, {1239, 759}));
}

TEST_F(OverlayTest, ASavedPositionOnTheWorkAreaIsRestored) {
  // Written before the controller starts, because the saved position is read when the panel is
  // placed.
  ASSERT_TRUE(save_position(dir / ".overlay_state.json", {100, 200}));
  make();
  overlay->before_show();
  EXPECT_EQ(host.location, (Point{100, 200}));
  EXPECT_TRUE(OverlayPeer(*overlay).placed_from_state());
  // A placed panel is only resized.
  host.take_calls();
  // No move follows the resize: a restored place counts as the user's choice and is kept.
  overlay->resize(312, 640);
  EXPECT_EQ(host.take_calls(), std::vector<std::string>{"resize 312x640"});
}

TEST_F(OverlayTest, ASavedPositionOffTheWorkAreaGoesToTheCorner) {
  // With 1280 pixels of width, x = 1240 is the first value that no longer counts as on screen.
  ASSERT_TRUE(save_position(dir / ".overlay_state.json", {1240, 200}));
  make();
  overlay->before_show();
  EXPECT_EQ(host.location, (Point{944, 24}));
  EXPECT_FALSE(OverlayPeer(*overlay).placed_from_state());
  // The refused position stays in the file; placing the panel in the corner does not write.
  EXPECT_EQ(load_position(dir / ".overlay_state.json"), (Point{1240, 200}));
}

// Sizes and moves are in logical pixels, and at 120 DPI the 960x720 area is 768x576 of them. Width
// 312 gives x = 768 - 24 - 312 = 432. Width 2000 is cut to 768, where the anchor would give -24,
// so the left edge is held at 0.
TEST_F(OverlayTest, ResizeReanchorsUntilTheUserMovesThePanel) {
  cfg.overlay.anchor = "top-right";
  ws.work = Rect{0, 0, 960, 720};
  ws.xft_dpi = 120;
  host.size = Size{390, 500};
  shown();
  const std::vector<std::pair<std::pair<int, int>, std::vector<std::string>>> cases = {
      {{312, 500}, {"resize 312x500", "move 432,24"}},
      {{312, 50}, {"resize 312x120", "move 432,24"}},
      // Both sides are bounded to the work area (768x576 logical pixels
      // here) and the panel's left edge kept on it; the whole 32-bit range
      // of the bridge's numbers is bounded before any arithmetic.
      {{312, 640}, {"resize 312x576", "move 432,24"}},
      {{312, 2000}, {"resize 312x576", "move 432,24"}},
      {{2000, 400}, {"resize 768x400", "move 0,24"}},
      {{-2147483647 - 1, 400}, {"resize 120x400", "move 624,24"}},
      {{2147483647, 2147483647}, {"resize 768x576", "move 0,24"}},
      {{0, -2147483647 - 1}, {"resize 120x120", "move 624,24"}},
  };
  for (const auto& [req, calls] : cases) {
    overlay->resize(req.first, req.second);
    EXPECT_EQ(host.take_calls(), calls) << req.first << "x" << req.second;
  }
  // The new anchor is taken at once: y = 576 - 24 - 480 = 72.
  cfg.overlay.anchor = "bottom-left";
  overlay->resize(312, 480);
  EXPECT_EQ(host.take_calls(), (std::vector<std::string>{"resize 312x480", "move 24,72"}));
  // A move by the user ends the anchoring, so the next resize comes without a move.
  overlay->on_moved(10, 10);
  overlay->resize(312, 300);
  EXPECT_EQ(host.take_calls(), std::vector<std::string>{"resize 312x300"});
}

// A page may ask for a size before the window is up; the request is dropped, not kept for later.
TEST_F(OverlayTest, ResizeBeforeTheWindowIsKnownIsDropped) {
  make();
  overlay->resize(312, 640);
  EXPECT_TRUE(host.take_calls().empty());
}

TEST_F(OverlayTest, ThreeQuickMovesWriteOnceWithTheLast) {
  shown();
  overlay->on_moved(10, 20);
  overlay->on_moved(30, 40);
  overlay->on_moved(-50, -60);
  // Each move starts a timer and cancels the one before. The fake still lists the cancelled ones,
  // but just one of the three runs.
  ASSERT_EQ(timers.timers.size(), 3u);
  EXPECT_EQ(timers.timers[2]->seconds, 0.6);
  EXPECT_FALSE(std::filesystem::exists(dir / ".overlay_state.json"));
  EXPECT_EQ(timers.fire_all(), 1);
  // The text is compared byte for byte, and negative coordinates are kept as they are.
  EXPECT_EQ(testing::read_file(dir / ".overlay_state.json"), "{\"x\": -50, \"y\": -60}");
  EXPECT_TRUE(OverlayPeer(*overlay).placed_from_state());
}

TEST_F(OverlayTest, AnUnwritableFolderWritesNoFile) {
  // A plain file takes the place of the folder, so creating the path fails whatever rights the
  // test runs with.
  dir.write("blocker", "");
  OverlayServices s = services();
  s.state_file = dir / "blocker" / ".overlay_state.json";
  Overlay o(cfg, ws, s);
  o.on_moved(1, 2);
  // The failed save must not throw out of the timer's callback.
  EXPECT_EQ(timers.fire_all(), 1);
  EXPECT_FALSE(std::filesystem::exists(s.state_file));
}

// A save that fails is tried again by itself, later each time, until it
// goes through; a newer move takes its place.
TEST_F(OverlayTest, AFailedPositionSaveIsTriedAgainUntilTheFolderIsBack) {
  // The blocking file makes each save fail until it is removed, and the save then creates the
  // folder itself.
  dir.write("blocker", "");
  OverlayServices s = services();
  s.state_file = dir / "blocker" / ".overlay_state.json";
  Overlay o(cfg, ws, s);
  o.on_moved(1, 2);
  EXPECT_EQ(timers.fire_all(), 1);
  // The failed save has started one new timer of its own, with the first delay; the next failure
  // doubles it.
  ASSERT_EQ(timers.timers.size(), 1u);
  EXPECT_EQ(timers.timers[0]->seconds, SAVE_RETRY_FIRST_S);
  EXPECT_EQ(timers.fire_all(), 1);
  ASSERT_EQ(timers.timers.size(), 1u);
  EXPECT_EQ(timers.timers[0]->seconds, 2 * SAVE_RETRY_FIRST_S);
  std::filesystem::remove(dir / "blocker");
  EXPECT_EQ(timers.fire_all(), 1);
  // Success ends the chain, so no timer is left.
  EXPECT_TRUE(timers.timers.empty());
  EXPECT_EQ(load_position(s.state_file), (Point{1, 2}));

  // A retry waiting when the panel moves again gives way to the new move.
  dir.write("blocker2", "");
  s.state_file = dir / "blocker2" / ".overlay_state.json";
  Overlay other(cfg, ws, s);
  other.on_moved(3, 4);
  EXPECT_EQ(timers.fire_all(), 1);
  // This move cancels the waiting retry. If both ran, the older position could be written over the
  // newer one.
  other.on_moved(5, 6);
  std::filesystem::remove(dir / "blocker2");
  EXPECT_EQ(timers.fire_all(), 1);
  EXPECT_TRUE(timers.timers.empty());
  EXPECT_EQ(load_position(s.state_file), (Point{5, 6}));
}

TEST(PositionFile, WriterText) {
  EXPECT_EQ(format_position({540, 30}), "{\"x\": 540, \"y\": 30}");
  EXPECT_EQ(format_position({540, 30}).size(), 19u);
  // The smallest int is written as a difference because 2147483648 does not fit an int literal.
  EXPECT_EQ(format_position({-3, -2147483647 - 1}), "{\"x\": -3, \"y\": -2147483648}");
}

// Numbers are cut toward zero, so -12.9 gives -12; strings must hold a whole number, with spaces
// around it allowed, and booleans count as 1 and 0. Unknown keys are ignored. One bad coordinate,
// a value outside the int range or text that is not valid JSON refuses the whole position instead
// of half of it.
TEST(PositionFile, ReaderCases) {
  const std::vector<std::pair<std::string, std::optional<Point>>> cases = {
      {"{\"x\": 540, \"y\": 30}", Point{540, 30}},
      {"{\"y\": 30, \"x\": 540, \"w\": 1}", Point{540, 30}},
      {"{\"x\": 12.9, \"y\": -12.9}", Point{12, -12}},
      {"{\"x\": \"100\", \"y\": \" -7 \"}", Point{100, -7}},
      {"{\"x\": true, \"y\": false}", Point{1, 0}},
      {"{\"x\": 2147483647, \"y\": -2147483648}", Point{2147483647, -2147483647 - 1}},
      {"{\"x\": 2147483648, \"y\": 0}", std::nullopt},
      {"{\"x\": 1e300, \"y\": 0}", std::nullopt},
      {"{\"x\": 1}", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"{\"x\": 1, \"y\": null}", std::nullopt},
      {"{\"x\": [1], \"y\": 2}", std::nullopt},
      {"{\"x\": {}, \"y\": 2}", std::nullopt},
      {"{\"x\": \"1.5\", \"y\": 2}", std::nullopt},
      {"{\"x\": \"ten\", \"y\": 2}", std::nullopt},
      {"{\"x\": 1, \"y\": 2", std::nullopt},
      {"\xEF\xBB\xBF{\"x\": 1, \"y\": 2}", std::nullopt},
      {"{\"x\": 1, \"y\": 2, \"n\": \"\xFF\"}", std::nullopt},
      {"", std::nullopt},
      {"42", std::nullopt},
      {"{\"x\": 1, \"y\": 2, \"n\": " + zorvik::testing::nested_arrays() + "}", std::nullopt},
  };
  // Only the start of the text is printed, since the deeply nested case would flood the output.
  for (const auto& [text, p] : cases) EXPECT_EQ(parse_position(text), p) << text.substr(0, 40);
}

TEST(PositionFile, NoFileIsNoPosition) {
  testing::TempDir dir;
  EXPECT_EQ(load_position(dir / "missing.json"), std::nullopt);
  // Neither parent folder exists yet; saving creates both.
  ASSERT_TRUE(save_position(dir / "sub" / "deeper" / "s.json", {7, 8}));
  EXPECT_EQ(load_position(dir / "sub" / "deeper" / "s.json"), (Point{7, 8}));
}

// ---------------------------------------------------------------------------
// The bridge.

TEST_F(OverlayTest, InfoAnswersEightEntriesInOrder) {
  cfg.overlay.port = 9777;
  cfg.overlay.hotkey = "ctrl+alt+f2";
  shown();
  auto first = overlay->api_call("info", nlohmann::json::array());
  std::vector<std::string> keys;
  // The order is part of the check, so the answer has to be a JSON type that keeps insertion order
  // rather than sorting its keys.
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "brand", "token", "host", "port", "hotkey", "hotkey_hide",
                                            "failed_hotkeys"}));
  EXPECT_EQ(first["version"], "1.0.0");
  EXPECT_EQ(first["brand"]["name"], "Murvane");
  EXPECT_EQ(first["brand"].begin().key(), "name");
  EXPECT_EQ(first["token"], "");
  EXPECT_EQ(first["host"], "127.0.0.1");
  EXPECT_EQ(first["port"], 9777);
  EXPECT_EQ(first["hotkey"], "Ctrl+Alt+F2");
  EXPECT_EQ(first["hotkey_hide"], "Ctrl+Shift+H");
  // No hotkeys are attached yet, which gives an empty array and not a null.
  EXPECT_EQ(first["failed_hotkeys"], nlohmann::json::array());

  // The token is read at each call; the failed list is the hotkeys'.
  env["ZORVIK_CONTROL_TOKEN"] = "s3cret";
  testing::FakeGrabber grabber;
  // On the fake grabber ctrl+alt+f2 cannot be grabbed, so this binding fails while the hide hotkey
  // works.
  Hotkeys hk({{cfg.overlay.hotkey, [] {}}, {cfg.overlay.hotkey_hide, [] {}}}, grabber);
  hk.start();
  overlay->attach_hotkeys(&hk);
  auto second = overlay->info();
  EXPECT_EQ(second["token"], "s3cret");
  // The failed list carries the text from the settings, not the display form that the hotkey entry
  // shows.
  EXPECT_EQ(second["failed_hotkeys"], nlohmann::json::array({"ctrl+alt+f2"}));
}

TEST_F(OverlayTest, OpenUrlTable) {
  shown();
  const std::vector<std::pair<nlohmann::json, bool>> cases = {
      {"https://x.test/a b;$(touch p)", true},
      {"http://", true},
      {"HTTPS://x.test", false},
      {"file:///etc/passwd", false},
      {"mailto:a@b", false},
      {"/relative", false},
      {42, false},
      {"", false},
      {nullptr, false},
      {false, false},
  };
  for (const auto& [value, ok] : cases) EXPECT_EQ(overlay->api_call("open_url", nlohmann::json::array({value})), ok) << value;
  EXPECT_EQ(overlay->api_call("open_url", nlohmann::json::array()), false);
  EXPECT_TRUE(opened.empty());  // not before its own thread runs
  run_threads();
  // The address arrives unchanged, with the space and the shell characters in it.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://x.test/a b;$(touch p)", "http://"}));
}

TEST(SizeArgument, Table) {
  const std::vector<std::pair<nlohmann::json, std::optional<int>>> cases = {
      {300.7, 300},    {-0.5, 0},      {400, 400},       {"640", 640},        {" 12 ", 12},
      {true, 1},       {"12.5", {}},   {"abc", {}},      {nullptr, {}},       {2147483648.0, {}},
      {-2147483649.0, {}}, {1e300, {}}, {"99999999999", {}}, {nlohmann::json::array(), {}},
      {2147483647.9, 2147483647},
  };
  for (const auto& [value, want] : cases) {
    if (want) {
      EXPECT_EQ(size_argument(&value, "width"), *want) << value;
    } else {
      EXPECT_THROW(size_argument(&value, "width"), std::invalid_argument) << value;
    }
  }
  // A null pointer stands for an argument that was not sent, which is not the same as the JSON
  // null in the table.
  EXPECT_THROW(size_argument(nullptr, "height"), std::invalid_argument);
}

TEST_F(OverlayTest, ABadResizeFailsAndResizesNothing) {
  shown();
  // The width is fine and the height is not; both are read before the window is touched, so
  // nothing is half applied.
  EXPECT_THROW(overlay->api_call("resize", nlohmann::json::array({300, "tall"})), std::invalid_argument);
  EXPECT_THROW(overlay->api_call("resize", nlohmann::json::array({300})), std::invalid_argument);
  // The number does not fit a double, so the parser, told not to throw, returns a discarded value
  // instead of an array.
  EXPECT_THROW(overlay->api_call("resize", nlohmann::json::parse("[1e999, 2]", nullptr, false)),
               std::exception);
  EXPECT_TRUE(host.take_calls().empty());
  EXPECT_EQ(overlay->api_call("resize", nlohmann::json::array({300.7, 400.2})), true);
  // The fractions are cut, and the panel is anchored again: 1280 - 24 - 300 = 956.
  EXPECT_EQ(host.take_calls(), (std::vector<std::string>{"resize 300x400", "move 956,24"}));
  EXPECT_THROW(overlay->api_call("format_disk", nlohmann::json::array()), std::invalid_argument);
}

TEST_F(OverlayTest, TheBridgeWorkerAnswersInOrder) {
  shown();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<bool, std::string>> replies;
  {
    // The inner scope ends the worker before the replies are read below without the lock.
    BridgeWorker worker(*overlay);
    auto reply = [&](bool ok, const std::string& text) {
      std::lock_guard lk(mu);
      replies.emplace_back(ok, text);
      cv.notify_all();
    };
    worker.post("lock", "[]", reply);
    worker.post("resize", "[\"x\", 1]", reply);
    worker.post("open_url", "[\"https://a.test\"]", reply);
    worker.post("nope", "[]", reply);
    worker.post("lock", zorvik::testing::nested_arrays(), reply);
    std::unique_lock lk(mu);
    // The time limit guards against a hang; the size check after the block then reports the
    // missing replies.
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return replies.size() == 5; });
  }
  ASSERT_EQ(replies.size(), 5u);
  // A success carries the result as JSON text, a failure the message of the error. A failed
  // operation does not stop the ones queued after it.
  EXPECT_EQ(replies[0], (std::pair<bool, std::string>{true, "true"}));
  EXPECT_FALSE(replies[1].first);
  EXPECT_EQ(replies[1].second, "width is not a whole number: \"x\"");
  EXPECT_EQ(replies[2], (std::pair<bool, std::string>{true, "true"}));
  EXPECT_EQ(replies[3], (std::pair<bool, std::string>{false, "unknown operation: nope"}));
  EXPECT_EQ(replies[4], (std::pair<bool, std::string>{false, "nested deeper than 256 levels"}));
}

// Local pages load when their path, with its dots resolved, lies inside the page folder; the
// folder itself does not count, and neither does uix, which shares its first letters. The host
// must be empty or localhost. Web addresses go to the browser if the scheme is in small letters,
// while the file scheme is taken in either case.
TEST(Navigation, OnlyOurPageLoads) {
  const std::filesystem::path ui = "/opt/murvane/zorvik/overlay/ui";
  const std::vector<std::pair<std::string, Navigation>> cases = {
      {"file:///opt/murvane/zorvik/overlay/ui/index.html", Navigation::load},
      {"file:///opt/murvane/zorvik/overlay/ui/index.html?t=1#x", Navigation::load},
      {"file://localhost/opt/murvane/zorvik/overlay/ui/sub/frame.html", Navigation::load},
      {"FILE:///opt/murvane/zorvik/overlay/ui/a%20b.html", Navigation::load},
      {"file:///opt/murvane/zorvik/overlay/ui/../ui/index.html", Navigation::load},
      {"file:///opt/murvane/zorvik/overlay/ui/../secret.html", Navigation::ignore},
      {"file:///opt/murvane/zorvik/overlay/ui%2F..%2F..%2Fx.html", Navigation::ignore},
      {"file:///opt/murvane/zorvik/overlay/uix/index.html", Navigation::ignore},
      {"file:///opt/murvane/zorvik/overlay/ui", Navigation::ignore},
      {"file:///opt/murvane/zorvik/overlay/ui/", Navigation::ignore},
      {"file://evil.test/opt/murvane/zorvik/overlay/ui/index.html", Navigation::ignore},
      {"file:///etc/passwd", Navigation::ignore},
      {"file:///opt/murvane/zorvik/overlay/ui/%00.html", Navigation::ignore},
      {"data:text/html,<script>1</script>", Navigation::ignore},
      {"about:blank", Navigation::ignore},
      {"about:srcdoc", Navigation::ignore},
      {"javascript:alert(1)", Navigation::ignore},
      {"https://murvane.app/terms", Navigation::browser},
      {"http://x.test", Navigation::browser},
      {"HTTPS://x.test", Navigation::ignore},
      {"ws://127.0.0.1:9701", Navigation::ignore},
  };
  for (const auto& [uri, want] : cases) EXPECT_EQ(decide_navigation(uri, ui), want) << uri;
  EXPECT_EQ(file_uri("/opt/a b/ui/index.html"), "file:///opt/a%20b/ui/index.html");
  // Ties both directions together: the address the panel builds for its own page must be one it
  // lets load.
  EXPECT_TRUE(is_page_uri(file_uri(ui / "index.html"), ui));
}

// ASCII digits alone are accepted: no sign, no spaces, no digits of other scripts. A number too
// large for a long is refused, not cut.
TEST(EnginePid, Table) {
  const std::vector<std::pair<std::string, std::optional<long>>> cases = {
      {"4711", 4711}, {"", {}}, {"+4711", {}}, {"-1", {}}, {"4711 ", {}}, {" 4711", {}},
      {"12a", {}},    {"0", 0}, {"99999999999999999999", {}}, {"\xD9\xA3", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(engine_pid_from(text), want) << text;
}

// ---------------------------------------------------------------------------
// Closing.

TEST_F(OverlayTest, QuitTwiceStartsOneCloserAndEndsWithThree) {
  // The second quit finds a closer already started and adds none. The exit code is set by quit()
  // itself, before the closer has run.
  shown();
  overlay->quit();
  overlay->quit();
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(overlay->exit_code(), 3);
  run_threads();
  EXPECT_EQ(host.destroys, 1);
  // A destroy that works lets the program end in the normal way, so the forced exit is not used.
  EXPECT_TRUE(exits.empty());
}

// The closer from close() is reused, but the code changes to 3, so a user's quit still shows in
// the result.
TEST_F(OverlayTest, AQuitAfterTheEngineCloseStillGivesThree) {
  shown();
  overlay->close();
  overlay->quit();
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(overlay->exit_code(), 3);
}

TEST_F(OverlayTest, CloseBeforeTheWindowIsShownEndsAtOnce) {
  host.shown = false;
  OverlayServices s = services();
  // The controller is built by hand because the wait has to be set before the services are handed
  // over.
  s.close_wait_s = 0.25;
  Overlay o(cfg, ws, s);
  o.attach_window(&host);
  o.close();
  run_threads();
  EXPECT_EQ(host.waited, std::vector<double>{0.25});
  // The window did not appear within the wait, so there is nothing to destroy and the process is
  // ended directly with 0.
  EXPECT_EQ(host.destroys, 0);
  EXPECT_EQ(exits, std::vector<int>{0});
}

// After a failed destroy the window's loop might go on forever; the exit is forced instead and
// keeps the code set by quit().
TEST_F(OverlayTest, ADestroyThatFailsEndsTheProcess) {
  shown();
  host.destroy_throws = true;
  overlay->quit();
  run_threads();
  EXPECT_EQ(exits, std::vector<int>{3});
}

// No host is attached, so the closer goes straight to the exit without waiting.
TEST_F(OverlayTest, CloseWithoutAWindowEndsAtOnce) {
  Overlay o(cfg, ws, services());
  o.close();
  run_threads();
  EXPECT_EQ(exits, std::vector<int>{0});
}

// ---------------------------------------------------------------------------
// The tray.

TEST(TrayLanguage, SettingThenSystem) {
  // A setting of en or tr decides by itself. Other values, auto and de alike, ask the system, and
  // a system call that throws gives English.
  auto tr = [] { return std::string("tr"); };
  auto en = [] { return std::string("en"); };
  auto broken = []() -> std::string { throw std::runtime_error("no locale"); };
  EXPECT_EQ(tray_language("en", tr), "en");
  EXPECT_EQ(tray_language("tr", en), "tr");
  EXPECT_EQ(tray_language("auto", tr), "tr");
  EXPECT_EQ(tray_language("auto", en), "en");
  EXPECT_EQ(tray_language("de", tr), "tr");
  EXPECT_EQ(tray_language("auto", broken), "en");
  EXPECT_EQ(tray_texts("tr", "Murvane"),
            (std::pair<std::string, std::string>{"Paneli g\xC3\xB6ster", "Murvane uygulamas\xC4\xB1n\xC4\xB1 kapat"}));
}

TEST_F(OverlayTest, TrayInTheSystemLanguageAndItsClicks) {
  system_lang = "tr";
  shown();
  ASSERT_TRUE(host.tray);
  EXPECT_EQ(host.tray->show_text, "Paneli g\xC3\xB6ster");
  // Buttons other than 1 start nothing, not even a thread.
  overlay->tray_click(3);
  overlay->tray_click(2);
  EXPECT_TRUE(threads.empty());
  overlay->tray_click(1);
  // The click hands its work over instead of doing it in the tray's callback, so the panel changes
  // once the thread runs.
  ASSERT_EQ(threads.size(), 1u);
  run_threads();
  EXPECT_TRUE(overlay->interactive());
  overlay->tray_item(1);
  run_threads();  // quit, then its closer
  EXPECT_EQ(overlay->exit_code(), 3);
  EXPECT_EQ(host.destroys, 1);
  overlay->remove_tray();
  overlay->remove_tray();
  // The second removal finds no tray and does not reach the host.
  EXPECT_EQ(host.tray_removals, 1);
}

// A failed build leaves the controller without a tray, so a later removal must not ask the host to
// remove an icon it never made.
TEST_F(OverlayTest, ATrayThatCannotBeBuiltIsNeverRemoved) {
  host.tray_error = "icon.ico: not an icon";
  shown();
  EXPECT_FALSE(OverlayPeer(*overlay).tray());
  overlay->remove_tray();
  EXPECT_EQ(host.tray_removals, 0);
}

}  // namespace
}  // namespace zorvik::overlay
