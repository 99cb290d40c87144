// The real panel window on the virtual X display (started by scripts/test
// with a window manager and a tray; one case starts a display of its own
// without them): the panel program shows the test page, which reports to and
// obeys a loopback director over two WebSockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "director.h"
#include "private_display.h"
#include "stream_lines.h"
#include "support/temp_dir.h"
#include "support/x11_tools.h"
#include "zorvik/app/instance.h"
#include "zorvik/overlay/rules.h"
#include "zorvik/platform/process.h"

// Drives the panel program from outside, as a user would, and checks what an X client, the page
// and the log can see of it. start() launches the program with its own data directory and
// settings, then stores the page's info answer in info_ and the panel's window id in id_, which
// the test bodies use. Keys, clicks and window properties go through X command-line tools, while
// calls and reports of the page go through the director. Effects on the display or on disk come at
// no fixed moment, so they are polled with eventually(). A changed config must be written before
// start().
extern char** environ;

namespace zorvik::overlay {
namespace {

using json = nlohmann::json;
using testing::Director;
using testing::glib_complaints;
using testing::GUARD;
using testing::PrivateDisplay;
using testing::StreamLines;
using testing::window_geometry;
using testing::WindowGeometry;
using testing::x_tool;

// Waits (by polling the display, hang guard only) until `done` holds.
template <class F>
bool eventually(F done) {
  // Uses the steady clock, so a change of the wall clock cannot shorten or stretch the wait. The
  // limit is checked between calls of `done`, not during one, and a state that comes and goes
  // between two polls 50 ms apart can be missed.
  const auto until = std::chrono::steady_clock::now() + GUARD;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The id as hexadecimal text, cut out of the xprop line: from "window id # 0x1400003" the search
// finds "# 0x", skips two characters and keeps "0x1400003". Text that ends with the id works too,
// since substr clamps the length. Empty when the property holds no id.
std::string active_window() {
  const std::string out = x_tool("xprop -root _NET_ACTIVE_WINDOW");
  const auto at = out.find("# 0x");
  if (at == std::string::npos) return "";
  return out.substr(at + 2, out.find_first_not_of("0123456789abcdefx", at + 2) - (at + 2));
}

// Base 0 lets the prefix decide, so xprop's "0x1400003" and xdotool's decimal "20971523" give the
// same number and can be compared. Empty text makes stol throw, so callers check for it first.
long as_number(const std::string& id) { return std::stol(id, nullptr, 0); }

// The window holding the X server's input focus (0 for none or the pointer
// root). Read from the server itself: the window manager's active-window
// property can still name a closed window whose id a new one reuses.
long input_focus() {
  const std::string out = x_tool("xdotool getwindowfocus");
  const auto at = out.find_first_of("0123456789");
  return at == std::string::npos ? 0 : std::stol(out.substr(at));
}

// The stand-in game window (tools/fake_game), its report lines collected.
class Game {
 public:
  // `args` is taken by value because argv points into its strings, which must stay put until
  // posix_spawn returns. The program path goes in first, before any pointer is taken, as the
  // insert moves the strings.
  explicit Game(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end; its standard error stays that of
    // the test.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    args.insert(args.begin(), std::string(ZORVIK_BINARY_DIR) + "/bin/zorvik_fake_game");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Started in the constructor's body, when the mutex, the condition variable and the list
    // already exist. It runs until the pipe reports its end, which needs every write end closed,
    // the parent's own copy included; that is why the parent closes it just above.
    reader_ = std::thread([this, fd = fds[0]] {
      FILE* in = ::fdopen(fd, "r");
      // A line of more than 255 characters arrives in pieces, each stored as an entry of its own;
      // only the last piece loses a newline.
      char line[256];
      while (in && std::fgets(line, sizeof line, in)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::lock_guard lk(mu_);
        lines_.push_back(text);
        cv_.notify_all();
      }
      if (in) std::fclose(in);
    });
  }
  ~Game() { stop(); }
  // May be called again: pid_ at 0 skips the kill and a joined thread is no longer joinable. The
  // kill must come before the join, because the reader returns only once the child's end of the
  // pipe is closed.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
    if (reader_.joinable()) reader_.join();
  }
  // The first line that begins with `prefix` (hang guard only).
  std::string wait_line(const std::string& prefix) {
    // Looks through all lines collected so far, so one printed before the call counts as well.
    // Nothing is removed: a second call with the same prefix returns the same old line at once. To
    // see a new event, compare count() before and after.
    std::unique_lock lk(mu_);
    std::string found;
    cv_.wait_for(lk, GUARD, [&] {
      for (const auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      return false;
    });
    EXPECT_FALSE(found.empty()) << "the game never printed '" << prefix << "'";
    return found;
  }
  int count(const std::string& prefix) {
    std::lock_guard lk(mu_);
    int n = 0;
    // rfind with position 0 matches at the start of the line only; the comparison adds 1 or 0.
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  pid_t pid_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class PanelX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "scripts/test starts the virtual display";
    testing::install_page(dir, director);
    // The script writes the environment first, then the argument count and each argument on a line
    // of its own to a temporary file, and renames that last. Once "opened" exists, both files are
    // therefore complete, and a test need only wait for that one name.
    dir.write("bin/xdg-open", "#!/bin/sh\nenv > \"" + (dir / "opened.env").string() + "\"\nprintf '%s\\n' \"$#\" \"$@\" > \"" + (dir / "opened").string() + ".tmp\"\nmv \"" +
                                  (dir / "opened").string() + ".tmp\" \"" + (dir / "opened").string() + "\"\n");
    std::filesystem::permissions(dir / "bin/xdg-open", std::filesystem::perms::owner_all);
    config_ = dir.write("config.yaml", "overlay:\n  port: 9779\n  hover_unlock: false\n");
  }
  // Runs after a failed test too, so the panel may be missing, ended or still running; poll()
  // gives a value once it has ended. A running one is killed before the output readers go, so that
  // its ends of the pipes are closed by then.
  void TearDown() override {
    for (const auto& f : director.failures()) ADD_FAILURE() << f;
    if (panel_ && !panel_->poll()) {
      panel_->kill();
      panel_->wait_for(10);
    }
    out_.reset();
    err_.reset();
  }

  // Entries of `extra` replace a default of the same name or are added. With `with_page` false it
  // returns as soon as a window exists, leaving info_ and id_ as they were. An ASSERT that fails
  // in here returns from this function alone, not from the test. A test may start a second panel
  // after the first has ended; the data directory is kept.
  void start(std::vector<std::pair<std::string, std::string>> extra = {}, bool with_page = true) {
    platform::SpawnOptions opts;
    opts.env = {{"ZORVIK_TEST_UI_DIR", (dir / "ui").string()},
                {"ZORVIK_DATA_DIR", (dir / "data").string()},
                {"ZORVIK_CONTROL_TOKEN", "tok-123"},
                {"ZORVIK_ENGINE_PID", ""},
                {"PATH", (dir / "bin").string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")},
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (auto& e : extra) {
      // Overwriting the existing entry keeps each name in the list once, so the result does not
      // hang on which of two equal names would win.
      auto have = std::find_if(opts.env.begin(), opts.env.end(), [&](const auto& v) { return v.first == e.first; });
      if (have != opts.env.end()) {
        have->second = e.second;
      } else {
        opts.env.push_back(e);
      }
    }
    opts.workdir = dir.path();
    std::string error;
    auto child = platform::spawn_piped(
        {std::string(ZORVIK_BINARY_DIR) + "/bin/murvane_test_panel", "--config", config_.string(), "overlay"}, opts,
        &error);
    ASSERT_TRUE(child) << error;
    panel_ = std::make_unique<platform::ChildProcess>(child->pid);
    out_ = std::make_unique<StreamLines>(std::move(child->out), "panel out");
    err_ = std::make_unique<StreamLines>(std::move(child->err), "panel err");
    if (!with_page) {
      ASSERT_TRUE(eventually([&] { return !x_tool("xdotool search --class '^Murvane$'").empty(); })) << "no panel window";
      return;
    }
    const json loaded = director.next("loaded");
    ASSERT_EQ(loaded["bridge"], "object");
    // (A result of an earlier panel may come first.)
    do {
      // Skips other answers, such as the one to the quit call of a panel that ran before. A null
      // message ends the loop as well; without that check a missing answer would keep it going,
      // whereas now the assertion below reports it.
      info_ = director.next("result");
    } while (!info_.is_null() && info_["op"] != "info");
    ASSERT_EQ(info_["op"], "info");
    // The panel's window (the one with its opacity), not the tray icon's
    // or GTK's hidden ones.
    ASSERT_TRUE(eventually([&] {
      std::istringstream ids(x_tool("xdotool search --class '^Murvane$'"));
      for (std::string id; std::getline(ids, id);) {
        // xprop works on one window at a time, so each id of the class is asked in turn; empty
        // lines are skipped before a command is built from them.
        if (!id.empty() && x_tool("xprop -id " + id).find("_NET_WM_WINDOW_OPACITY") != std::string::npos) {
          id_ = id;
          return true;
        }
      }
      return false;
    })) << "no panel window";
  }
  // The panel's exit code, once it has ended; an end that GTK or WebKit
  // complained about on the way fails.
  int exit_code() {
    // The order matters: first the end of the process, then the rest of its error output, which is
    // complete only after that.
    EXPECT_TRUE(panel_->wait_for(60)) << "the panel did not end";
    for (const auto& line : glib_complaints(err_->finish())) ADD_FAILURE() << "the panel said: " << line;
    // -1 stands for no known exit code and differs from each code the tests expect.
    return panel_->poll().value_or(-1);
  }
  // The tray icon's window once a tray shows it (empty when none does).
  std::string tray_icon() {
    std::string icon;
    // The result is dropped on purpose: on a timeout `icon` is simply still empty, and the caller
    // asserts on that. Without a tray this takes the full guard time.
    eventually([&] {
      std::istringstream ids(x_tool("xdotool search --class '^Murvane$'"));
      for (std::string id; std::getline(ids, id);) {
        // _XEMBED_INFO is the property of windows made for embedding, as tray icons are. It can be
        // set before a tray has taken the window in, so the window must be viewable too.
        if (!id.empty() && x_tool("xprop -id " + id).find("_XEMBED_INFO") != std::string::npos &&
            window_geometry(id).viewable) {
          icon = id;
          return true;
        }
      }
      return false;
    });
    return icon;
  }

  // Declared first and thus destroyed last, after the members that use files in it.
  testing::TempDir dir;
  Director director;
  std::filesystem::path config_;
  std::unique_ptr<platform::ChildProcess> panel_;
  std::unique_ptr<StreamLines> out_, err_;
  // The whole answer message to the page's first info call: "op", "ok" and, under "value", the
  // info itself.
  json info_;
  // As xdotool prints it, in decimal; replaced at each start() that waits for the page.
  std::string id_;
};

TEST_F(PanelX11Test, ShowsThePageAndGivesItTheConnection) {
  start();
  ASSERT_TRUE(info_["ok"]) << info_.dump();
  const json& info = info_["value"];
  EXPECT_EQ(info.size(), 8u);
  EXPECT_EQ(info["token"], "tok-123");
  EXPECT_EQ(info["port"], 9779);
  EXPECT_EQ(info["host"], "127.0.0.1");
  EXPECT_EQ(info["hotkey"], "Ctrl+Shift+Space");
  EXPECT_EQ(info["failed_hotkeys"], json::array());

  const std::string props = x_tool("xprop -id " + id_);
  EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  // The property is a 32-bit share of full opacity, 4294967295. The number here is 0xEFEFEFEF,
  // which is 239/255 or about 94 percent.
  EXPECT_NE(props.find("_NET_WM_WINDOW_OPACITY(CARDINAL) = 4025479151"), std::string::npos) << props;
  EXPECT_NE(props.find("_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0"), std::string::npos) << props;
  EXPECT_NE(props.find("WM_NAME(UTF8_STRING) = \"Murvane\""), std::string::npos) << props;
  EXPECT_NE(input_focus(), as_number(id_)) << "the panel took the focus when it was shown";
  const WindowGeometry g = window_geometry(id_);
  EXPECT_EQ(g.width, 312);
  EXPECT_EQ(g.height, 400);
  // The panel sits 24 pixels from the right and top edges of a screen 1280 wide: its left edge is
  // at 944 and its right edge at 1256.
  EXPECT_EQ(g.x, 1280 - 24 - 312);
  EXPECT_EQ(g.y, 24);
}

TEST_F(PanelX11Test, HideHotkeyHidesAndShowsInteractivityHotkeyUnlocksAndLocks) {
  start();
  x_tool("xdotool key ctrl+shift+h");
  EXPECT_TRUE(eventually([&] { return !window_geometry(id_).viewable; }));
  x_tool("xdotool key ctrl+shift+h");
  EXPECT_TRUE(eventually([&] { return window_geometry(id_).viewable; }));

  x_tool("xdotool key ctrl+shift+space");
  json on = director.next("interactive");
  EXPECT_EQ(on["on"], true);
  EXPECT_EQ(on["reason"], "");
  // One id is hexadecimal text and the other decimal, so they are compared as numbers.
  EXPECT_TRUE(eventually([&] { return !active_window().empty() && as_number(active_window()) == as_number(id_); }));
  x_tool("xdotool key ctrl+shift+space");
  json off = director.next("interactive");
  EXPECT_EQ(off["on"], false);
}

TEST_F(PanelX11Test, PageQuitEndsWithThree) {
  start();
  // Once the tray shows the icon, so that its making is part of the run.
  ASSERT_FALSE(tray_icon().empty()) << "no tray icon";
  // Sent without waiting for an answer, since the call ends the program; the exit code is the
  // proof.
  director.send({{"do", "call"}, {"op", "quit"}, {"args", json::array()}});
  EXPECT_EQ(exit_code(), 3);
}

TEST_F(PanelX11Test, TheEngineQuitEventEndsWithZero) {
  // The test process plays the engine: the event is made for its own pid, and before the panel
  // starts, so that it exists when the panel is given that pid.
  auto event = app::create_quit_event(::getpid());
  ASSERT_TRUE(event);
  start({{"ZORVIK_ENGINE_PID", std::to_string(::getpid())}});
  event->set();
  EXPECT_EQ(exit_code(), 0);
  event->remove();
}

TEST_F(PanelX11Test, OpenUrlHandsTheAddressToXdgOpenAsOneArgument) {
  start();
  // The space would split the address in an unquoted command, and a shell that evaluated it would
  // run `touch p`. The panel's working directory is the test's directory, so that file would
  // appear there; its absence is checked below.
  const std::string url = "https://x.test/a b;$(touch p)";
  json r = director.call("open_url", json::array({url}));
  EXPECT_EQ(r["value"], true);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir / "opened"); }));
  EXPECT_EQ(testing::read_file(dir / "opened"), "1\n" + url + "\n");
  // The browser never sees the control token or the engine's pid.
  const std::string env = testing::read_file(dir / "opened.env");
  EXPECT_NE(env.find("PATH="), std::string::npos) << env;
  EXPECT_EQ(env.find("ZORVIK_CONTROL_TOKEN"), std::string::npos) << env;
  EXPECT_EQ(env.find("tok-123"), std::string::npos) << env;
  EXPECT_EQ(env.find("ZORVIK_ENGINE_PID"), std::string::npos) << env;
  EXPECT_FALSE(std::filesystem::exists(dir / "p"));
  // Two kinds of refusal: an address that is not opened is a valid call answered with false, while
  // an argument of the wrong type makes the call itself fail with an error text.
  r = director.call("open_url", json::array({"file:///etc/passwd"}));
  EXPECT_EQ(r["value"], false);
  r = director.call("resize", json::array({300, "tall"}));
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "height is not a whole number: \"tall\"");
}

// The page asks for the host's info once it has loaded and may ask again
// at any time; each call is logged as the page's arrival, and its answer
// never is. A size taller than the screen (800 pixels here) keeps to its
// work area.
TEST_F(PanelX11Test, EachInfoCallIsLoggedAsThePagesArrivalAndATallSizeKeepsToTheScreen) {
  start();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(director.call("info")["ok"], true);
  json r = director.call("resize", json::array({480, 900}));
  EXPECT_EQ(r["ok"], true) << r.dump();
  // The width goes from 312 to 480, so it shows that the new size has arrived; only then are the
  // height and position worth reading.
  ASSERT_TRUE(eventually([&] { return window_geometry(id_).width == 480; })) << window_geometry(id_).width;
  const WindowGeometry g = window_geometry(id_);
  EXPECT_GT(g.height, 400);
  EXPECT_LE(g.height, 800);
  EXPECT_GE(g.y, 0);
  const auto log_file = dir / "data/logs/overlay.log";
  ASSERT_TRUE(eventually([&] { return testing::read_file(log_file).find("panel page loaded") != std::string::npos; }))
      << testing::read_file(log_file);
  const std::string log = testing::read_file(log_file);
  std::size_t loads = 0;
  for (auto at = log.find("panel page loaded"); at != std::string::npos; at = log.find("panel page loaded", at + 1)) {
    ++loads;
  }
  // The page's own call at its load, then the two above; each answered
  // after its record was written.
  EXPECT_EQ(loads, 3u) << log;
  EXPECT_NE(log.find("INFO zorvik.overlay.window: panel page loaded\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-123"), std::string::npos) << log;
}

TEST_F(PanelX11Test, OnlyOurPageGetsTheBridge) {
  start();
  director.send({{"do", "frames"}});
  // The page's own frame loads; the data: and srcdoc frames never do.
  const json own = director.next("frame");
  // next() has taken this report, and the loop at the end relies on that: a "frame" message still
  // in all() would come from one of the other frames.
  EXPECT_EQ(own["name"], "own");
  // A navigation away from the page is refused: the same page answers.
  director.send({{"do", "navigate"}, {"url", "data:text/html,<script>1</script>"}});
  director.next("navigating");
  json r = director.call("info");
  EXPECT_EQ(r["value"]["token"], "tok-123");
  for (const auto& m : director.all()) {
    EXPECT_NE(m["kind"], "frame-info") << m.dump();
    EXPECT_NE(m["kind"], "frame") << m.dump();
  }
}

TEST_F(PanelX11Test, AMovedPanelReturnsThereAfterARestart) {
  start();
  x_tool("xdotool windowmove " + id_ + " 300 200");
  const auto state = dir / "data" / ".overlay_state.json";
  // Waits until the position is on disk before quitting, so that the second panel is sure to have
  // it to read.
  EXPECT_TRUE(eventually([&] { return testing::read_file(state) == "{\"x\": 300, \"y\": 200}"; }))
      << testing::read_file(state);
  director.send({{"do", "call"}, {"op", "quit"}, {"args", json::array()}});
  EXPECT_EQ(exit_code(), 3);
  start();
  const WindowGeometry g = window_geometry(id_);
  EXPECT_EQ(g.x, 300);
  EXPECT_EQ(g.y, 200);
}

// The panel program's output and exit status, run with `env` in front.
std::pair<std::string, int> run_panel_program(const std::string& env) {
  // `env` is pasted into a shell command without quotes, so its values must hold no spaces or
  // shell characters. Options such as "-u NAME" must come before assignments, as env requires.
  // Standard error is merged, so messages on either stream are found.
  const std::string cmd = "env " + env + " " + std::string(ZORVIK_BINARY_DIR) + "/bin/murvane_test_panel overlay 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"popen failed", -1};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WEXITSTATUS(status)};
}

TEST_F(PanelX11Test, AMissingPageShowsTheNoticeAndSaysSoInTheLog) {
  std::filesystem::create_directories(dir / "empty-ui");
  // No page means no "loaded" message, so start() must not wait for one.
  start({{"ZORVIK_TEST_UI_DIR", (dir / "empty-ui").string()}}, false);
  const std::string line = "The panel page is missing: " + (dir / "empty-ui").string() + " has no index.html";
  ASSERT_TRUE(eventually([&] { return testing::read_file(dir / "data/logs/overlay.log").find(line) != std::string::npos; }))
      << testing::read_file(dir / "data/logs/overlay.log");
  // The notice loads as it is: no failed load, no reload.
  EXPECT_EQ(testing::read_file(dir / "data/logs/overlay.log").find("did not load"), std::string::npos);
}

TEST_F(PanelX11Test, AFailedLoadIsLoggedAndThePageLoadedOnceMore) {
  start();
  director.send({{"do", "navigate"}, {"url", overlay::file_uri(dir / "ui" / "gone.html")}});
  director.next("navigating");
  // The page comes back.
  const json again = director.next("loaded");
  EXPECT_EQ(again["bridge"], "object");
  ASSERT_TRUE(eventually([&] {
    return testing::read_file(dir / "data/logs/overlay.log").find("the panel page did not load") != std::string::npos;
  })) << testing::read_file(dir / "data/logs/overlay.log");
  EXPECT_NE(testing::read_file(dir / "data/logs/overlay.log").find("loading it once more"), std::string::npos);
}

TEST_F(PanelX11Test, WithoutATrayItSaysSoAndTheHideLineNamesTheHotkeyAndASecondRun) {
  // Must exist before start(), so that the panel opens on it. As a local it is gone before
  // TearDown runs, which is why the test ends the panel itself.
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no private X server";
  start({{"ZORVIK_TEST_TRAY_CHECK_S", "0.2"}});
  const auto log = dir / "data/logs/overlay.log";
  const std::string warning =
      "no system tray shows the tray icon; Ctrl+Shift+H or a second `murvane run` brings a hidden panel back";
  ASSERT_TRUE(eventually([&] { return testing::read_file(log).find(warning) != std::string::npos; }))
      << testing::read_file(log);
  x_tool("xdotool key ctrl+shift+h");
  EXPECT_EQ(out_->wait_for("panel hidden"),
            "  Murvane panel hidden (Ctrl+Shift+H or a second `murvane run` brings it back). Translation keeps running.");
  EXPECT_TRUE(eventually([&] { return !window_geometry(id_).viewable; }));
  director.send({{"do", "call"}, {"op", "quit"}, {"args", json::array()}});
  EXPECT_EQ(exit_code(), 3);
}

TEST(PanelWithoutDisplay, SaysSoAndEndsWithOne) {
  testing::TempDir dir;
  // The token is supplied so that the missing display is the one thing wrong.
  const auto [out, code] =
      run_panel_program("-u DISPLAY ZORVIK_CONTROL_TOKEN=tok-123 ZORVIK_DATA_DIR=" + (dir / "data").string());
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("The panel window cannot open: no X display (DISPLAY is not set)"), std::string::npos) << out;
}

TEST(PanelWithoutEngine, SaysTheTokenIsMissingAndEndsWithOne) {
  testing::TempDir dir;
  // A variable that is unset and one that is set but empty must give the same message.
  for (const std::string token : {"-u ZORVIK_CONTROL_TOKEN", "ZORVIK_CONTROL_TOKEN="}) {
    const auto [out, code] = run_panel_program(token + " ZORVIK_DATA_DIR=" + (dir / "data").string());
    EXPECT_EQ(code, 1) << token;
    EXPECT_NE(out.find("The panel has no control token (ZORVIK_CONTROL_TOKEN is not set)"), std::string::npos)
        << out;
    // One line, and no window was tried.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}

TEST_F(PanelX11Test, ClicksPassThroughTheLockedPanelOnly) {
  start();
  // The game covers the whole 1280 by 800 screen, so whatever passes through the panel lands on
  // it.
  Game game({"--geometry", "1280x800+0+0"});
  game.wait_line("ready");
  const WindowGeometry g = window_geometry(id_);
  // With the panel at 944,24 and 312 by 400 in size, this is 1100 224.
  const std::string centre = std::to_string(g.x + g.width / 2) + " " + std::to_string(g.y + g.height / 2);
  x_tool("xdotool mousemove " + centre + " click 1");
  game.wait_line("click");
  x_tool("xdotool key ctrl+shift+space");
  EXPECT_EQ(director.next("interactive")["on"], true);
  x_tool("xdotool mousemove " + centre + " click 1");
  director.next("mousedown");
  // Checked after the page has reported the press: the count is still that of the first click, so
  // the second did not reach the game as well.
  EXPECT_EQ(game.count("click"), 1);
  // Locked again, the game has the keyboard back.
  const int focused = game.count("focus in");
  x_tool("xdotool key ctrl+shift+space");
  EXPECT_EQ(director.next("interactive")["on"], false);
  EXPECT_TRUE(eventually([&] { return game.count("focus in") > focused; }));
}

TEST_F(PanelX11Test, OnlyWithTheGameTheWatchHidesAndShows) {
  // Replaces the config that SetUp wrote, in time for start() to pass it on.
  config_ = dir.write("config.yaml", "overlay:\n  hover_unlock: false\n  only_with_vrchat: true\n");
  start();
  EXPECT_TRUE(eventually([&] { return !window_geometry(id_).viewable; })) << "not hidden without the game";
  {
    Game other({"--class", "UnityWndClass,UnityWndClass", "--title", "Some other Unity game", "--geometry",
                "200x200+0+300"});
    other.wait_line("ready");
    // Both windows live in this block; leaving it kills their processes, and that is how the game
    // ends for the check that follows.
    Game game({"--class", "vrchat.exe,Wine", "--title", "VRChat", "--geometry", "400x300+0+300"});
    game.wait_line("ready");
    EXPECT_TRUE(eventually([&] { return window_geometry(id_).viewable; })) << "not shown with the game";
  }
  EXPECT_TRUE(eventually([&] { return !window_geometry(id_).viewable; })) << "not hidden after the game";
}

TEST_F(PanelX11Test, ACombinationHeldElsewhereIsListedAsFailed) {
  // 5 is the X modifier mask for Shift (1) plus Control (4). X gives a key combination to one
  // client at a time, so the grab must be confirmed before the panel starts and tries for the same
  // one.
  Game holder({"--geometry", "100x100+0+600", "--grab", "5", "0x68"});  // ctrl+shift+h
  EXPECT_EQ(holder.wait_line("grab"), "grab ok");
  start();
  // The failed list uses the lower-case spelling, while the info shows the hotkey itself in its
  // display form.
  EXPECT_EQ(info_["value"]["failed_hotkeys"], json::array({"ctrl+shift+h"}));
  EXPECT_EQ(info_["value"]["hotkey_hide"], "Ctrl+Shift+H");
}

TEST_F(PanelX11Test, TheTrayIconAndASecondStartBringAHiddenPanelBack) {
  start();
  x_tool("xdotool key ctrl+shift+h");
  ASSERT_TRUE(eventually([&] { return !window_geometry(id_).viewable; }));
  const std::string icon = tray_icon();
  ASSERT_FALSE(icon.empty()) << "no tray icon";
  const WindowGeometry t = window_geometry(icon);
  x_tool("xdotool mousemove " + std::to_string(t.x + t.width / 2) + " " + std::to_string(t.y + t.height / 2) +
     " click 1");
  EXPECT_TRUE(eventually([&] { return window_geometry(id_).viewable; }));
  EXPECT_EQ(director.next("interactive")["on"], true);

  x_tool("xdotool key ctrl+shift+h");
  // Hiding an unlocked panel locks it too. Taking this message here also keeps the next
  // "interactive" for the second way of showing the panel.
  EXPECT_EQ(director.next("interactive")["on"], false);
  ASSERT_TRUE(eventually([&] { return !window_geometry(id_).viewable; }));
  EXPECT_TRUE(app::show_running());
  EXPECT_TRUE(eventually([&] { return window_geometry(id_).viewable; }));
  EXPECT_EQ(director.next("interactive")["on"], true);
}

TEST_F(PanelX11Test, HoverUnlocksWithoutFocusAndLocksBeyondTheMargin) {
  config_ = dir.write("config.yaml", "overlay:\n  hover_unlock: true\n");
  // Parks the pointer far from the panel before it starts, so that the unlock comes from the move
  // below and not from where the pointer happened to be.
  x_tool("xdotool mousemove 10 700");
  start();
  const WindowGeometry g = window_geometry(id_);
  const std::string before = active_window();
  x_tool("xdotool mousemove " + std::to_string(g.x + 20) + " " + std::to_string(g.y + 20));
  json on = director.next("interactive");
  EXPECT_EQ(on["on"], true);
  EXPECT_EQ(on["reason"], "");
  EXPECT_EQ(active_window(), before) << "a hover unlock took the focus";
  // 16 pixels past the right edge: 944 + 312 + 16 = 1272, still on the 1280-wide screen. The
  // height stays the same, so only the distance to the side counts.
  x_tool("xdotool mousemove " + std::to_string(g.x + g.width + 16) + " " + std::to_string(g.y + 20));
  json off = director.next("interactive");
  EXPECT_EQ(off["on"], false);
  EXPECT_EQ(off["reason"], "hover");
}

}  // namespace
}  // namespace zorvik::overlay
