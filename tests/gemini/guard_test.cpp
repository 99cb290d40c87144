/*
 * Exercises the two halves of the session guard: the token budget, where running totals become a
 * sliding minute of usage that can trigger a cool-down, and the back-off, where each ended session
 * yields a delay and a kind. Times are passed in by hand, so nothing sleeps and the expected
 * numbers are exact. A guard remembers earlier calls, so within a test the order of calls is part
 * of the case. The second argument of session_ended is how long the session lived, not a point in
 * time.
 */
#include "zorvik/gemini/guard.h"

#include <gtest/gtest.h>

#include <limits>

#include "zorvik/gemini/live.h"
#include "zorvik/gemini/meter.h"

namespace zorvik::gemini {
namespace {

std::exception_ptr relay(int code) { return std::make_exception_ptr(RelayClosed(code)); }
std::exception_ptr generic() { return std::make_exception_ptr(std::runtime_error("boom")); }
// The same type as generic(), so only the message text can make the guard call it a quota error.
std::exception_ptr quota() { return std::make_exception_ptr(std::runtime_error("RESOURCE_EXHAUSTED")); }

TEST(ResolveBudget, ExplicitTierAndModel) {
  // An explicit budget wins over the tier, with negatives clamped to 0; an unset one gives 0 for
  // the paid tier and for an unknown model.
  EXPECT_EQ(resolve_budget(std::nullopt, "gemini-3.5-live-translate-preview", "paid"), 0);
  EXPECT_EQ(resolve_budget(0, "x", "free"), 0);
  EXPECT_EQ(resolve_budget(-5, "x", "free"), 0);
  EXPECT_EQ(resolve_budget(5000, "x", "paid"), 5000);
  EXPECT_EQ(resolve_budget(std::nullopt, "no-such-model", "free"), 0);
}

TEST(SessionGuard, NegativeBudgetNeverCools) {
  SessionGuard g(-10);
  // A budget of 0 means no limit: a million tokens at once cause no cool-down.
  EXPECT_EQ(g.budget, 0);
  g.note_usage(1'000'000, 0.0);
  EXPECT_EQ(g.check_budget(1.0), 0.0);
  EXPECT_EQ(g.cooldowns, 0);
}

TEST(SessionGuard, RunningTotalsBecomeDeltas) {
  SessionGuard g(0);
  g.note_usage(100, 0.0);
  g.note_usage(250, 1.0);
  g.note_usage(250, 2.0);
  g.note_usage(40, 3.0);
  // 100 counts in full, 250 adds 150, the repeated 250 adds nothing, and 40, being lower than the
  // last total, is taken as a fresh count and adds 40.
  EXPECT_EQ(g.tokens_last_minute(3.0), 100 + 150 + 0 + 40);
}

// Running totals outside the sane range change nothing: a total of
// INT64_MAX then 1 once overflowed the window's sum and the guard never
// cooled down again.
TEST(SessionGuard, TotalsOutOfRangeAreIgnored) {
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::int64_t> totals;
    std::int64_t window;
  };
  // An ignored total must not become the new base either: {100, top, 150} gives 100 + 50. In the
  // last row the drop to 1 counts 1 and the climb back adds MAX_TOKEN_COUNT - 1, making twice the
  // maximum.
  const std::vector<Case> cases = {
      {{top, 1}, 1},
      {{100, top, 150}, 150},
      {{100, -5, 150}, 150},
      {{100, MAX_TOKEN_COUNT + 1, 40}, 140},
      {{MAX_TOKEN_COUNT, 1, MAX_TOKEN_COUNT}, 2 * MAX_TOKEN_COUNT},
  };
  for (const auto& c : cases) {
    SessionGuard g(1000);
    double t = 0.0;
    for (auto total : c.totals) g.note_usage(total, t += 1.0);
    EXPECT_EQ(g.tokens_last_minute(t), c.window) << c.totals.size();
  }
  // Sane totals at the top of the range: the budget is passed, the guard
  // cools down and the window empties after a minute.
  SessionGuard g(1000);
  g.note_usage(MAX_TOKEN_COUNT, 0.0);
  // Ending the session resets the base, so the same total counts again in full instead of as a
  // difference of 0.
  g.session_ended(nullptr, 1.0);
  g.note_usage(MAX_TOKEN_COUNT, 1.0);
  EXPECT_GT(g.check_budget(1.0), 0.0);
  EXPECT_EQ(g.cooldowns, 1);
  EXPECT_EQ(g.tokens_last_minute(70.0), 0);
  EXPECT_EQ(g.check_budget(70.0), 0.0);
}

TEST(SessionGuard, WindowKeepsExactlySixtySeconds) {
  SessionGuard g(0);
  g.note_usage(10, 0.0);
  // The edge is inclusive: an entry exactly 60 seconds old still counts.
  EXPECT_EQ(g.tokens_last_minute(60.0), 10);
  EXPECT_EQ(g.tokens_last_minute(60.5), 0);
}

TEST(SessionGuard, CooldownSequence) {
  SessionGuard g(100);
  g.note_usage(50, 0.0);
  g.note_usage(90, 30.0);
  // The window holds 50 + 40 = 90, which already cools down below the budget of 100. The wait runs
  // to 61, one second after the 50 tokens from time 0 reach the edge of the window.
  EXPECT_DOUBLE_EQ(g.check_budget(31.0), 30.0);
  EXPECT_DOUBLE_EQ(g.cooldown_until.load(), 61.0);
  EXPECT_EQ(g.cooldowns, 1);
  EXPECT_EQ(g.last_reason, "90 token/dk, butce 100");
  // Asking again during a cool-down returns what is left, 61 - 45 = 16, and does not count as a
  // second one.
  EXPECT_DOUBLE_EQ(g.check_budget(45.0), 16.0);
  EXPECT_EQ(g.cooldowns, 1);
  EXPECT_DOUBLE_EQ(g.check_budget(61.0), 0.0);
  EXPECT_EQ(g.tokens_last_minute(61.0), 40);
}

TEST(SessionGuard, CooldownLengthBounds) {
  SessionGuard a(100);
  a.note_usage(90, 100.0);
  a.check_budget(100.0);
  // The longest case: usage at the moment of the check waits the full minute plus one second.
  EXPECT_DOUBLE_EQ(a.cooldown_until.load(), 161.0);
  SessionGuard b(100);
  b.note_usage(90, 0.0);
  // Only 1.5 seconds remain until 61, so the lower bound of 2 applies and moves the end to 61.5.
  EXPECT_DOUBLE_EQ(b.check_budget(59.5), 2.0);
  EXPECT_DOUBLE_EQ(b.cooldown_until.load(), 61.5);
}

// A new connection's running total starts from zero. When its first report
// already exceeds the previous connection's last total, counting only the
// difference would hide most of the new connection's tokens from the budget.
TEST(SessionGuard, NewConnectionCountsFromZeroEvenAboveTheOldTotal) {
  SessionGuard g(0);
  g.note_usage(1000, 0.0);
  g.session_ended(nullptr, 10.0);
  g.note_usage(1200, 5.0);
  // 1000 + 1200; as a plain difference the second report would have added only 200. The next
  // report, 1300, is again measured against 1200 and adds 100.
  EXPECT_EQ(g.tokens_last_minute(5.0), 2200);
  g.note_usage(1300, 6.0);
  EXPECT_EQ(g.tokens_last_minute(6.0), 2300);
}

using Seq = std::vector<std::pair<double, std::string>>;

// Ends n sessions in a row on one guard and collects the answers. The default life of 1 second is
// too short to count as healthy, so the counters keep growing.
Seq run(SessionGuard& g, const std::exception_ptr& e, int n, double lived = 1.0) {
  Seq out;
  for (int i = 0; i < n; ++i) out.push_back(g.session_ended(e, lived));
  return out;
}

TEST(SessionGuard, BackOffSequencesPerKind) {
  {
    SessionGuard g;
    // Doubles from 1 and stops at 30, where the next step would have been 32.
    EXPECT_EQ(run(g, generic(), 6), (Seq{{1, "error"}, {2, "error"}, {4, "error"}, {8, "error"}, {16, "error"}, {30, "error"}}));
    EXPECT_EQ(g.last_reason, "hata");
    // Thirty seconds of life clear the error counter even though the session failed, so the delay
    // is back to 1.
    EXPECT_EQ(g.session_ended(generic(), 30.0), (std::pair<double, std::string>{1, "error"}));
  }
  {
    SessionGuard g;
    // The first retry after a refused token is immediate; the doubling starts with the second.
    EXPECT_EQ(run(g, relay(4401), 4), (Seq{{0, "auth"}, {1, "auth"}, {2, "auth"}, {4, "auth"}}));
    EXPECT_EQ(g.last_reason, "token");
  }
  {
    SessionGuard g;
    EXPECT_EQ(run(g, relay(4500), 6),
              (Seq{{5, "upstream"}, {10, "upstream"}, {20, "upstream"}, {40, "upstream"}, {80, "upstream"}, {120, "upstream"}}));
  }
  {
    SessionGuard g;
    EXPECT_EQ(run(g, quota(), 5), (Seq{{15, "quota"}, {30, "quota"}, {60, "quota"}, {120, "quota"}, {120, "quota"}}));
    EXPECT_EQ(g.session_ended(quota(), 40.0).first, 120);  // a failed healthy session keeps the quota counter
    g.session_ended(nullptr, 40.0);                        // a clean healthy one clears it
    EXPECT_EQ(g.session_ended(quota(), 1.0).first, 15);
  }
}

TEST(SessionGuard, StopKindsRenewalAndBusy) {
  // The midpoint replaces the random draw, so the busy delay below is a fixed 20.
  SessionGuard g(0, {.headroom = 0.85, .rng = [](double lo, double hi) { return (lo + hi) / 2; }});
  EXPECT_EQ(g.session_ended(std::make_exception_ptr(SignedOut()), 1.0), (std::pair<double, std::string>{0, "signed_out"}));
  EXPECT_EQ(g.session_ended(relay(4402), 1.0), (std::pair<double, std::string>{0, "out_of_minutes"}));
  EXPECT_EQ(g.session_ended(relay(4403), 1.0), (std::pair<double, std::string>{0, "forbidden"}));
  EXPECT_EQ(g.session_ended(relay(4410), 5.0), (std::pair<double, std::string>{0, ""}));
  // At 5.0 seconds the same close code is a renewal without delay; just under it counts as an
  // error. That is error 1, the 4408 is error 2, and so the generic one after busy gives 4.
  EXPECT_EQ(g.session_ended(relay(4410), 4.9), (std::pair<double, std::string>{1, "error"}));
  EXPECT_EQ(g.session_ended(relay(4408), 1.0), (std::pair<double, std::string>{2, "error"}));
  EXPECT_EQ(g.session_ended(relay(4429), 1.0), (std::pair<double, std::string>{20, "busy"}));
  EXPECT_EQ(g.session_ended(generic(), 1.0).first, 4);  // busy moved no counter
  for (auto k : {"signed_out", "forbidden", "out_of_minutes"}) EXPECT_TRUE(is_stop_kind(k));
  for (auto k : {"", "auth", "busy", "upstream", "quota", "error"}) EXPECT_FALSE(is_stop_kind(k));
}

TEST(SessionGuard, CleanEndsClearCountersOnlyWhenHealthy) {
  SessionGuard g;
  run(g, generic(), 3);
  // A clean end just short of 30 seconds leaves the three failures counted, so the next delay is
  // 8; the one at 30.0 clears them and the next is 1.
  EXPECT_EQ(g.session_ended(nullptr, 29.9), (std::pair<double, std::string>{0, ""}));
  EXPECT_EQ(g.session_ended(generic(), 1.0).first, 8);
  g.session_ended(nullptr, 30.0);
  EXPECT_EQ(g.session_ended(generic(), 1.0).first, 1);
}

TEST(SessionGuard, CapHoldsAfterManyFailures) {
  SessionGuard g;
  // Doubling 1500 times exceeds the range of a double, so the delay must stay at the cap and not
  // turn into infinity or something worse.
  for (int i = 0; i < 1500; ++i) g.session_ended(generic(), 0.0);
  EXPECT_EQ(g.session_ended(generic(), 0.0).first, 30.0);
}

}  // namespace
}  // namespace zorvik::gemini
