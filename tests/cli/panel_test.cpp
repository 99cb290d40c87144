#include "zorvik/cli/panel.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fake_panel.h"
#include "support/temp_dir.h"
#include "zorvik/config/config.h"
#include "zorvik/config/env.h"

namespace zorvik::cli {
namespace {

// Scaled-down waits: a real child process runs in every case. The
// connection wait must run out for a panel that never connects, so it is
// short; the stop waits are hang guards only, since every fake panel here
// ends as soon as it is asked to (a loaded machine may take its time).
PanelTimes fast() {
  PanelTimes t;
  t.start_s = 0.6;
  t.connect_poll_s = 0.02;
  t.exit_poll_s = 0.02;
  t.quit_wait_s = 30;
  t.terminate_wait_s = 30;
  return t;
}

// The fake panel is a shell script; the panel command line follows it as
// "$@".
using testing::WAIT_FOR_QUIT;

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_RUNTIME_DIR", tmp_.path().c_str(), 1); }
  PanelLaunch script(const std::string& body) { return {{"sh", "-c", body, "fake-panel"}, tmp_.path()}; }

  // Runs the watcher to its end on a fresh loop.
  void watch(std::shared_ptr<Panel> panel, bool installed, bool with_ready, std::function<std::shared_ptr<Panel>()> respawn,
             double ready_after = -1, std::function<bool()> stopping = {}) {
    loop::Loop loop;
    loop::Event ready;
    auto body = [&]() -> loop::Task<void> {
      if (ready_after >= 0) {
        co_await loop::sleep(ready_after);
        ready.set();
      }
    };
    loop::Task<void> setter = loop.spawn("setter", body());
    loop.run(watch_panel(panel, [this] { ++quits_; }, with_ready ? &ready : nullptr, respawn, installed, fast(),
                         std::move(stopping)));
    setter.cancel();
    loop.close();
  }

  zorvik::testing::TempDir tmp_;
  std::atomic<int> quits_{0};
};

TEST_F(PanelTest, CommandLineAndEnvironment) {
  auto out = tmp_ / "seen";
  auto launch = script("echo \"$* $ZORVIK_CONTROL_TOKEN $ZORVIK_ENGINE_PID $(pwd)\" > '" + out.string() + "'");
  auto panel = spawn_overlay(std::string("my config.yaml"), "tok123", launch);
  ASSERT_TRUE(panel);
  ASSERT_TRUE(panel->proc->wait_for(10));
  // The panel runs in its own folder: a relative path reaches it absolute,
  // naming the file the engine loaded.
  EXPECT_EQ(zorvik::testing::read_file(out), "--config " + (std::filesystem::current_path() / "my config.yaml").string() +
                                                 " overlay tok123 " + std::to_string(::getpid()) + " " +
                                                 tmp_.path().string() + "\n");
  stop_process(*panel, fast());
  auto absolute = spawn_overlay((tmp_ / "c.yaml").string(), "tok", launch);
  ASSERT_TRUE(absolute);
  ASSERT_TRUE(absolute->proc->wait_for(10));
  EXPECT_EQ(zorvik::testing::read_file(out).rfind("--config " + (tmp_ / "c.yaml").string() + " overlay tok ", 0), 0u);
  stop_process(*absolute, fast());
  auto bare = spawn_overlay(std::nullopt, "t", launch);
  ASSERT_TRUE(bare);
  ASSERT_TRUE(bare->proc->wait_for(10));
  EXPECT_EQ(zorvik::testing::read_file(out).rfind("overlay t ", 0), 0u);
  stop_process(*bare, fast());
}

// The panel sees the settings layer's environment: a key saved while the
// engine runs (in the overlay, never in the C environment) reaches it, and a
// variable the overlay hides does not.
TEST_F(PanelTest, SavedKeyAndHiddenVariableReachThePanelAsTheEngineSeesThem) {
  ::setenv("ZT_PANEL_HIDDEN", "raw", 1);
  config::unset_env("ZT_PANEL_HIDDEN");
  config::save_env("ZT_PANEL_SAVED", "fresh key", tmp_ / ".env");
  ASSERT_EQ(std::getenv("ZT_PANEL_SAVED"), nullptr);
  auto out = tmp_ / "env-seen";
  auto panel = spawn_overlay(std::nullopt, "t",
                             script("echo \"[$ZT_PANEL_SAVED] [${ZT_PANEL_HIDDEN-unset}] [$ZORVIK_CONTROL_TOKEN]\" > '" +
                                    out.string() + "'"));
  config::reset_env_overlay();
  ::unsetenv("ZT_PANEL_HIDDEN");
  ASSERT_TRUE(panel);
  ASSERT_TRUE(panel->proc->wait_for(10));
  EXPECT_EQ(zorvik::testing::read_file(out), "[fresh key] [unset] [t]\n");
  stop_process(*panel, fast());
}

TEST_F(PanelTest, UnstartablePanelGivesNothing) {
  ::testing::internal::CaptureStdout();
  auto panel = spawn_overlay(std::nullopt, "t", {{"/no/such/panel"}, tmp_.path()});
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(panel, nullptr);
  EXPECT_NE(out.find("Panel baslatilamadi: "), std::string::npos);
}

TEST_F(PanelTest, ConnectedPanelIsWatchedUntilItQuits) {
  int spawns = 0;
  auto panel = spawn_overlay(std::nullopt, "t", script("sleep 0.3; exit 3"));
  watch(panel, true, true, [&] { ++spawns; return nullptr; }, 0.05);
  EXPECT_EQ(spawns, 0);
  EXPECT_EQ(panel->exit_code, 3);
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(panel->problem, "");
  stop_process(*panel, fast());
}

TEST_F(PanelTest, NeverConnectingPanelIsRestartedOnceThenGivenUp) {
  int spawns = 0;
  auto launch = script(WAIT_FOR_QUIT);
  auto panel = spawn_overlay(std::nullopt, "t", launch);
  pid_t first = panel->proc->pid();
  pid_t second = 0;
  ::testing::internal::CaptureStdout();
  watch(panel, true, true, [&] {
    ++spawns;
    auto p = spawn_overlay(std::nullopt, "t", launch);
    second = p->proc->pid();
    return p;
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(spawns, 1);
  EXPECT_NE(out.find("The panel did not connect within 1 s (attempt 1)."), std::string::npos) << out;
  EXPECT_NE(out.find("(attempt 2)."), std::string::npos) << out;
  EXPECT_EQ(panel->problem, PANEL_NOT_OPENING);
  EXPECT_EQ(quits_, 1);
  // Both children were stopped through their quit event and reaped.
  EXPECT_EQ(panel->proc->pid(), second);
  EXPECT_EQ(panel->proc->poll(), 0);
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), -1);
  EXPECT_EQ(panel->quit_event, nullptr);
}

TEST_F(PanelTest, PanelEndingDuringTheWaitIsNotRestarted) {
  int spawns = 0;
  auto panel = spawn_overlay(std::nullopt, "t", script("exit 1"));
  watch(panel, true, true, [&] { ++spawns; return nullptr; });
  EXPECT_EQ(spawns, 0);
  EXPECT_EQ(panel->problem, "The panel window stopped unexpectedly (exit code 1).");
  EXPECT_EQ(quits_, 1);
}

// A panel that ends once the engine's own stop signal has arrived (the
// same Ctrl+C reached both) is neither a failure nor a panel closed while
// the engine goes on, whichever way it ended.
TEST_F(PanelTest, ExitCodesByBuildKind) {
  struct Case {
    int code;
    bool installed;
    int quits;
    std::string problem;
    bool stopping = false;
  };
  const Case cases[] = {
      {3, false, 1, ""},
      {0, false, 0, ""},
      {1, false, 0, ""},
      {3, true, 1, ""},
      {0, true, 1, ""},
      {2, true, 1, "The panel window stopped unexpectedly (exit code 2)."},
      {1, false, 0, "", true},
      {2, true, 0, "", true},
      {3, true, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.installed ? " installed" : " development") +
                 (c.stopping ? ", the engine stopping" : ""));
    quits_ = 0;
    auto panel = spawn_overlay(std::nullopt, "t", script("exit " + std::to_string(c.code)));
    ::testing::internal::CaptureStdout();
    std::function<bool()> stopping;
    if (c.stopping) stopping = [] { return true; };
    // A development run has no connection wait.
    watch(panel, c.installed, c.installed, nullptr, 0.0, stopping);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(quits_, c.quits);
    EXPECT_EQ(panel->problem, c.problem);
    EXPECT_EQ(panel->exit_code, c.code);
    const bool closed_line = out.find("panel closed (exit code " + std::to_string(c.code) +
                                      "); the engine keeps running.") != std::string::npos;
    EXPECT_EQ(closed_line, !c.installed && c.code != 3 && !c.stopping) << out;
  }
}

TEST_F(PanelTest, StopUsesTheQuitEventFirst) {
  auto panel = spawn_overlay(std::nullopt, "t", script(WAIT_FOR_QUIT));
  stop_process(*panel, fast());
  EXPECT_EQ(panel->proc->poll(), 0);  // ended by itself, not by a signal
  EXPECT_EQ(panel->quit_event, nullptr);
  stop_process(*panel, fast());  // a second stop only finds it ended
}

TEST_F(PanelTest, PanelIgnoringTermIsKilledAndReaped) {
  const auto trapped = tmp_ / "trapped";
  auto panel = spawn_overlay(std::nullopt, "t",
                             script("trap '' TERM; touch '" + trapped.string() + "'; while :; do sleep 0.02; done"));
  pid_t pid = panel->proc->pid();
  // Only once the trap is in place is SIGTERM sure to be ignored.
  for (int i = 0; i < 1000 && !std::filesystem::exists(trapped); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(trapped));
  // It ignores the quit event and SIGTERM whatever the waits, so they can
  // be short: the outcome does not depend on them.
  PanelTimes times = fast();
  times.quit_wait_s = times.terminate_wait_s = 0.2;
  stop_process(*panel, times);
  EXPECT_EQ(panel->proc->poll(), 128 + SIGKILL);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // no zombie
}

}  // namespace
}  // namespace zorvik::cli
