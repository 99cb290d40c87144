// The engine and its panel on the virtual X display (started by scripts/test
// with a window manager and a tray): `run` starts the control server and
// the real panel program, whose page (the test page, reporting to a
// loopback director) gets the engine's connection and opens the server
// with it; the engine's stop ends the panel and leaves no process and no
// window behind; the page's quit ends the panel and then the engine; a
// combination another client holds is listed as failed; a second `run`
// brings the first engine's hidden panel back and ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "director.h"
#include "support/engine_process.h"
#include "support/temp_dir.h"
#include "support/x11_tools.h"

namespace zorvik::overlay {
namespace {

using json = nlohmann::json;
using testing::Director;
using testing::window_geometry;
using testing::WindowGeometry;
using testing::x_tool;
using namespace std::chrono_literals;

// Whether the display repeats held keys, switched on first (the server's
// default, which a test before may have changed).
bool keys_repeat() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool on = false;
  if (!xcb_connection_has_error(c)) {
    const std::uint32_t mode = XCB_AUTO_REPEAT_MODE_ON;
    xcb_change_keyboard_control(c, XCB_KB_AUTO_REPEAT_MODE, &mode);
    xcb_get_keyboard_control_reply_t* r = xcb_get_keyboard_control_reply(c, xcb_get_keyboard_control(c), nullptr);
    on = r && r->global_auto_repeat == XCB_AUTO_REPEAT_MODE_ON;
    std::free(r);
  }
  xcb_disconnect(c);
  return on;
}

// A 16x16 icon file of one colour (32-bit image with an empty mask), as
// a Windows icon file holds it.
std::string icon_file(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::string out;
  auto u16 = [&](unsigned v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  auto u32 = [&](unsigned v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  constexpr unsigned SIDE = 16, PIXELS = SIDE * SIDE * 4, MASK = SIDE * 4, HEADER = 40;
  u16(0), u16(1), u16(1);  // an icon file with one image
  out.push_back(static_cast<char>(SIDE)), out.push_back(static_cast<char>(SIDE)), out.push_back(0), out.push_back(0);
  u16(1), u16(32), u32(HEADER + PIXELS + MASK), u32(22);
  u32(HEADER), u32(SIDE), u32(SIDE * 2), u16(1), u16(32), u32(0), u32(PIXELS + MASK), u32(0), u32(0), u32(0), u32(0);
  for (unsigned i = 0; i < SIDE * SIDE; ++i) {
    out.push_back(static_cast<char>(b)), out.push_back(static_cast<char>(g)), out.push_back(static_cast<char>(r));
    out.push_back(static_cast<char>(0xff));
  }
  out.append(MASK, '\0');
  return out;
}

// The share of a window's pixels (as the server has them) within 40 of
// the colour `rgb` on each channel.
double colour_share(const std::string& id, std::uint32_t rgb) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  double share = 0.0;
  if (!xcb_connection_has_error(c)) {
    const auto window = static_cast<xcb_window_t>(std::stoul(id, nullptr, 0));
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (g && g->width > 0 && g->height > 0) {
      xcb_get_image_reply_t* img = xcb_get_image_reply(
          c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, g->width, g->height, ~0u), nullptr);
      if (img && (g->depth == 24 || g->depth == 32)) {
        const std::uint8_t* px = xcb_get_image_data(img);
        const int n = xcb_get_image_data_length(img) / 4;
        int near = 0;
        auto close = [](int a, int b) { return a - b <= 40 && b - a <= 40; };
        for (int i = 0; i < n; ++i) {
          const std::uint8_t* p = px + 4 * i;  // blue, green, red, unused
          near += close(p[2], (rgb >> 16) & 0xff) && close(p[1], (rgb >> 8) & 0xff) && close(p[0], rgb & 0xff);
        }
        share = n > 0 ? static_cast<double>(near) / n : 0.0;
      }
      std::free(img);
    }
    std::free(g);
  }
  xcb_disconnect(c);
  return share;
}

// Lets the panel's periodic watchers (hover every 80 ms) see where the
// pointer is now. Not a bound on anything: a fault shows as an extra event.
void dwell() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

// Another X client holding a key combination on the root window, in every
// Lock/NumLock variant as a desktop's shortcut daemon does. While it holds
// the combination, the server gives its presses to this client alone.
class KeyHolder {
 public:
  KeyHolder(std::uint16_t mods, xcb_keysym_t keysym) : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    code_ = keycode_for(keysym);
    held_ = code_ != 0;
    static constexpr std::uint16_t LOCKS[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
    for (const std::uint16_t extra : LOCKS) {
      if (!held_) break;
      xcb_generic_error_t* e =
          xcb_request_check(c_, xcb_grab_key_checked(c_, 1, root, static_cast<std::uint16_t>(mods | extra), code_,
                                                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      held_ = e == nullptr;
      std::free(e);
    }
  }
  // The server drops the grabs with the connection.
  ~KeyHolder() { xcb_disconnect(c_); }
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;

  bool held() const { return held_; }
  // Waits for a press of the held key (the guard only ends a hang).
  bool pressed() {
    const auto until = std::chrono::steady_clock::now() + testing::GUARD;
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        const bool hit = (ev->response_type & 0x7f) == XCB_KEY_PRESS &&
                         reinterpret_cast<xcb_key_press_event_t*>(ev)->detail == code_;
        std::free(ev);
        if (hit) return true;
      }
      if (xcb_connection_has_error(c_)) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    }
  }

 private:
  // The first keycode whose mapping holds `keysym`, or 0.
  xcb_keycode_t keycode_for(xcb_keysym_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    xcb_keycode_t found = 0;
    if (r) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
      const int per = r->keysyms_per_keycode;
      for (int i = 0; i < count * per && !found; ++i) {
        if (syms[i] == keysym) found = static_cast<xcb_keycode_t>(setup->min_keycode + i / per);
      }
      std::free(r);
    }
    return found;
  }

  xcb_connection_t* c_;
  xcb_keycode_t code_ = 0;
  bool held_ = false;
};

// The window the window manager has active, as a number (0 for none).
long active_window_id() {
  const std::string out = x_tool("xprop -root _NET_ACTIVE_WINDOW");
  const auto at = out.find("# 0x");
  return at == std::string::npos ? 0 : std::strtol(out.c_str() + at + 2, nullptr, 16);
}

// The ids of the windows of our class ("Murvane"): the panel, the tray
// icon and GTK's hidden helpers.
std::vector<std::string> our_windows() {
  std::vector<std::string> ids;
  std::istringstream in(x_tool("xdotool search --class '^Murvane$'"));
  for (std::string id; std::getline(in, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

// The panel windows on the display (ours with an opacity).
std::vector<std::string> panel_windows() {
  std::vector<std::string> ids;
  for (const auto& id : our_windows()) {
    if (x_tool("xprop -id " + id).find("_NET_WM_WINDOW_OPACITY") != std::string::npos) ids.push_back(id);
  }
  return ids;
}

// The panel's window, or "".
std::string panel_window() {
  const auto ids = panel_windows();
  return ids.empty() ? "" : ids.front();
}

// The tray icon's window (ours, embedded, mapped), or "".
std::string tray_window() {
  for (const auto& id : our_windows()) {
    if (x_tool("xprop -id " + id).find("_XEMBED_INFO") == std::string::npos) continue;
    if (x_tool("xwininfo -id " + id).find("IsViewable") != std::string::npos) return id;
  }
  return "";
}

// The tray's menu while it is open (a mapped pop-up menu window), or "".
std::string open_menu() {
  // Menus are override-redirect children of the root, unmanaged.
  std::istringstream in(x_tool("xwininfo -root -children"));
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("0x");
    if (at == std::string::npos || line.find("children") != std::string::npos) continue;
    const std::string id = line.substr(at, line.find(' ', at) - at);
    if (x_tool("xprop -id " + id + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_POPUP_MENU") == std::string::npos)
      continue;
    if (x_tool("xwininfo -id " + id).find("IsViewable") != std::string::npos) return id;
  }
  return "";
}

// The parent of process `pid`, or -1 when there is no such process.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

class EnginePanelX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "scripts/test starts the virtual display";
    ASSERT_TRUE(panel_window().empty()) << "a panel of an earlier test is still on the display";
    testing::install_page(dir, director);
    write_config(false);
  }
  void write_config(bool hover_unlock, const std::string& more_overlay = "") {
    config_ = dir.write("config.yaml", "overlay:\n  port: " + std::to_string(port) + "\n  hover_unlock: " +
                                           (hover_unlock ? "true" : "false") + "\n" + more_overlay +
                                           "vrchat:\n  osc_enabled: false\n");
  }
  // The interactivity reports that arrived and were not read yet, after a
  // bridge round trip through the page (which the page answers after any
  // report the panel gave it before).
  int unread_interactive() {
    director.call("info");
    int n = 0;
    for (const auto& m : director.all()) n += m["kind"] == "interactive";
    return n;
  }
  void TearDown() override {
    for (const auto& f : director.failures()) ADD_FAILURE() << f;
    // A panel the engine left behind would spoil every later display test.
    if (panel_pid > 0 && !process_gone(panel_pid)) ::kill(panel_pid, SIGKILL);
  }

  // `run` without a slot: the control server and the panel only.
  testing::EngineOptions run_options(std::vector<std::pair<std::string, std::string>> env = {}) const {
    testing::EngineOptions o;
    o.program = "murvane_test_panel";
    o.args = {"--config", config_.string(), "run", "--speak", "off"};
    o.display = true;
    o.env = {{"ZORVIK_TEST_UI_DIR", (dir / "ui").string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
  }
  void start(std::vector<std::pair<std::string, std::string>> env = {}, bool output_pipe = false,
             bool own_group = false) {
    testing::EngineOptions options = run_options(std::move(env));
    options.output_pipe = output_pipe;
    options.own_group = own_group;
    engine = std::make_unique<testing::EngineProcess>(dir, options);
    const json loaded = director.next("loaded");
    ASSERT_EQ(loaded["bridge"], "object") << engine->output();
    // (A result for an earlier panel may come first.)
    do {
      info = director.next("result");
    } while (!info.is_null() && info["op"] != "info");
    ASSERT_EQ(info["op"], "info") << info.dump();
    ASSERT_TRUE(info["ok"]) << info.dump();
    ASSERT_TRUE(testing::eventually([&] { return !(window = panel_window()).empty(); }, 60s)) << "no panel window";
    const std::string pid_prop = x_tool("xprop -id " + window + " _NET_WM_PID");
    const auto eq = pid_prop.find("= ");
    ASSERT_NE(eq, std::string::npos) << pid_prop;
    panel_pid = static_cast<pid_t>(std::atol(pid_prop.c_str() + eq + 2));
  }
  // Has the page open a link and gives back the pid the fake xdg-open wrote
  // to `browser_pid` (0, with the failure added, when there is none).
  pid_t open_link(const std::filesystem::path& browser_pid) {
    director.send({{"do", "call"}, {"op", "open_url"}, {"args", json::array({"https://example.com/yardim"})}});
    json opened;
    do {
      opened = director.next("result");
    } while (!opened.is_null() && opened["op"] != "open_url");
    if (opened["value"] != true) {
      ADD_FAILURE() << "the link was not opened: " << opened.dump();
      return 0;
    }
    if (!testing::eventually([&] { return std::filesystem::exists(browser_pid); }, 60s)) {
      ADD_FAILURE() << "no browser started";
      return 0;
    }
    return static_cast<pid_t>(std::stol(testing::read_file(browser_pid)));
  }

  // Held for the fixture's life: every engine it starts listens there.
  const testing::ReservedPort reserved;
  const int port = reserved.port();
  testing::TempDir dir;
  Director director;
  std::filesystem::path config_;
  std::unique_ptr<testing::EngineProcess> engine;
  json info;
  std::string window;
  pid_t panel_pid = -1;
};

TEST_F(EnginePanelX11, RunShowsThePanelWithTheServersTokenAndItsStopLeavesNothing) {
  start();
  // The panel is the engine's own child, and its page got the engine's
  // server: its port and a token that opens it (and no other does).
  EXPECT_EQ(parent_of(panel_pid), engine->pid());
  const json& v = info["value"];
  EXPECT_EQ(v.size(), 8u) << v.dump();
  EXPECT_EQ(v["host"], "127.0.0.1");
  EXPECT_EQ(v["port"], port);
  const std::string token = v.value("token", "");
  ASSERT_GE(token.size(), 16u) << v.dump();
  director.send({{"do", "server"}, {"port", port}, {"token", token + "x"}});
  const json refused = director.next("server");
  EXPECT_EQ(refused["type"], "") << refused.dump();
  director.send({{"do", "server"}, {"port", port}, {"token", token}});
  const json opened = director.next("server");
  EXPECT_EQ(opened["type"], "hello") << opened.dump();
  EXPECT_NE(engine->out().find("kontrol paneli: http://127.0.0.1:" + std::to_string(port) + "/"), std::string::npos)
      << engine->output();

  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(60s), 0) << engine->output();
  // The engine waited for its panel: no process, no window, no tray icon.
  EXPECT_TRUE(process_gone(panel_pid)) << "the panel outlived the engine";
  EXPECT_TRUE(testing::eventually([] { return our_windows().empty(); }, 10s)) << "a window of ours is still mapped";
  EXPECT_EQ(engine->out().find("[red]"), std::string::npos) << engine->output();
  // The stop ended the panel; its end was not taken for a crash.
  EXPECT_EQ(engine->out().find("panel closed"), std::string::npos) << engine->output();
}

TEST_F(EnginePanelX11, ThePagesQuitEndsThePanelAndThenTheEngine) {
  start();
  director.send({{"do", "call"}, {"op", "quit"}, {"args", json::array()}});
  EXPECT_EQ(engine->wait(60s), 0) << engine->output();
  EXPECT_TRUE(process_gone(panel_pid));
  EXPECT_TRUE(testing::eventually([] { return our_windows().empty(); }, 10s)) << "a window of ours is still mapped";
}

// The targets of process `pid`'s descriptors by number ("" when it is gone).
std::map<int, std::string> descriptors(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  const std::filesystem::path fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    out[std::stoi(e.path().filename().string())] = std::filesystem::read_symlink(e.path(), link_ec).string();
  }
  return out;
}

// Whether `fd` reaches its end (the last writer closed) within the guard,
// reading what comes before it.
bool reaches_end(int fd, std::chrono::milliseconds guard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A link the page opens goes to xdg-open, started as the engine starts its
// own: quiet, with no descriptor of ours and with default signals. The
// browser it leaves running (here one that lives on) holds nothing of the
// engine's, so the reader of the engine's output (`murvane run | tee log`)
// sees its end as soon as the engine has ended.
TEST_F(EnginePanelX11, TheBrowserOfALinkHoldsNothingOfTheEngine) {
  const std::filesystem::path bin = dir / "bin";
  const auto browser_pid = bin / "browser.pid";
  const auto opener_signals = bin / "signals.txt";  // of a program xdg-open runs
  dir.write("bin/xdg-open", "#!/bin/sh\n"
                            "grep -E '^Sig(Blk|Ign):' /proc/self/status > '" + opener_signals.string() + ".part'\n"
                            "mv '" + opener_signals.string() + ".part' '" + opener_signals.string() + "'\n"
                            "sleep 300 &\n"
                            "echo $! > '" + browser_pid.string() + ".part'\n"
                            "mv '" + browser_pid.string() + ".part' '" + browser_pid.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  start({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}, true);
  ASSERT_GE(engine->output_pipe(), 0);
  const pid_t browser = open_link(browser_pid);
  ASSERT_GT(browser, 0);
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); }
  } reap{browser};
  ASSERT_FALSE(process_gone(browser));

  // Standard output and error lead nowhere; nothing else of the panel's or
  // the engine's reaches the browser.
  const std::map<int, std::string> fds = descriptors(browser);
  for (const auto& [fd, target] : fds) {
    if (fd == 1 || fd == 2) {
      EXPECT_EQ(target, "/dev/null") << fd;
    }
    EXPECT_LE(fd, 2) << target;
  }
  EXPECT_EQ(fds.count(1), 1u);
  // What xdg-open starts has no signal blocked, and none of those the
  // engine and its panel handle or ignore (a hangup, a stop, a broken pipe)
  // ignored.
  std::istringstream sig_lines(testing::read_file(opener_signals));
  std::string blocked_label, blocked, ignored_label, ignored;
  sig_lines >> blocked_label >> blocked >> ignored_label >> ignored;
  ASSERT_EQ(blocked_label + ignored_label, "SigBlk:SigIgn:") << testing::read_file(opener_signals);
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u) << blocked;
  const unsigned long long ignored_set = std::stoull(ignored, nullptr, 16);
  for (const int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
    EXPECT_EQ(ignored_set & (1ull << (sig - 1)), 0u) << ::strsignal(sig) << " is ignored: " << ignored;
  }

  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(60s), 0) << engine->output();
  EXPECT_TRUE(reaches_end(engine->output_pipe(), 30s)) << "the engine's output stays open after its end";
  EXPECT_FALSE(process_gone(browser)) << "the stand-in browser ended early; the case shows nothing";
  EXPECT_TRUE(testing::eventually([] { return our_windows().empty(); }, 10s)) << "a window of ours is still mapped";
}

// The session a process belongs to (its leader's pid), or -1 when it is gone.
pid_t session_of(pid_t pid) { return ::getsid(pid); }

// Whether process `pid` still runs: a signal's end leaves a zombie until
// whoever inherited it reaps it, and a zombie answers kill(pid, 0) too.
bool still_runs(pid_t pid) {
  const std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// The variables of process `pid` by name.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> out;
  std::istringstream all(testing::read_file("/proc/" + std::to_string(pid) + "/environ"));
  std::string entry;
  while (std::getline(all, entry, '\0')) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

// A link the page opens belongs to the user's desktop: xdg-open runs in a
// session of its own, as a desktop's launcher starts it, so a terminal's
// Ctrl+C (SIGINT to the foreground process group: the engine and all it
// started in its group) ends the engine and its panel and leaves the
// browser running. Here xdg-open stays as the browser itself (it execs a
// long-lived program), and it still holds nothing of the engine's.
TEST_F(EnginePanelX11, TheBrowserOfALinkOutlivesATerminalsCtrlC) {
  const std::filesystem::path bin = dir / "bin";
  const auto browser_pid = bin / "browser.pid";
  dir.write("bin/xdg-open", "#!/bin/sh\n"
                            "echo $$ > '" + browser_pid.string() + ".part'\n"
                            "mv '" + browser_pid.string() + ".part' '" + browser_pid.string() + "'\n"
                            "exec sleep 300\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  start({{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}, false, true);
  ASSERT_EQ(::getpgid(engine->pid()), engine->pid()) << "the engine leads no process group";
  ASSERT_EQ(::getpgid(panel_pid), engine->pid()) << "the panel is not in the engine's process group";
  const pid_t browser = open_link(browser_pid);
  ASSERT_GT(browser, 0);
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); }
  } reap{browser};
  // The script has become the browser: the pid it wrote runs sleep.
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::read_file("/proc/" + std::to_string(browser) + "/comm") == "sleep\n"; }, 60s));

  // A session and a process group of its own, led by itself.
  EXPECT_EQ(session_of(browser), browser);
  EXPECT_EQ(::getpgid(browser), browser);
  EXPECT_NE(session_of(browser), session_of(engine->pid()));
  // Nothing of the engine's: the standard streams lead nowhere, no other
  // descriptor, neither the control token nor the engine's pid.
  for (const auto& [fd, target] : descriptors(browser)) {
    if (fd == 1 || fd == 2) {
      EXPECT_EQ(target, "/dev/null") << fd;
    }
    EXPECT_LE(fd, 2) << target;
  }
  const auto env = environment_of(browser);
  EXPECT_FALSE(env.empty());
  EXPECT_EQ(env.count(std::string("ZORVIK_CONTROL_TOKEN")), 0u);
  EXPECT_EQ(env.count(std::string("ZORVIK_ENGINE_PID")), 0u);

  engine->signal_group(SIGINT);
  EXPECT_EQ(engine->wait(60s), 0) << engine->output();
  EXPECT_TRUE(process_gone(panel_pid)) << "the panel outlived the engine";
  EXPECT_TRUE(still_runs(browser)) << "the terminal's Ctrl+C ended the browser of a link";
  EXPECT_TRUE(testing::eventually([] { return our_windows().empty(); }, 10s)) << "a window of ours is still mapped";
}

// The keyboard repeats a held key; the combination runs its action once per
// hold, and again only after a release.
TEST_F(EnginePanelX11, AHeldInteractivityKeyFiresOnce) {
  ASSERT_TRUE(keys_repeat()) << "the display does not repeat held keys";
  start();
  x_tool("xdotool keydown ctrl+shift+space");
  // Held past the repeat delay (660 ms) and several repeats (25 a second).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  x_tool("xdotool keyup ctrl+shift+space");
  EXPECT_EQ(director.next("interactive")["on"], true);
  x_tool("xdotool key ctrl+shift+space");
  EXPECT_EQ(director.next("interactive")["on"], false);
  dwell();
  EXPECT_EQ(unread_interactive(), 0) << "the held key fired more than once";
}

// A hover unlock lasts while the pointer stays within the 16-pixel margin
// around the panel (right and bottom edges exclusive, so 15 px beyond them
// and 16 px before the left edge are still near) and ends beyond it.
TEST_F(EnginePanelX11, HoverStaysUnlockedAt15PxAndLocksAt16) {
  write_config(true);
  x_tool("xdotool mousemove 10 700");
  start();
  const auto [x, y, width, height, viewable] = window_geometry(window);
  ASSERT_GT(width, 0) << "no geometry for the panel's window " << window;
  auto move = [](int px, int py) { x_tool("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py)); };

  move(x + 20, y + 20);
  EXPECT_EQ(director.next("interactive")["on"], true);
  // At the margin's far end beyond the right, bottom and left edges, then
  // back inside: a lock on the way would show as a second unlock.
  move(x + width + 15, y + 20);
  dwell();
  move(x + 20, y + height + 15);
  dwell();
  move(x - 16, y + 20);
  dwell();
  move(x + 20, y + 20);
  dwell();
  EXPECT_EQ(unread_interactive(), 0) << "the panel locked within 15 px of its edge";

  move(x + width + 16, y + 20);
  const json off = director.next("interactive");
  EXPECT_EQ(off["on"], false);
  EXPECT_EQ(off["reason"], "hover");
  dwell();
  EXPECT_EQ(unread_interactive(), 0);
}

// The tray shows the page folder's icon.ico, and a built-in image of the
// panel's accent colour when there is none.
TEST_F(EnginePanelX11, TheTrayShowsTheIconFileElseTheBuiltInImage) {
  constexpr std::uint32_t RED = 0xe01010, ACCENT = 0x5b8cff;
  for (const bool with_file : {true, false}) {
    SCOPED_TRACE(with_file ? "icon.ico" : "no icon file");
    std::filesystem::remove(dir / "ui/icon.ico");
    if (with_file) dir.write("ui/icon.ico", icon_file(0xe0, 0x10, 0x10));
    start();
    std::string tray;
    ASSERT_TRUE(testing::eventually([&] { return !(tray = tray_window()).empty(); }, 60s)) << "no tray icon";
    const std::uint32_t want = with_file ? RED : ACCENT, other = with_file ? ACCENT : RED;
    EXPECT_TRUE(testing::eventually([&] { return colour_share(tray, want) > 0.3; }, 10s))
        << "share " << colour_share(tray, want);
    EXPECT_LT(colour_share(tray, other), 0.05);
    director.send({{"do", "call"}, {"op", "quit"}, {"args", json::array()}});
    EXPECT_EQ(engine->wait(60s), 0) << engine->output();
    ASSERT_TRUE(testing::eventually([] { return our_windows().empty(); }, 10s));
  }
}

// The tray menu speaks the interface language (the setting, else the
// session's locale), and its second item quits: the panel ends, and the
// engine after it.
TEST_F(EnginePanelX11, TheTrayMenuSpeaksTheInterfaceLanguageAndItsQuitEndsTheEngine) {
  struct Case {
    const char* language;
    const char* locale;
    const char* expect;
  };
  // The setting wins over the locale; "auto" follows the locale.
  const Case cases[] = {{"en", "tr_TR.UTF-8", "en"}, {"auto", "tr_TR.UTF-8", "tr"}};
  std::map<std::string, int> width_of;  // menu width by the language expected
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " with " + c.locale);
    config_ = dir.write("config.yaml", "overlay:\n  port: " + std::to_string(port) +
                                           "\n  hover_unlock: false\nui:\n  language: " + c.language +
                                           "\nvrchat:\n  osc_enabled: false\n");
    start({{"LC_ALL", c.locale}});
    std::string tray;
    ASSERT_TRUE(testing::eventually([&] { return !(tray = tray_window()).empty(); }, 60s)) << "no tray icon";
    const WindowGeometry t = window_geometry(tray);
    x_tool("xdotool mousemove " + std::to_string(t.x + t.width / 2) + " " + std::to_string(t.y + t.height / 2) +
       " click 3");
    std::string menu;
    ASSERT_TRUE(testing::eventually([&] { return !(menu = open_menu()).empty(); }, 20s)) << "no menu";
    const WindowGeometry m = window_geometry(menu);
    ASSERT_GT(m.width, 0);
    width_of[c.expect] = m.width;
    // The lower of the two items.
    x_tool("xdotool mousemove " + std::to_string(m.x + m.width / 2) + " " + std::to_string(m.y + m.height * 3 / 4) +
       " click 1");
    EXPECT_EQ(engine->wait(60s), 0) << engine->output();
    EXPECT_TRUE(process_gone(panel_pid));
    ASSERT_TRUE(testing::eventually([] { return our_windows().empty(); }, 10s));
  }
  // "Paneli göster" and "Murvane uygulamasını kapat" are the longer texts.
  EXPECT_GT(width_of["tr"], width_of["en"]);
}

// Another client holds the hide combination before the engine starts: the
// panel lists the text, as configured, among its failed hotkeys; the other
// combination still works, and presses of the held one reach the holder,
// not the panel.
TEST_F(EnginePanelX11, ACombinationGrabbedElsewhereIsFailedAndTheOtherStillWorks) {
  KeyHolder holder(XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL, 'h');
  ASSERT_TRUE(holder.held()) << "ctrl+shift+h is held by a client of an earlier test";
  write_config(false, "  hotkey_hide: shift+CTRL+h\n");
  start();
  json v = info["value"];  // (a missing member reads as null)
  EXPECT_EQ(v["failed_hotkeys"], json::array({"shift+CTRL+h"})) << v.dump();
  EXPECT_EQ(v["hotkey_hide"], "Shift+Ctrl+H");
  EXPECT_EQ(v["hotkey"], "Ctrl+Shift+Space");

  // Each wait below ends on an event; the first one missing ends the test,
  // so that the hang guards do not add up.
  x_tool("xdotool key ctrl+shift+space");
  ASSERT_EQ(director.next("interactive")["on"], true);
  // Had the panel taken the held combination, it would have hidden and
  // locked itself (a report the round trip would bring).
  x_tool("xdotool key ctrl+shift+h");
  ASSERT_TRUE(holder.pressed()) << "the holder never saw its combination";
  EXPECT_EQ(unread_interactive(), 0);
  EXPECT_TRUE(window_geometry(window).viewable);
  x_tool("xdotool key ctrl+shift+space");
  ASSERT_EQ(director.next("interactive")["on"], false);

  engine->signal(SIGINT);
  EXPECT_EQ(engine->wait(60s), 0) << engine->output();
  EXPECT_TRUE(testing::eventually([] { return our_windows().empty(); }, 10s)) << "a window of ours is still mapped";
}

// A second `run` while the first engine's panel is hidden finds the running
// engine: the panel comes back unlocked, and the second process ends with 0
// without a log, a box or a panel of its own. The first engine and its
// panel go on. Hidden by the user, the panel stays and is in front, and the
// hide key hides it again; hidden because the game is missing, the game
// watch hides (and locks) it again at its next look.
TEST_F(EnginePanelX11, ASecondRunShowsTheHiddenPanelAndEndsWithZero) {
  struct Case {
    const char* name;
    const char* overlay;  // more of the settings' overlay section
    bool by_user;         // hidden with the hide key, else by the game watch
  };
  const Case cases[] = {{"hidden by the user", "", true}, {"hidden without the game", "  only_with_vrchat: true\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(false, c.overlay);
    start();
    if (c.by_user) x_tool("xdotool key ctrl+shift+h");
    ASSERT_TRUE(testing::eventually([&] { return !window_geometry(window).viewable; }, 60s)) << "not hidden";

    // The same user's session: the first engine's runtime folder, where its
    // lock and its panel's show request live; a data folder of its own, to
    // see that it writes no log.
    testing::TempDir second_dir;
    testing::EngineProcess second(second_dir, run_options({{"XDG_RUNTIME_DIR", dir.path().string()}}));
    // Each wait below ends on an event; the first one missing ends the
    // test, so that the hang guards do not add up.
    ASSERT_EQ(second.wait(60s), 0) << second.output();
    json on = director.next("interactive");
    ASSERT_EQ(on["on"], true) << on.dump();
    if (c.by_user) {
      ASSERT_TRUE(testing::eventually([&] { return window_geometry(window).viewable; }, 60s)) << "still hidden";
      ASSERT_TRUE(testing::eventually([&] { return active_window_id() == std::stol(window, nullptr, 0); }, 60s))
          << "the panel is not in front";
    }

    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(second.err().find("already running"), std::string::npos) << second.err();
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(second_dir / "data", ec)) {
      EXPECT_NE(e.path().extension(), ".log") << e.path();
    }
    EXPECT_TRUE(engine->running());
    EXPECT_FALSE(process_gone(panel_pid));
    EXPECT_EQ(panel_windows(), std::vector<std::string>{window});
    const json again = director.call("info");
    EXPECT_EQ(again["value"]["token"], info["value"]["token"]) << again.dump();

    // The user's hiding was undone, so the hide key hides (and locks)
    // again; the game watch, still without a game, does so by itself.
    if (c.by_user) x_tool("xdotool key ctrl+shift+h");
    ASSERT_EQ(director.next("interactive")["on"], false);
    ASSERT_TRUE(testing::eventually([&] { return !window_geometry(window).viewable; }, 60s)) << "not hidden again";

    engine->signal(SIGINT);
    EXPECT_EQ(engine->wait(60s), 0) << engine->output();
    EXPECT_TRUE(process_gone(panel_pid)) << "the panel outlived the engine";
    ASSERT_TRUE(testing::eventually([] { return our_windows().empty(); }, 10s)) << "a window of ours is still mapped";
  }
}

}  // namespace
}  // namespace zorvik::overlay
