// An account operation raises every cancellation of its caller, whatever
// turn it lands in, so a cancelled flow never goes on as if it had not been.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/service_rig.h"

namespace zorvik::account {
namespace {

using testing::Peer;
using testing::Rig;

// When the caller is asked to stop, against the work's end at 1 s.
enum class OpAsk {
  before,           // by the caller itself, just before the operation
  during,           // at 0.5 s, while the work runs
  turn_before_end,  // in the work's last act
  turn_after_end,   // posted by the work's last act
  after,            // at 1.5 s, after the operation returned
};

struct OpStage {
  loop::Loop* loop = nullptr;
  OpAsk when = OpAsk::before;
  loop::AnyTask caller;
  std::vector<std::string> outcome;
  void ask() { caller.cancel(); }
};

loop::Task<void> staged_work(OpStage& s) {
  co_await loop::sleep(1.0);
  if (s.when == OpAsk::turn_before_end) s.ask();
  if (s.when == OpAsk::turn_after_end) s.loop->post([&s] { s.ask(); });
}

loop::Task<void> operation_caller(OpStage& s, AccountService& service) {
  if (s.when == OpAsk::before) s.ask();
  try {
    loop::Task<void> op = Peer::operation(service, staged_work(s));
    co_await std::move(op);
    s.outcome.push_back("returned");
  } catch (const loop::Cancelled&) {
    s.outcome.push_back("operation cancelled");
    co_return;
  }
  try {
    co_await loop::sleep(1.0);
    s.outcome.push_back("next await ran");
  } catch (const loop::Cancelled&) {
    s.outcome.push_back("next await cancelled");
  }
}

TEST(AccountCancelTurns, AnOperationRaisesEveryCancellationOfItsCaller) {
  struct Row {
    const char* name;
    OpAsk when;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows{
      {"before", OpAsk::before, {"operation cancelled"}},
      {"during", OpAsk::during, {"operation cancelled"}},
      {"turn_before_end", OpAsk::turn_before_end, {"operation cancelled"}},
      {"turn_after_end", OpAsk::turn_after_end, {"operation cancelled"}},
      {"after", OpAsk::after, {"returned", "next await cancelled"}},
  };
  for (const Row& row : rows) {
    Rig r;
    OpStage s;
    s.loop = &r.lp;
    s.when = row.when;
    loop::Task<void> caller = r.lp.spawn("zorvik-op-caller", operation_caller(s, r.svc()));
    s.caller = caller;
    loop::Timer ask;
    if (row.when == OpAsk::during) ask = r.lp.call_later(0.5, [&s] { s.ask(); });
    if (row.when == OpAsk::after) ask = r.lp.call_later(1.5, [&s] { s.ask(); });
    r.lp.run_for(10.0);
    EXPECT_TRUE(caller.done()) << row.name;
    EXPECT_EQ(s.outcome, row.want) << row.name;
  }
}

// A close that cancels the sign-in flow in the turn its save ends: the flow
// ends there, and no profile read runs after close has returned.
TEST(AccountCancelTurns, ACloseAsTheSignInSaveEndsLeavesNoWorkBehind) {
  Rig r;
  r.start();
  ASSERT_TRUE(r.until([&] { return Peer::background_tasks(r.svc()) == 0; }));
  loop::Task<void> closing;
  // The state turns "signed_in" in the save's last act; the close starts
  // before the flow resumes.
  r.on_change = [&] {
    if (r.state().status == "signed_in" && !closing.valid()) closing = loop::spawn("zorvik-test-close", r.svc().close());
  };
  loop::AnyTask flow = r.svc().sign_in_dev();
  r.run(Rig::wait(flow));
  ASSERT_TRUE(closing.valid());
  r.run(Rig::wait(closing));
  EXPECT_TRUE(flow.cancelled());
  EXPECT_EQ(Peer::background_tasks(r.svc()), 0u);
  const std::size_t reads = r.count("/v1/me");
  r.lp.run_for(30.0);
  EXPECT_EQ(r.count("/v1/me"), reads) << "no profile read after close";
  EXPECT_EQ(reads, 0u);
  EXPECT_EQ(Peer::background_tasks(r.svc()), 0u);
  r.service.reset();
}

}  // namespace
}  // namespace zorvik::account
