// A slot's stop ends the slot and frees the controller's lock, also when it
// lands in the turn the slot's session ends on its own, and within a bound
// when the slot's task is slow to end.
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "rig.h"
#include "support/controller_peer.h"
#include "zorvik/control/controller.h"
#include "zorvik/modes/common.h"

namespace zorvik::control {
namespace {

using ::testing::HasSubstr;
using ::zorvik::testing::peer;
using testing::Rig;

// A live mode in small: each session races its own end against a reader,
// and a session that ends on its own (a server close) is started again.
// The reader unwinds for a moment after the race cancels it; its last act
// runs `on_unwound` (once).
class RestartingMode final : public modes::Mode {
 public:
  loop::Task<void> run() override {
    for (;;) {
      std::vector<loop::AnyTask> tasks{loop::spawn("zorvik-test-session", session()),
                                       loop::spawn("zorvik-test-reader", reader())};
      const bool cancelled = co_await modes::first_then_cancel(tasks);
      if (cancelled) break;
      ++restarts;
      // Bounded, so that a lost stop still lets the test end.
      if (restarts > 50) co_await parked.wait();
    }
    ended = true;
    throw loop::Cancelled();
  }
  void set_events(std::shared_ptr<state::SlotEvents> events) override { events_ = std::move(events); }
  std::shared_ptr<state::SlotEvents> events() const override { return events_; }

  std::function<void()> on_unwound;
  int restarts = 0;
  bool ended = false;
  loop::Event parked;

 private:
  loop::Task<void> session() { co_await loop::sleep(1.0); }
  loop::Task<void> reader() {
    bool cancelled = false;
    try {
      co_await loop::sleep(100.0);
    } catch (const loop::Cancelled&) {
      cancelled = true;
    }
    if (cancelled) co_await loop::sleep(0.5);
    if (auto hook = std::exchange(on_unwound, {})) hook();
  }
  std::shared_ptr<state::SlotEvents> events_;
};

// A mode that lets `ignored` cancellations pass as if they had not come
// (as a task stuck in a clean-up does), and ends at the next one.
class StubbornMode final : public modes::Mode {
 public:
  explicit StubbornMode(int ignored) : ignored_(ignored) {}
  loop::Task<void> run() override {
    for (;;) {
      bool cancelled = false;
      try {
        co_await forever.wait();
      } catch (const loop::Cancelled&) {
        cancelled = true;
      }
      if (cancelled) ++cancellations;
      if (cancelled && cancellations > ignored_) break;
    }
    ended_at = loop::monotonic();
  }
  void set_events(std::shared_ptr<state::SlotEvents> events) override { events_ = std::move(events); }
  std::shared_ptr<state::SlotEvents> events() const override { return events_; }

  int cancellations = 0;
  double ended_at = -1;
  loop::Event forever;

 private:
  int ignored_;
  std::shared_ptr<state::SlotEvents> events_;
};

struct StopRig {
  Rig rig;
  std::vector<std::shared_ptr<modes::Mode>> made;
  std::function<std::shared_ptr<modes::Mode>()> make;
  std::ostringstream logged;

  StopRig() { set_root_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)}); }
  ~StopRig() {
    rig.loop.close();
    set_root_sinks({});
  }

  Controller& build() {
    ControllerParts p = rig.parts();
    p.live_translator = [this](config::Config&) {
      auto mode = make();
      made.push_back(mode);
      return mode;
    };
    rig.ctl = std::make_unique<Controller>(rig.cfg, std::move(p));
    peer(*rig.ctl).persist = [](const nlohmann::json&) {};
    return *rig.ctl;
  }
};

TEST(SlotStop, AStopInTheTurnTheSessionEndsOnItsOwnEndsTheSlotAndFreesTheLock) {
  StopRig s;
  s.make = [] { return std::make_shared<RestartingMode>(); };
  Controller& ctl = s.build();
  s.rig.run(peer(ctl).set_speak("translate"));
  ASSERT_EQ(s.made.size(), 1u);
  auto* mode = static_cast<RestartingMode*>(s.made[0].get());
  // The panel's stop comes as the first session's reader finishes its
  // clean-up, in the turn the race it ran in wakes.
  loop::Task<void> stop;
  mode->on_unwound = [&] { stop = loop::spawn("zorvik-test-stop", peer(ctl).set_speak("off")); };
  s.rig.loop.run_for(60.0);
  ASSERT_TRUE(stop.valid());
  EXPECT_TRUE(stop.done()) << "the stop returned";
  EXPECT_FALSE(peer(ctl)._lock.locked()) << "the lock is free";
  EXPECT_TRUE(mode->ended) << "the slot's session ended";
  EXPECT_EQ(mode->restarts, 0) << "no session ran after the stop";
  EXPECT_EQ(peer(ctl)._tasks.count("speak"), 0u);
  EXPECT_EQ(ctl.state.speak.mode, "off");
  // A following command runs.
  s.rig.run(peer(ctl).set_speak("translate"));
  EXPECT_EQ(s.made.size(), 2u);
  EXPECT_EQ(ctl.state.speak.mode, "translate");
}

TEST(SlotStop, AStopNotOverWithinItsBoundIsLoggedAndAskedAgain) {
  StopRig s;
  s.make = [] { return std::make_shared<StubbornMode>(1); };
  Controller& ctl = s.build();
  s.rig.run(peer(ctl).set_speak("translate"));
  s.rig.settle();
  auto* mode = static_cast<StubbornMode*>(s.made[0].get());
  const double t0 = s.rig.loop.time();
  s.rig.run(peer(ctl).set_speak("off"));
  EXPECT_EQ(mode->cancellations, 2);
  EXPECT_GT(mode->ended_at, t0);
  EXPECT_THAT(s.logged.str(), HasSubstr("zorvik-speak"));
  EXPECT_THAT(s.logged.str(), HasSubstr("an event"));
  EXPECT_FALSE(peer(ctl)._lock.locked());
  EXPECT_EQ(peer(ctl)._tasks.count("speak"), 0u);
  EXPECT_EQ(ctl.state.speak.mode, "off");
}

TEST(SlotStop, AStopThatGivesUpFreesTheLockAndAStartWaitsForTheOldTaskToEnd) {
  StopRig s;
  s.make = [] { return std::make_shared<StubbornMode>(1000); };
  Controller& ctl = s.build();
  s.rig.run(peer(ctl).set_speak("translate"));
  s.rig.settle();
  auto* mode = static_cast<StubbornMode*>(s.made[0].get());
  s.rig.run(peer(ctl).set_speak("off"));
  // The command returned and the lock is free, but the task is still known:
  // a later stop or start reaches it.
  EXPECT_FALSE(peer(ctl)._lock.locked());
  EXPECT_EQ(ctl.state.speak.mode, "off");
  ASSERT_EQ(peer(ctl)._tasks.count("speak"), 1u);
  EXPECT_FALSE(peer(ctl)._tasks["speak"].done());
  const int asked = mode->cancellations;
  EXPECT_GE(asked, 2);
  // A start while it still runs is refused, and asks it once more.
  try {
    s.rig.run(peer(ctl).set_speak("translate"));
    ADD_FAILURE() << "a second speak task started over the first";
  } catch (const CommandError& e) {
    EXPECT_EQ(e.code(), "busy");
  }
  EXPECT_GT(mode->cancellations, asked);
  EXPECT_EQ(s.made.size(), 1u);
  EXPECT_EQ(ctl.state.speak.mode, "off");
}

}  // namespace
}  // namespace zorvik::control
