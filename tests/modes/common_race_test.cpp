// The sessions' race (first_then_cancel) reports every cancellation of the
// racer, whatever turn it lands in, so a session never runs on after a stop.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik/loop/loop.h"
#include "zorvik/modes/common.h"

namespace zorvik::modes {
namespace {

// When the racer is asked to stop. The first child ends on its own at 1 s;
// the other one then unwinds until 1.5 s.
enum class RaceAsk {
  before,                // by the racer itself, just before the race
  during,                // at 0.5 s, while both children run
  first_turn_before_end, // in the first child's last act
  first_turn_after_end,  // posted by the first child's last act
  last_turn_before_end,  // in the unwinding child's last act
  last_turn_after_end,   // posted by the unwinding child's last act
  after,                 // at 1.7 s, after the race returned
};

struct RaceStage {
  loop::Loop* loop = nullptr;
  RaceAsk when = RaceAsk::before;
  loop::AnyTask racer;
  std::vector<std::string> outcome;
  void ask() { racer.cancel(); }
  void ask_in_last_act(RaceAsk before_end, RaceAsk after_end) {
    if (when == before_end) ask();
    if (when == after_end) loop->post([this] { ask(); });
  }
};

loop::Task<void> race_session(RaceStage& s) {
  co_await loop::sleep(1.0);
  s.ask_in_last_act(RaceAsk::first_turn_before_end, RaceAsk::first_turn_after_end);
}

loop::Task<void> race_reader(RaceStage& s) {
  bool cancelled = false;
  try {
    co_await loop::sleep(100.0);
  } catch (const loop::Cancelled&) {
    cancelled = true;
  }
  if (cancelled) co_await loop::sleep(0.5);  // its own clean-up
  s.ask_in_last_act(RaceAsk::last_turn_before_end, RaceAsk::last_turn_after_end);
}

loop::Task<void> racer(RaceStage& s) {
  if (s.when == RaceAsk::before) s.ask();
  std::vector<loop::AnyTask> tasks{loop::spawn("zorvik-race-session", race_session(s)),
                                   loop::spawn("zorvik-race-reader", race_reader(s))};
  const bool cancelled = co_await first_then_cancel(tasks);
  s.outcome.push_back(cancelled ? "race cancelled" : "race not cancelled");
  if (cancelled) co_return;
  try {
    co_await loop::sleep(1.0);
    s.outcome.push_back("next await ran");
  } catch (const loop::Cancelled&) {
    s.outcome.push_back("next await cancelled");
  }
}

TEST(FirstThenCancel, EveryCancellationOfTheRacerIsReported) {
  struct Row {
    const char* name;
    RaceAsk when;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows{
      {"before", RaceAsk::before, {"race cancelled"}},
      {"during", RaceAsk::during, {"race cancelled"}},
      {"first_turn_before_end", RaceAsk::first_turn_before_end, {"race cancelled"}},
      {"first_turn_after_end", RaceAsk::first_turn_after_end, {"race cancelled"}},
      {"last_turn_before_end", RaceAsk::last_turn_before_end, {"race cancelled"}},
      {"last_turn_after_end", RaceAsk::last_turn_after_end, {"race cancelled"}},
      {"after", RaceAsk::after, {"race not cancelled", "next await cancelled"}},
  };
  for (const Row& row : rows) {
    loop::Loop loop({.virtual_time = true});
    RaceStage s;
    s.loop = &loop;
    s.when = row.when;
    loop::Task<void> t = loop.spawn("zorvik-racer", racer(s));
    s.racer = t;
    loop::Timer ask;
    if (row.when == RaceAsk::during) ask = loop.call_later(0.5, [&s] { s.ask(); });
    if (row.when == RaceAsk::after) ask = loop.call_later(1.7, [&s] { s.ask(); });
    loop.run_for(10.0);
    EXPECT_TRUE(t.done()) << row.name;
    EXPECT_EQ(s.outcome, row.want) << row.name;
  }
}

}  // namespace
}  // namespace zorvik::modes
