// A cancellation asked of a task is never lost, whatever turn it lands in:
// the helpers that wait for a spawned task (shielded, timeout) raise it at
// their return, or the task's next await does.
#include "zorvik/loop/loop.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::loop {
namespace {

// When the caller is asked to stop, against the awaited step's end at 1 s.
enum class AskAt {
  before,           // by the caller itself, just before it enters the helper
  during,           // at 0.5 s, while the step runs
  turn_before_end,  // in the step's last act, before it ends
  turn_after_end,   // posted by the step's last act: after the end woke the caller, before it resumed
  after,            // at 1.5 s, after the helper returned
};

struct CancelStage {
  Loop* loop = nullptr;
  AskAt when = AskAt::before;
  AnyTask caller;
  std::vector<std::string> outcome;  // what the caller saw
  bool step_ended = false;
  void ask() { caller.cancel(); }
};

Task<int> staged_step(CancelStage& s) {
  co_await sleep(1.0);
  if (s.when == AskAt::turn_before_end) s.ask();
  if (s.when == AskAt::turn_after_end) s.loop->post([&s] { s.ask(); });
  s.step_ended = true;
  co_return 7;
}

Task<int> awaits_spawned_step(CancelStage& s) {
  Task<int> step = spawn("zorvik-step", staged_step(s));
  co_return co_await step;
}

using StagedHelper = std::function<Task<int>(CancelStage&)>;

Task<> staged_caller(CancelStage& s, StagedHelper helper) {
  if (s.when == AskAt::before) s.ask();
  try {
    Task<int> helping = helper(s);
    const int value = co_await std::move(helping);
    s.outcome.push_back("value " + std::to_string(value));
  } catch (const Cancelled&) {
    s.outcome.push_back("helper cancelled");
    co_return;
  }
  try {
    co_await sleep(1.0);
    s.outcome.push_back("next await ran");
  } catch (const Cancelled&) {
    s.outcome.push_back("next await cancelled");
  }
}

struct CancelRow {
  const char* name;
  AskAt when;
  std::vector<std::string> want;
};

const std::vector<CancelRow>& cancel_rows() {
  static const std::vector<CancelRow> rows{
      {"before", AskAt::before, {"helper cancelled"}},
      {"during", AskAt::during, {"helper cancelled"}},
      {"turn_before_end", AskAt::turn_before_end, {"helper cancelled"}},
      {"turn_after_end", AskAt::turn_after_end, {"helper cancelled"}},
      {"after", AskAt::after, {"value 7", "next await cancelled"}},
  };
  return rows;
}

struct StagedRun {
  std::vector<std::string> outcome;
  bool step_ended = false;
  bool caller_done = false;
};

StagedRun run_staged(AskAt when, const StagedHelper& helper) {
  Loop loop({.virtual_time = true});
  CancelStage s;
  s.loop = &loop;
  s.when = when;
  Task<> caller = loop.spawn("zorvik-caller", staged_caller(s, helper));
  s.caller = caller;
  Timer ask;
  if (when == AskAt::during) ask = loop.call_later(0.5, [&s] { s.ask(); });
  if (when == AskAt::after) ask = loop.call_later(1.5, [&s] { s.ask(); });
  loop.run_for(10.0);
  return {s.outcome, s.step_ended, caller.done()};
}

TEST(LoopCancelTurns, ShieldedRaisesEveryCancellationOnceTheStepHasEnded) {
  const StagedHelper helper = [](CancelStage& s) { return shielded("zorvik-step", staged_step(s)); };
  for (const CancelRow& row : cancel_rows()) {
    const StagedRun run = run_staged(row.when, helper);
    EXPECT_TRUE(run.caller_done) << row.name;
    EXPECT_TRUE(run.step_ended) << row.name << ": the step is never cut short";
    EXPECT_EQ(run.outcome, row.want) << row.name;
  }
}

TEST(LoopCancelTurns, TimeoutLetsEveryCancellationThrough) {
  const std::vector<std::pair<const char*, StagedHelper>> helpers{
      {"awaited", [](CancelStage& s) { return timeout(10.0, awaits_spawned_step(s)); }},
      {"shielded", [](CancelStage& s) { return timeout(10.0, shielded("zorvik-step", staged_step(s))); }},
  };
  for (const auto& [kind, helper] : helpers) {
    for (const CancelRow& row : cancel_rows()) {
      const StagedRun run = run_staged(row.when, helper);
      EXPECT_TRUE(run.caller_done) << kind << "/" << row.name;
      EXPECT_EQ(run.outcome, row.want) << kind << "/" << row.name;
    }
  }
}

// The deadline's own cancellation stays inside the timeout: work that ended
// as the deadline passed gives its value, and the caller's next await runs.
TEST(LoopCancelTurns, ADeadlineMetInTheStepsLastTurnIsATimeoutOrTheValue) {
  for (const bool shield : {false, true}) {
    Loop loop({.virtual_time = true});
    std::vector<std::string> outcome;
    auto main = [](std::vector<std::string>& outcome, bool shield) -> Task<> {
      auto work = [](bool shield) -> Task<int> {
        auto step = []() -> Task<int> {
          co_await sleep(1.0);
          co_return 7;
        };
        if (shield) co_return co_await shielded("zorvik-step", step());
        Task<int> spawned = spawn("zorvik-step", step());
        co_return co_await spawned;
      };
      try {
        Task<int> bounded = timeout(1.0, work(shield));
        const int value = co_await std::move(bounded);
        outcome.push_back("value " + std::to_string(value));
      } catch (const TimeoutError&) {
        outcome.push_back("timed out");
      }
      co_await sleep(1.0);
      outcome.push_back("next await ran");
    };
    Task<> t = loop.spawn("zorvik-caller", main(outcome, shield));
    loop.run_for(10.0);
    ASSERT_TRUE(t.done()) << shield;
    EXPECT_FALSE(t.cancelled()) << shield;
    ASSERT_EQ(outcome.size(), 2u) << shield;
    EXPECT_EQ(outcome[1], "next await ran") << shield;
  }
}

// settle waits through its caller's cancellations and reports them; with a
// bound it gives up on a task that still runs, which tells what it waits on.
TEST(LoopCancelTurns, SettleReportsCancellationsAndKeepsItsBound) {
  Loop loop({.virtual_time = true});
  auto inner = []() -> Task<> { co_await sleep(10.0); };
  auto outer = [](Task<>& b) -> Task<> { co_await b; };
  Task<> b = loop.spawn("zorvik-inner", inner());
  Task<> a = loop.spawn("zorvik-outer", outer(b));
  std::vector<std::string> seen;
  auto main = [](AnyTask a, std::vector<std::string>& seen) -> Task<> {
    const double t0 = monotonic();
    const Settled early = co_await settle(a, 2.0);
    seen.push_back(std::string(early.ended ? "ended" : "running") + " after " + std::to_string(monotonic() - t0));
    seen.push_back(a.waiting_on());
    const Settled late = co_await settle(a);
    seen.push_back(std::string(late.ended ? "ended" : "running") + (late.cancelled ? ", cancelled" : ""));
  };
  Task<> m = loop.spawn("zorvik-settler", main(a, seen));
  // Asked to stop while the second wait runs: it waits on and reports it.
  Timer ask = loop.call_later(5.0, [&m] { m.cancel(); });
  loop.run_for(20.0);
  ASSERT_TRUE(m.done());
  EXPECT_FALSE(m.cancelled()) << "reported, not thrown";
  const std::vector<std::string> want{"running after 2.000000", "task zorvik-inner, which waits on a sleep",
                                      "ended, cancelled"};
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(a.done());
}

}  // namespace
}  // namespace zorvik::loop
