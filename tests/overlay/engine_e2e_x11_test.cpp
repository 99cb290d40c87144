// The engine and its panel on the virtual X display (started by scripts/test
// with a window manager and a tray): `run` starts the control server and
// the real panel program, whose page (the test page, reporting to a
// loopback director) gets the engine's connection and opens the server
// with it; the engine's stop ends the panel and leaves no process and no
// window behind; the page's quit ends the panel and then the engine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "director.h"
#include "support/engine_process.h"
#include "support/temp_dir.h"

namespace zorvik::overlay {
namespace {

using json = nlohmann::json;
using testing::Director;
using namespace std::chrono_literals;

// Output of a short X tool command.
std::string sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(("timeout 20 " + cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The ids of the windows of our class ("Murvane"): the panel, the tray
// icon and GTK's hidden helpers.
std::vector<std::string> our_windows() {
  std::vector<std::string> ids;
  std::istringstream in(sh("xdotool search --class '^Murvane$'"));
  for (std::string id; std::getline(in, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

// The panel's window (the one with its opacity), or "".
std::string panel_window() {
  for (const auto& id : our_windows()) {
    if (sh("xprop -id " + id).find("_NET_WM_WINDOW_OPACITY") != std::string::npos) return id;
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
    for (const char* f : {"index.html", "frame.html"}) {
      std::ifstream in(std::string(ZORVIK_SOURCE_DIR) + "/tests/overlay/page/" + f);
      std::stringstream text;
      text << in.rdbuf();
      dir.write(std::string("ui/") + f, text.str());
    }
    dir.write("ui/director.js", "var DIRECTOR_PORT = " + std::to_string(director.port()) + ";\n");
    config_ = dir.write("config.yaml",
                        "overlay:\n  port: " + std::to_string(port) +
                            "\n  hover_unlock: false\n"
                            "vrchat:\n  osc_enabled: false\n");
  }
  void TearDown() override {
    for (const auto& f : director.failures()) ADD_FAILURE() << f;
    // A panel the engine left behind would spoil every later display test.
    if (panel_pid > 0 && !process_gone(panel_pid)) ::kill(panel_pid, SIGKILL);
  }

  // `run` without a slot: the control server and the panel only.
  void start() {
    testing::EngineOptions o;
    o.program = "murvane_test_panel";
    o.args = {"--config", config_.string(), "run", "--speak", "off"};
    o.display = true;
    o.env = {{"ZORVIK_TEST_UI_DIR", (dir / "ui").string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
    engine = std::make_unique<testing::EngineProcess>(dir, std::move(o));
    const json loaded = director.next("loaded");
    ASSERT_EQ(loaded["bridge"], "object") << engine->output();
    info = director.next("result");
    ASSERT_EQ(info["op"], "info") << info.dump();
    ASSERT_TRUE(info["ok"]) << info.dump();
    ASSERT_TRUE(testing::eventually([&] { return !(window = panel_window()).empty(); }, 60s)) << "no panel window";
    const std::string pid_prop = sh("xprop -id " + window + " _NET_WM_PID");
    const auto eq = pid_prop.find("= ");
    ASSERT_NE(eq, std::string::npos) << pid_prop;
    panel_pid = static_cast<pid_t>(std::atol(pid_prop.c_str() + eq + 2));
  }

  const int port = testing::free_tcp_port();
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

}  // namespace
}  // namespace zorvik::overlay
