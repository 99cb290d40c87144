// The panel's threads (hotkeys, hover, game watch, show requests, bridge
// calls, tray actions) working on one controller at once: the lock keeps
// the window's visibility and styles in step with the state flags.
#include <gtest/gtest.h>

#include <thread>

#include "fakes.h"
#include "support/temp_dir.h"
#include "zorvik/overlay/overlay.h"

namespace zorvik::overlay {
namespace {

// Runs six threads of mixed operations against one controller and then checks that the flags, the
// host's visibility and the window styles agree. While the threads run nothing is asserted, since
// any interleaving is allowed; after the join the state is settled with show_panel and
// toggle_hidden, whose results are known. The second test does the same for the hotkeys' failed
// list, read by one thread while start() fills it.
TEST(OverlayThreads, StateAndWindowStayInStep) {
  testing::TempDir dir;
  config::Config cfg;
  testing::FakeWindowSystem ws;
  testing::FakeHost host;
  testing::FakeTimers timers;
  ws.rects[host.id] = Rect{944, 24, 1256, 424};
  ws.clients.push_back({0x600001, "", "UnityWndClass", "VRChat"});
  OverlayServices s;
  // Work handed to a thread runs inline, so the tray click's action is finished within the round
  // that made it.
  s.in_thread = [](std::function<void()> fn) { fn(); };
  s.start_timer = timers.starter();
  s.exit_now = [](int) {};
  s.open_browser = [](const std::string&) {};
  s.getenv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.print = [](const std::string&) {};
  s.system_language = [] { return std::string("en"); };
  s.state_file = dir / ".overlay_state.json";
  s.ui_dir = dir / "ui";
  Overlay o(cfg, ws, s);
  o.attach_window(&host);
  // Until this call the operations change nothing, and the threads would test an idle controller.
  o.before_show();

  constexpr int ROUNDS = 300;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) o.toggle_interactive();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) o.toggle_hidden();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      {
        std::lock_guard lk(ws.mu);
        // The panel spans x 944 to 1256, so 1000 is inside and 10 far outside: hover unlocks and
        // locks in turn.
        ws.cursor = Point{i % 2 ? 1000 : 10, 100};
      }
      o.hover_pass();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      {
        std::lock_guard lk(ws.mu);
        // The game vanishes in round 0, returns in round 1, stays in round 2 and vanishes again in
        // round 3.
        if (i % 3 == 0) ws.clients.clear();
        else if (ws.clients.empty()) ws.clients.push_back({0x600001, "", "UnityWndClass", "VRChat"});
      }
      o.vrchat_cycle();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      o.show_panel();
      o.tray_click(1);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < ROUNDS; ++i) {
      o.api_call("resize", nlohmann::json::array({312, 200 + i}));
      o.api_call("lock", nlohmann::json::array());
      o.info();
      o.on_moved(i, i);
    }
  });
  for (auto& t : threads) t.join();

  // Settle to a known state through the same operations, then compare.
  o.show_panel();
  {
    std::lock_guard lk(host.mu);
    EXPECT_TRUE(host.visible);
  }
  EXPECT_FALSE(o.hidden());
  EXPECT_TRUE(o.interactive());
  {
    std::lock_guard lk(ws.mu);
    EXPECT_EQ(ws.click_through, false);
    EXPECT_EQ(ws.accept_focus, true);
  }
  o.toggle_hidden();
  {
    std::lock_guard lk(host.mu);
    EXPECT_FALSE(host.visible);
  }
  EXPECT_TRUE(o.hidden());
  EXPECT_FALSE(o.interactive());
  // Fires the position save left pending by on_moved while the temporary folder still exists.
  timers.fire_all();
}

TEST(HotkeysThreads, TheFailedListIsReadWhileItGrows) {
  testing::FakeGrabber grabber;
  std::vector<std::pair<std::string, Hotkeys::Action>> bindings;
  for (int i = 0; i < 50; ++i) bindings.emplace_back("ctrl+bad" + std::to_string(i), [] {});
  Hotkeys hk(bindings, grabber);
  std::atomic<bool> done{false};
  std::size_t last = 0;
  std::thread reader([&] {
    while (!done.load()) {
      const auto copy = hk.failed();
      // Entries are only added, so a copy shorter than the one before would mean a torn read.
      EXPECT_GE(copy.size(), last);
      last = copy.size();
    }
  });
  hk.start();
  done.store(true);
  reader.join();
  EXPECT_EQ(hk.failed().size(), 50u);
  EXPECT_TRUE(hk.ready());
}

}  // namespace
}  // namespace zorvik::overlay
