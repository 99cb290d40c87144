// A slot's stop ends the slot and frees the controller's lock, also when it
// lands in the turn the slot's session ends on its own, and within a bound
// when the slot's task is slow to end. A slot whose task outlasts that bound
// is stopping until the task has ended: its state says so, its microphone and
// cable go to nobody else, its task's late reports change nothing but the
// usage they book, and the quit waits for it without the lock.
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
#include "zorvik/platform/audio_host.h"

namespace zorvik::control {
namespace {

using ::testing::HasSubstr;
using ::zorvik::testing::peer;
using testing::Journal;
using testing::Rig;
using testing::set_msg;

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

// A mode whose task goes on for `linger_s` after its first cancellation,
// whatever else it is asked meanwhile (as a clean-up stuck in the sound
// server does), and then ends; its end goes into the journal as
// "<name>.ended". It reads the settings it was built on as it ends.
class LingeringMode final : public modes::Mode {
 public:
  LingeringMode(std::string name, double linger_s, Journal* journal, config::Config* cfg)
      : name_(std::move(name)), linger_s_(linger_s), journal_(journal), cfg_(cfg) {}
  loop::Task<void> run() override {
    try {
      co_await forever.wait();
    } catch (const loop::Cancelled&) {
    }
    const double until = loop::monotonic() + linger_s_;
    while (loop::monotonic() < until) {
      try {
        co_await loop::sleep(until - loop::monotonic());
      } catch (const loop::Cancelled&) {
        ++asked_again;
      }
    }
    behavior_at_end = cfg_->listener.behavior;
    journal_->push_back(name_ + ".ended");
  }
  void set_events(std::shared_ptr<state::SlotEvents> events) override { events_ = std::move(events); }
  std::shared_ptr<state::SlotEvents> events() const override { return events_; }

  int asked_again = 0;
  std::string behavior_at_end;
  loop::Event forever;

 private:
  std::string name_;
  double linger_s_;
  Journal* journal_;
  config::Config* cfg_;
  std::shared_ptr<state::SlotEvents> events_;
};

struct StopRig {
  Rig rig;
  std::vector<std::shared_ptr<modes::Mode>> made;
  std::function<std::shared_ptr<modes::Mode>()> make;
  // The listen modes, when set (else the rig's own fakes).
  std::vector<std::shared_ptr<modes::Mode>> made_listen;
  std::function<std::shared_ptr<modes::Mode>(config::Config&)> make_listen;
  std::ostringstream logged;

  StopRig() { set_root_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)}); }
  ~StopRig() {
    rig.loop.close();
    set_root_sinks({});
  }

  // The journal's entries from `first` on, joined by spaces.
  std::string journal_from(std::size_t first) const {
    std::string out;
    for (std::size_t i = first; i < rig.journal.size(); ++i) out += (out.empty() ? "" : " ") + rig.journal[i];
    return out;
  }

  Controller& build() {
    ControllerParts p = rig.parts();
    p.live_translator = [this](config::Config&) {
      auto mode = make();
      made.push_back(mode);
      return mode;
    };
    if (make_listen) {
      p.listener = [this](config::Config& mode_cfg) {
        auto mode = make_listen(mode_cfg);
        made_listen.push_back(mode);
        return mode;
      };
    }
    rig.ctl = std::make_unique<Controller>(rig.cfg, std::move(p));
    peer(*rig.ctl).persist = [](const nlohmann::json&) {};
    rig.ctl->on_state([this](const state::State& st) { rig.pushes.push_back(st); });
    return *rig.ctl;
  }

  // A signed-in relay account, and speak modes whose task outlives its stop
  // by `linger_s` seconds.
  Controller& build_relayed(double linger_s) {
    rig.cfg.relay.enabled = true;
    make = [this, linger_s] { return std::make_shared<LingeringMode>("speak", linger_s, &rig.journal, &rig.cfg); };
    Controller& ctl = build();
    rig.account->record->status = "signed_in";
    return ctl;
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

// The command's failure, or "" when it succeeded.
std::string refusal(loop::Task<void>& command) {
  try {
    command.result();
  } catch (const CommandError& e) {
    return e.code() + ": " + e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A start sent right behind a stop: the stop holds the lock only a moment.
// A task that ends in it is over when the stop answers, and the start
// starts the slot anew; a task that does not leaves the slot stopping, the
// start is refused `busy` while the old task still runs, and the other
// slot's command is answered meanwhile.
TEST(SlotStop, AStartBehindAStopStartsOrIsRefusedBusyWhileTheOldTaskRuns) {
  struct Case {
    const char* name;
    double linger_s;
    const char* answer;
  };
  const Case cases[] = {
      {"a stop that ends soon", 0.3, ""},
      {"a stuck stop", 30.0, "busy: the speak slot is still stopping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopRig s;
    s.make = [&s, &c] {
      return std::make_shared<LingeringMode>("speak", s.made.empty() ? c.linger_s : 0.0, &s.rig.journal, &s.rig.cfg);
    };
    Controller& ctl = s.build();
    s.rig.run(peer(ctl).set_speak("translate"));
    s.rig.settle();
    const std::size_t mark = s.rig.journal.size();
    loop::Task<void> off = s.rig.loop.spawn("zorvik-test-off", ctl.handle(set_msg("speak", "off")));
    s.rig.loop.run_for(0.1);
    ASSERT_FALSE(off.done()) << "the stop still waits for its task";
    loop::Task<void> start = s.rig.loop.spawn("zorvik-test-start", ctl.handle(set_msg("speak", "translate")));
    loop::Task<void> listen = s.rig.loop.spawn("zorvik-test-listen", ctl.handle(set_msg("listen", "assistant")));
    s.rig.loop.run_for(2.0);
    ASSERT_TRUE(off.done());
    EXPECT_EQ(refusal(off), "");
    ASSERT_TRUE(start.done());
    EXPECT_EQ(refusal(start), c.answer);
    ASSERT_TRUE(listen.done());
    EXPECT_EQ(refusal(listen), "");
    EXPECT_EQ(ctl.state.listen.mode, "assistant");
    const std::string journal = s.journal_from(mark);
    if (c.answer[0] == '\0') {
      EXPECT_THAT(journal, HasSubstr("speak.ended"));
      EXPECT_EQ(s.made.size(), 2u);
      EXPECT_EQ(ctl.state.speak.mode, "translate");
    } else {
      EXPECT_THAT(journal, ::testing::Not(HasSubstr("speak.ended"))) << "answered while the old task still runs";
      EXPECT_EQ(s.made.size(), 1u) << "no second speak task beside the old one";
      EXPECT_EQ(ctl.state.speak.detail, "the speak slot is still stopping");
    }
  }
}

TEST(SlotStop, ASpeakSlotStillStoppingKeepsItsMicrophoneUntilItsTaskHasEnded) {
  StopRig s;
  s.rig.cfg.audio.mic_passthrough = true;
  s.rig.cfg.audio.output_device = config::DeviceSpec("game-cable");
  s.rig.cfg.audio.room_device = config::DeviceSpec("room-cable");
  // The first speak task lingers 20 s after its stop; later ones end at once.
  s.make = [&s] {
    return std::make_shared<LingeringMode>("speak", s.made.empty() ? 20.0 : 0.0, &s.rig.journal, &s.rig.cfg);
  };
  Controller& ctl = s.build();
  loop::Task<void> running = s.rig.loop.spawn("zorvik-test-run", ctl.run("translate", "off"));
  s.rig.settle();
  ASSERT_EQ(s.made.size(), 1u);
  auto* old = static_cast<LingeringMode*>(s.made[0].get());
  std::shared_ptr<state::SlotEvents> old_events = old->events();
  ASSERT_EQ(ctl.state.speak.status, "starting");
  const std::string target = ctl.state.target;

  const std::size_t mark = s.rig.journal.size();
  loop::Task<void> stop = s.rig.loop.spawn("zorvik-test-off", ctl.handle(set_msg("speak", "off")));
  s.rig.loop.run_for(12.0);
  ASSERT_TRUE(stop.done());
  EXPECT_EQ(refusal(stop), "");
  // The panel is told the slot is still stopping, and nobody else has its
  // microphone or cable.
  EXPECT_EQ(ctl.state.speak.mode, "off");
  EXPECT_EQ(ctl.state.speak.status, "error");
  EXPECT_EQ(ctl.state.speak.detail, "the speak slot is still stopping");
  ASSERT_FALSE(s.rig.pushes.empty());
  EXPECT_EQ(s.rig.pushes.back().speak.detail, "the speak slot is still stopping");
  EXPECT_EQ(s.journal_from(mark), "") << "no pass-through beside the old task";
  EXPECT_FALSE(peer(ctl)._lock.locked());

  // Its late reports: a target and a status change nothing; its usage is
  // booked, since it was spent.
  old_events->target("ja");
  old_events->status("live");
  old_events->usage(30.0, 31.0, 32.0, 40.0);
  s.rig.settle();  // the bus hands them over on the loop
  EXPECT_EQ(ctl.state.target, target);
  EXPECT_EQ(s.rig.cfg.translator.target_language, target);
  EXPECT_EQ(ctl.state.speak.status, "error");
  EXPECT_DOUBLE_EQ(ctl.state.usage.spoken_s, 30.0);
  EXPECT_DOUBLE_EQ(ctl.state.usage.billed_s, 40.0);

  // Meanwhile a start of the slot is refused at once; a volume, a device
  // change and a start of the other slot (both take the lock) run.
  const int asked = old->asked_again;
  loop::Task<void> start = s.rig.loop.spawn("zorvik-test-start", ctl.handle(set_msg("speak", "translate")));
  loop::Task<void> volume = s.rig.loop.spawn("zorvik-test-volume", ctl.handle(set_msg("room_volume", 0.3)));
  loop::Task<void> listen = s.rig.loop.spawn("zorvik-test-listen", ctl.handle(set_msg("listen", "assistant")));
  loop::Task<void> device = s.rig.loop.spawn("zorvik-test-device", ctl.handle(set_msg("room_device", nullptr)));
  s.rig.loop.run_for(1.0);
  ASSERT_TRUE(start.done());
  EXPECT_EQ(refusal(start), "busy: the speak slot is still stopping");
  ASSERT_TRUE(volume.done());
  EXPECT_EQ(refusal(volume), "");
  EXPECT_DOUBLE_EQ(s.rig.cfg.audio.room_volume, 0.3);
  ASSERT_TRUE(listen.done());
  EXPECT_EQ(refusal(listen), "");
  EXPECT_EQ(ctl.state.listen.mode, "assistant");
  ASSERT_TRUE(device.done());
  EXPECT_EQ(refusal(device), "");
  EXPECT_TRUE(s.rig.cfg.audio.room_device.is_none());
  EXPECT_EQ(s.made.size(), 1u) << "no second speak task";
  EXPECT_GT(old->asked_again, asked) << "the refused start asked the old task again";

  // The old task ends 20 s after its stop: then, and on its own, the
  // pass-through starts and the slot reads off.
  const std::size_t before_end = s.rig.journal.size();
  s.rig.loop.run_for(10.0);
  EXPECT_EQ(s.journal_from(before_end), "speak.ended mic.start");
  EXPECT_EQ(ctl.state.speak.status, "off");
  EXPECT_EQ(ctl.state.speak.detail, "");
  EXPECT_EQ(peer(ctl)._tasks.count("speak"), 0u);

  // The slot starts again, and its old task's stale reports stay out of the
  // new task's figures.
  s.rig.run(ctl.handle(set_msg("speak", "translate")));
  ASSERT_EQ(s.made.size(), 2u);
  old_events->usage(50.0, 50.0, 50.0, 50.0);
  old_events->target("de");
  s.rig.settle();
  EXPECT_DOUBLE_EQ(ctl.state.usage.billed_s, 40.0);
  EXPECT_EQ(ctl.state.target, target);
  s.made[1]->events()->usage(2.0, 2.0, 2.0, 2.0);
  s.rig.settle();
  EXPECT_DOUBLE_EQ(ctl.state.usage.billed_s, 2.0) << "the new task's figures are its own";

  ctl.request_quit();
  s.rig.loop.run_for(5.0);
  EXPECT_TRUE(running.done());
}

TEST(SlotStop, AStoppingRelayedTaskBooksItsMinutesAgainstItsOwnReports) {
  StopRig s;
  s.rig.cfg.relay.enabled = true;
  s.make = [&s] {
    return std::make_shared<LingeringMode>("speak", s.made.empty() ? 20.0 : 0.0, &s.rig.journal, &s.rig.cfg);
  };
  Controller& ctl = s.build();
  s.rig.account->record->status = "signed_in";
  s.rig.run(peer(ctl).set_speak("translate"));
  s.rig.settle();
  std::shared_ptr<state::SlotEvents> old_events = s.made.at(0)->events();
  old_events->usage(10.0, 10.0, 10.0, 10.0);
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 10.0);
  s.rig.run(peer(ctl).set_speak("off"));
  ASSERT_EQ(ctl.state.speak.detail, "the speak slot is still stopping");
  // The rise over its own last report is booked, though the slot is off.
  old_events->usage(25.0, 25.0, 25.0, 25.0);
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 25.0);
  EXPECT_DOUBLE_EQ(ctl.state.usage.billed_s, 25.0);
  s.rig.loop.run_for(20.0);
  ASSERT_EQ(ctl.state.speak.status, "off");
  // A new task meters from zero, and a stale report of the old one, which
  // has ended, books nothing.
  s.rig.run(peer(ctl).set_speak("translate"));
  s.rig.settle();
  s.made.at(1)->events()->usage(3.0, 3.0, 3.0, 3.0);
  old_events->usage(30.0, 30.0, 30.0, 30.0);
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 28.0);
  EXPECT_DOUBLE_EQ(ctl.state.usage.billed_s, 3.0);
}

TEST(SlotStop, AListenSlotStillStoppingKeepsItsSettingsAndRefusesAStart) {
  StopRig s;
  s.make = [] { return std::make_shared<StubbornMode>(0); };
  s.make_listen = [&s](config::Config& mode_cfg) {
    return std::make_shared<LingeringMode>("listen", s.made_listen.empty() ? 20.0 : 0.0, &s.rig.journal,
                                           &mode_cfg);
  };
  Controller& ctl = s.build();
  s.rig.run(peer(ctl).set_listen("assistant"));
  s.rig.settle();
  ASSERT_EQ(s.made_listen.size(), 1u);
  auto* old = static_cast<LingeringMode*>(s.made_listen[0].get());
  std::shared_ptr<state::SlotEvents> old_events = old->events();
  old_events->usage(5.0, 5.0, 5.0, 5.0);

  loop::Task<void> stop = s.rig.loop.spawn("zorvik-test-off", peer(ctl).set_listen("off"));
  s.rig.loop.run_for(12.0);
  ASSERT_TRUE(stop.done());
  EXPECT_EQ(ctl.state.listen.mode, "off");
  EXPECT_EQ(ctl.state.listen.status, "error");
  EXPECT_EQ(ctl.state.listen.detail, "the listen slot is still stopping");
  old_events->status("live");
  old_events->usage(8.0, 8.0, 8.0, 9.0);
  EXPECT_EQ(ctl.state.listen.status, "error");
  EXPECT_DOUBLE_EQ(ctl.state.usage.billed_s, 9.0);

  loop::Task<void> start = s.rig.loop.spawn("zorvik-test-start", peer(ctl).set_listen("autonomous"));
  loop::Task<void> speak = s.rig.loop.spawn("zorvik-test-speak", peer(ctl).set_speak("translate"));
  s.rig.loop.run_for(1.0);
  ASSERT_TRUE(start.done());
  EXPECT_EQ(refusal(start), "busy: the listen slot is still stopping");
  ASSERT_TRUE(speak.done());
  EXPECT_EQ(refusal(speak), "");
  EXPECT_EQ(ctl.state.speak.mode, "translate");
  EXPECT_EQ(s.made_listen.size(), 1u);

  s.rig.loop.run_for(10.0);
  // The old task read its own settings copy as it ended.
  EXPECT_EQ(old->behavior_at_end, "assistant");
  EXPECT_EQ(ctl.state.listen.status, "off");
  EXPECT_EQ(ctl.state.listen.detail, "");
  s.rig.run(peer(ctl).set_listen("autonomous"));
  EXPECT_EQ(s.made_listen.size(), 2u);
  EXPECT_EQ(ctl.state.listen.mode, "autonomous");
}

TEST(SlotStop, TheQuitWaitsForAStoppingSlotWithoutTheLockAndThenTearsDown) {
  StopRig s;
  // The task ends 15 s after its stop: 3 s into the quit, within its bound.
  s.make = [&s] { return std::make_shared<LingeringMode>("speak", 15.0, &s.rig.journal, &s.rig.cfg); };
  Controller& ctl = s.build();
  loop::Task<void> running = s.rig.loop.spawn("zorvik-test-run", ctl.run("translate", "off"));
  s.rig.settle();
  loop::Task<void> stop = s.rig.loop.spawn("zorvik-test-off", ctl.handle(set_msg("speak", "off")));
  s.rig.loop.run_for(12.0);
  ASSERT_TRUE(stop.done());
  const std::size_t mark = s.rig.journal.size();
  ctl.request_quit();
  s.rig.settle();
  // A command meanwhile is answered, not kept behind the quit's wait.
  loop::Task<void> listen = s.rig.loop.spawn("zorvik-test-listen", ctl.handle(set_msg("listen", "assistant")));
  s.rig.loop.run_for(1.0);
  ASSERT_TRUE(listen.done());
  EXPECT_EQ(refusal(listen), "closing: the engine is shutting down");
  EXPECT_FALSE(running.done()) << "the quit waits for the old task";
  s.rig.loop.run_for(10.0);
  ASSERT_TRUE(running.done());
  // The routes go only after the task that used the microphone has ended.
  EXPECT_EQ(s.journal_from(mark), "speak.ended room.stop mic.stop");
  EXPECT_TRUE(ctl.still_running().empty());
  EXPECT_THAT(s.logged.str(), HasSubstr("the quit waits up to"));
}

TEST(SlotStop, AQuitOverATaskThatNeverEndsEndsWithinItsBoundAndSaysWhatStillRuns) {
  StopRig s;
  s.rig.cfg.audio.mic_passthrough = true;
  s.rig.cfg.audio.output_device = config::DeviceSpec("game-cable");
  s.make = [] { return std::make_shared<StubbornMode>(1000); };
  Controller& ctl = s.build();
  loop::Task<void> running = s.rig.loop.spawn("zorvik-test-run", ctl.run("translate", "off"));
  s.rig.settle();
  const std::size_t mark = s.rig.journal.size();
  ctl.request_quit();
  s.rig.loop.run_for(QUIT_SLOT_WAIT_S + 1.0);
  ASSERT_TRUE(running.done());
  EXPECT_EQ(refusal(running), "");
  const std::vector<std::string> left = ctl.still_running();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], "zorvik-speak, which waits on an event");
  EXPECT_THAT(s.logged.str(), HasSubstr("the quit goes on with slot tasks still running: zorvik-speak"));
  // Nothing took the microphone over at the quit.
  EXPECT_EQ(s.journal_from(mark), "room.stop mic.stop");
  EXPECT_EQ(ctl.state.speak.detail, "the speak slot is still stopping");
}


// A mode whose task, asked to stop, fails as a stream stop does on a sound
// server that no longer answers.
class SilentServerMode final : public modes::Mode {
 public:
  loop::Task<void> run() override {
    try {
      co_await forever.wait();
    } catch (const loop::Cancelled&) {
    }
    throw platform::AudioHostError("the sound server did not answer the stream's drain within 5.1 s");
  }
  void set_events(std::shared_ptr<state::SlotEvents> events) override { events_ = std::move(events); }
  std::shared_ptr<state::SlotEvents> events() const override { return events_; }
  loop::Event forever;

 private:
  std::shared_ptr<state::SlotEvents> events_;
};

TEST(SlotStop, AChangeOverAStuckSpeakSlotRestartsTheListenSlotAndTheSpeakSlotOnceItsTaskHasEnded) {
  StopRig s;
  s.rig.cfg.audio.input_device = config::DeviceSpec("desk-mic");
  s.make = [&s] {
    return std::make_shared<LingeringMode>("speak", s.made.empty() ? 20.0 : 0.0, &s.rig.journal, &s.rig.cfg);
  };
  s.make_listen = [&s](config::Config& mode_cfg) {
    return std::make_shared<LingeringMode>("listen", 0.0, &s.rig.journal, &mode_cfg);
  };
  Controller& ctl = s.build();
  s.rig.run(peer(ctl).set_speak("translate"));
  s.rig.run(peer(ctl).set_listen("assistant"));
  s.rig.settle();
  ASSERT_EQ(s.made.size(), 1u);
  ASSERT_EQ(s.made_listen.size(), 1u);

  loop::Task<void> change = s.rig.loop.spawn("zorvik-test-mic", ctl.handle(set_msg("input_device", nullptr)));
  s.rig.loop.run_for(1.0);
  // The listen slot is not held behind the stuck speak slot's stop.
  EXPECT_EQ(s.made_listen.size(), 2u) << "the listen slot runs on the new microphone";
  EXPECT_EQ(ctl.state.listen.mode, "assistant");
  EXPECT_TRUE(s.rig.cfg.audio.input_device.is_none());

  s.rig.loop.run_for(11.0);
  ASSERT_TRUE(change.done());
  EXPECT_EQ(refusal(change), "") << "the change was applied";
  EXPECT_EQ(ctl.state.speak.detail, "the speak slot is still stopping");
  EXPECT_EQ(ctl.state.listen.mode, "assistant");
  ASSERT_FALSE(s.rig.pushes.empty());
  EXPECT_EQ(s.rig.pushes.back().speak.detail, "the speak slot is still stopping");
  EXPECT_EQ(s.rig.pushes.back().listen.mode, "assistant");
  EXPECT_EQ(s.made.size(), 1u) << "no second speak task beside the old one";

  // Once the old task has ended the speak slot starts again, on the new
  // settings; a switch meanwhile would have dropped that.
  s.rig.loop.run_for(10.0);
  ASSERT_EQ(s.made.size(), 2u);
  EXPECT_EQ(ctl.state.speak.mode, "translate");
  EXPECT_NE(ctl.state.speak.detail, "the speak slot is still stopping");
  EXPECT_EQ(s.made_listen.size(), 2u);
}

TEST(SlotStop, AQuitDuringAHeldStopBooksTheOldTasksLateMinutes) {
  StopRig s;
  Controller& ctl = s.build_relayed(20.0);
  loop::Task<void> running = s.rig.loop.spawn("zorvik-test-run", ctl.run("translate", "off"));
  s.rig.settle();
  ASSERT_EQ(s.made.size(), 1u);
  std::shared_ptr<state::SlotEvents> old_events = s.made[0]->events();
  old_events->usage(10.0, 10.0, 10.0, 10.0);
  s.rig.settle();  // the bus hands reports over on the loop
  ASSERT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 10.0);

  // The panel's "off" is still in its held rounds when the quit comes.
  loop::Task<void> off = s.rig.loop.spawn("zorvik-test-off", ctl.handle(set_msg("speak", "off")));
  s.rig.loop.run_for(0.25);
  ASSERT_FALSE(off.done());
  ctl.request_quit();
  old_events->usage(15.0, 15.0, 15.0, 15.0);
  s.rig.settle();
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 15.0);
  s.rig.loop.run_for(QUIT_SLOT_WAIT_S + 4.0);
  ASSERT_TRUE(off.done());
  EXPECT_EQ(refusal(off), "");
  // The stopping record is the first stop's, with the task's own run and
  // relay: its later minutes are booked against its own reports.
  ASSERT_EQ(ctl.state.speak.detail, "the speak slot is still stopping");
  old_events->usage(25.0, 25.0, 25.0, 25.0);
  s.rig.settle();
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 25.0);
  EXPECT_DOUBLE_EQ(ctl.state.usage.billed_s, 25.0);
  s.rig.loop.run_for(10.0);
  EXPECT_TRUE(running.done());
}

TEST(SlotStop, ABackendSwitchOverAStuckRelayedSlotKeepsItsMinutesRelayed) {
  StopRig s;
  Controller& ctl = s.build_relayed(20.0);
  s.rig.run(peer(ctl).set_speak("translate"));
  s.rig.settle();
  std::shared_ptr<state::SlotEvents> old_events = s.made.at(0)->events();
  old_events->usage(10.0, 10.0, 10.0, 10.0);
  loop::Task<void> backend =
      s.rig.loop.spawn("zorvik-test-backend", ctl.handle(set_msg("backend", "claude_pipeline")));
  s.rig.loop.run_for(12.0);
  ASSERT_TRUE(backend.done());
  EXPECT_EQ(refusal(backend), "");
  ASSERT_EQ(ctl.state.speak.detail, "the speak slot is still stopping");
  old_events->usage(25.0, 25.0, 25.0, 25.0);
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 25.0);
}

TEST(SlotStop, ABookedReportReachesThePagesAtOnce) {
  StopRig s;
  Controller& ctl = s.build_relayed(0.0);
  s.rig.account->record->balanceMs = 60000;
  s.rig.run(peer(ctl).set_speak("translate"));
  s.rig.settle();
  s.made.at(0)->events()->usage(10.0, 10.0, 10.0, 10.0);
  // A new task meters from zero: its first report has the old figures, so
  // the usage shown stays, but its minutes are booked.
  s.rig.run(peer(ctl).set_tier(s.rig.cfg.gemini.tier == "free" ? "paid" : "free"));
  ASSERT_EQ(s.made.size(), 2u);
  const std::size_t pushed = s.rig.pushes.size();
  s.made.at(1)->events()->usage(10.0, 10.0, 10.0, 10.0);
  EXPECT_DOUBLE_EQ(peer(ctl)._billed_since_fetch, 20.0);
  ASSERT_GT(s.rig.pushes.size(), pushed) << "the page is told at once";
  EXPECT_EQ(s.rig.pushes.back().account->remainingMs, 40000);
}

TEST(SlotStop, TheQuitAsksBothSlotsAtOnceAndClosesTheRoutesAfterBoth) {
  StopRig s;
  s.rig.cfg.audio.mic_passthrough = true;
  s.rig.cfg.audio.output_device = config::DeviceSpec("game-cable");
  s.make = [] { return std::make_shared<StubbornMode>(1000); };
  // The listen task needs 5 s after its stop; the speak task never ends.
  s.make_listen = [&s](config::Config& mode_cfg) {
    return std::make_shared<LingeringMode>("listen", 5.0, &s.rig.journal, &mode_cfg);
  };
  Controller& ctl = s.build();
  // The moment the speak slot's stop gives up goes into the journal too.
  bool told = false;
  ctl.on_state([&](const state::State& st) {
    if (!told && st.speak.detail == "the speak slot is still stopping") {
      told = true;
      s.rig.journal.push_back("speak.stopping");
    }
  });
  loop::Task<void> running = s.rig.loop.spawn("zorvik-test-run", ctl.run("translate", "assistant"));
  s.rig.settle();
  ASSERT_EQ(s.made_listen.size(), 1u);
  auto* speak = static_cast<StubbornMode*>(s.made.at(0).get());
  const std::size_t mark = s.rig.journal.size();
  ctl.request_quit();
  s.rig.settle();
  EXPECT_GE(speak->cancellations, 1);
  s.rig.loop.run_for(QUIT_SLOT_WAIT_S + 1.0);
  ASSERT_TRUE(running.done());
  EXPECT_EQ(refusal(running), "");
  // The listen task was asked with the speak task, not after its rounds,
  // and ended before the routes went.
  EXPECT_EQ(s.journal_from(mark), "listen.ended speak.stopping room.stop mic.stop");
  ASSERT_EQ(ctl.still_running().size(), 1u);
  EXPECT_THAT(ctl.still_running()[0], HasSubstr("zorvik-speak"));
}

TEST(SlotStop, AStopThatFailsOnTheSoundServerAtTheQuitIsToldOnceNotInRawWords) {
  StopRig s;
  s.make = [] { return std::make_shared<SilentServerMode>(); };
  s.make_listen = [](config::Config&) { return std::make_shared<SilentServerMode>(); };
  Controller& ctl = s.build();
  loop::Task<void> running = s.rig.loop.spawn("zorvik-test-run", ctl.run("translate", "assistant"));
  s.rig.settle();
  EXPECT_FALSE(ctl.sound_server_failed());
  ctl.request_quit();
  s.rig.loop.run_for(QUIT_SLOT_WAIT_S + 1.0);
  ASSERT_TRUE(running.done());
  EXPECT_EQ(refusal(running), "");
  EXPECT_TRUE(ctl.sound_server_failed());
  for (const auto& line : s.rig.lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("AudioHostError"))) << line;
}

}  // namespace
}  // namespace zorvik::control
