/*
 * Runs small coroutines on a Loop and checks how results, errors, cancellations, locks, events and
 * timers reach them. Most tests use the virtual clock, so long sleeps cost no real wait and
 * elapsed times can be compared closely. The usual shape is a few spawned tasks and a `main`
 * coroutine that sleeps until they have reached their await points, then cancels, unlocks or sets
 * something and awaits the outcome. `loop.run` drives `main` to its end and hands back its value,
 * while `run_for` lets a fixed span pass where no coroutine leads the test.
 */
#include "zorvik/loop/loop.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zorvik::loop {
namespace {

Loop::Options virtual_time() {
  Loop::Options o;
  o.virtual_time = true;
  return o;
}

Task<int> answer() { co_return 42; }

// Also serves as work that is still busy when a test cancels it: with s = 100 and a cancel at 1 s,
// the sum is never reached.
Task<int> add_after(double s, int a, int b) {
  co_await sleep(s);
  co_return a + b;
}

Task<> fail_after(double s) {
  co_await sleep(s);
  throw std::runtime_error("boom");
}

// Holds the event by reference across its waits, so the event must live until the task ends.
Task<int> fetch(Event& ready) {
  co_await ready.wait();
  co_await sleep(0.5);
  co_return 42;
}

TEST(LoopTask, TheHeaderExampleRuns) {
  // The same code must give the same value on both clocks; on the real one it takes about 0.6 s,
  // 0.1 for the timer and 0.5 for the sleep.
  for (bool virtual_clock : {false, true}) {
    Loop::Options o;
    o.virtual_time = virtual_clock;
    Loop loop(o);
    Event ready;
    Task<int> t = loop.spawn("zorvik-fetch", fetch(ready));
    // The returned Timer is a temporary, and a dropped Timer cancels its call. Without `detach`
    // the event would never be set and `run` would wait on.
    loop.call_later(0.1, [&] { ready.set(); }).detach();
    EXPECT_EQ(loop.run(std::move(t)), 42);
  }
}

TEST(LoopTask, InlineAwaitAndSpawnGiveResults) {
  Loop loop(virtual_time());
  auto main = [](Loop& loop) -> Task<int> {
    int a = co_await answer();
    auto t = loop.spawn("zorvik-add", add_after(5.0, 1, 2));
    EXPECT_EQ(t.name(), "zorvik-add");
    EXPECT_FALSE(t.done());
    // Awaited through the named handle, which stays usable for the state checks after it.
    int b = co_await t;
    EXPECT_TRUE(t.done());
    EXPECT_FALSE(t.cancelled());
    co_return a + b;
  };
  const double start = loop.time();
  EXPECT_EQ(loop.run(main(loop)), 45);
  // Only the spawned sleep moves the clock; awaiting `answer()` inline takes no virtual time.
  EXPECT_DOUBLE_EQ(loop.time() - start, 5.0);
}

TEST(LoopTask, ErrorReachesTheAwaiterAndResult) {
  Loop loop(virtual_time());
  auto t = loop.spawn("zorvik-fail", fail_after(1.0));
  auto main = [](Task<>& t) -> Task<std::string> {
    try {
      co_await t;
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "none";
  };
  EXPECT_EQ(loop.run(main(t)), "boom");
  EXPECT_TRUE(t.done());
  EXPECT_FALSE(t.cancelled());
  // The error stays stored in the task: `result()` throws it again although an awaiter has already
  // received it.
  EXPECT_THROW(t.result(), std::runtime_error);
}

// Cancellation surfaces where the task waits; each kind of await point.
struct Blocked {
  // Never set in the test, so both event points and `forever` stay blocked on it.
  Event never;
  // Locked by the test before the waiter runs, so that `lock()` has to queue.
  Mutex held;
  Task<> forever;  // a spawned task that never ends
};

enum class Point { sleep, event, event_wait_for, lock, task, wait_first };

// Blocks at the chosen await point and tells how the wait ended: "finished" if it returned,
// "cancelled" if Cancelled was thrown there and a further await then worked.
Task<std::string> wait_at(Point p, Blocked& b) {
  bool cancelled = false;
  try {
    if (p == Point::sleep) {
      co_await sleep(3600);
    } else if (p == Point::event) {
      co_await b.never.wait();
    } else if (p == Point::event_wait_for) {
      co_await b.never.wait_for(3600);
    } else if (p == Point::lock) {
      auto g = co_await b.held.lock();
    } else if (p == Point::task) {
      co_await b.forever;
    } else {
      std::vector<AnyTask> tasks{b.forever};
      co_await wait_first(std::move(tasks));
    }
  } catch (const Cancelled&) {
    // Only noted here, because C++ allows no co_await inside a catch handler; the clean-up wait
    // has to come after it.
    cancelled = true;
  }
  if (!cancelled) co_return "finished";
  // Delivered once: the clean-up may await again.
  co_await sleep(1.0);
  co_return "cancelled";
}

class CancelAt : public ::testing::TestWithParam<Point> {};

TEST_P(CancelAt, CancelThenAwaitEndsTheTask) {
  Loop loop(virtual_time());
  Blocked b;
  ASSERT_TRUE(b.held.try_lock());
  // The lambda takes the event as a parameter and captures nothing: its closure is a temporary
  // gone after this statement, while parameters live on in the coroutine's frame.
  b.forever = loop.spawn("zorvik-forever", [](Event& e) -> Task<> { co_await e.wait(); }(b.never));
  auto t = loop.spawn("zorvik-waiter", wait_at(GetParam(), b));
  auto main = [](Task<std::string>& t) -> Task<std::string> {
    // Long enough for the waiter to block and far short of its 3600 s waits, so only the cancel
    // can end it. With its 1 s clean-up it returns at 11 s.
    co_await sleep(10);
    EXPECT_FALSE(t.done());
    EXPECT_TRUE(t.cancel());
    co_return co_await t;
  };
  EXPECT_EQ(loop.run(main(t)), "cancelled");
  EXPECT_FALSE(t.cancelled());  // it caught the cancellation and returned
  // Cancelling a waiter does not spread to the task it was waiting on, which matters for the
  // `task` and `wait_first` points.
  EXPECT_FALSE(b.forever.done());
  EXPECT_FALSE(t.cancel());  // done: nothing to cancel
  b.held.unlock();
}

INSTANTIATE_TEST_SUITE_P(Points, CancelAt,
                         ::testing::Values(Point::sleep, Point::event, Point::event_wait_for, Point::lock,
                                           Point::task, Point::wait_first));

TEST(LoopTask, CancelledBeforeItsFirstStepNeverRuns) {
  Loop loop(virtual_time());
  bool ran = false;
  auto body = [](bool& ran) -> Task<> {
    ran = true;
    co_return;
  };
  // `spawn` only schedules the body. The loop is not running yet, so the cancel on the next line
  // comes before the first step.
  auto t = loop.spawn("zorvik-early", body(ran));
  EXPECT_TRUE(t.cancel());
  auto main = [](Task<>& t) -> Task<bool> {
    try {
      co_await t;
    } catch (const Cancelled&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(loop.run(main(t)));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(t.cancelled());
  EXPECT_THROW(t.result(), Cancelled);
}

TEST(LoopTask, UncaughtCancellationEndsTheTaskCancelled) {
  Loop loop(virtual_time());
  // Nothing in `add_after` catches Cancelled, so it leaves the body and marks the task cancelled,
  // unlike `wait_at`, which catches it and returns a value.
  auto t = loop.spawn("zorvik-sleeper", add_after(100, 1, 1));
  auto main = [](Task<int>& t) -> Task<> {
    co_await sleep(1);
    t.cancel();
    try {
      // Awaiting a cancelled task throws Cancelled in the awaiter too; uncaught, it would leave
      // `main` as well.
      co_await t;
    } catch (const Cancelled&) {
    }
  };
  loop.run(main(t));
  EXPECT_TRUE(t.done());
  EXPECT_TRUE(t.cancelled());
}

TEST(LoopTask, AwaiterCancellationLeavesTheAwaitedTaskRunning) {
  Loop loop(virtual_time());
  auto inner = loop.spawn("zorvik-inner", add_after(50, 2, 3));
  auto outer = loop.spawn("zorvik-outer", [](Task<int>& t) -> Task<int> { co_return co_await t; }(inner));
  auto main = [](Task<int>& inner, Task<int>& outer) -> Task<int> {
    co_await sleep(1);
    outer.cancel();
    try {
      co_await outer;
    } catch (const Cancelled&) {
    }
    EXPECT_TRUE(outer.cancelled());
    EXPECT_FALSE(inner.done());
    // The inner task still runs its full 50 s and gives 2 + 3 = 5, although its first awaiter is
    // gone.
    co_return co_await inner;
  };
  EXPECT_EQ(loop.run(main(inner, outer)), 5);
}

TEST(LoopMutex, WaitersGetTheLockInFifoOrderAndCancelledOnesLeaveTheQueue) {
  Loop loop(virtual_time());
  Mutex m;
  std::vector<std::string> order;
  auto worker = [](Mutex& m, std::vector<std::string>& order, std::string name) -> Task<> {
    // The guard frees the lock when the coroutine ends, which lets the next waiter in.
    auto g = co_await m.lock();
    order.push_back(name);
    co_await sleep(1);
  };
  // Capturing by reference works here because the closure is a named local that outlives
  // `loop.run`.
  auto main = [&]() -> Task<> {
    auto g = co_await m.lock();
    auto a = loop.spawn("a", worker(m, order, "a"));
    auto b = loop.spawn("b", worker(m, order, "b"));
    auto c = loop.spawn("c", worker(m, order, "c"));
    co_await sleep(0.5);  // all three wait in the queue now
    b.cancel();
    // Released by hand: `main` goes on to await `a`, and holding the guard until the end of `main`
    // would block both for good. `a` then holds the lock from 0.5 to 1.5 s and `c` from 1.5 to 2.5
    // s.
    g.unlock();
    co_await a;
    try {
      co_await b;
    } catch (const Cancelled&) {
    }
    co_await c;
    EXPECT_FALSE(m.locked());
  };
  loop.run(main());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c"}));
}

// Covers the gap between being granted the lock and resuming: a grant whose receiver is cancelled
// there must go to the next waiter and not be lost.
TEST(LoopMutex, CancelledAfterTheHandOverPassesTheLockOn) {
  Loop loop(virtual_time());
  Mutex m;
  bool c_got_it = false;
  auto main = [&]() -> Task<> {
    auto g = co_await m.lock();
    auto b = loop.spawn("b", [](Mutex& m) -> Task<> { auto g = co_await m.lock(); }(m));
    auto c = loop.spawn("c", [](Mutex& m, bool& got) -> Task<> {
      auto g = co_await m.lock();
      got = true;
    }(m, c_got_it));
    co_await sleep(0.5);
    g.unlock();   // b is granted the lock and scheduled...
    b.cancel();   // ...but is cancelled before it runs
    // Ends only if the lock reached `c`. `b` is not awaited, so its cancellation stays in its own
    // task.
    co_await c;
  };
  loop.run(main());
  EXPECT_TRUE(c_got_it);
  EXPECT_FALSE(m.locked());
}

TEST(LoopEvent, SetWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  Loop loop(virtual_time());
  Event e;
  int woken = 0;
  auto waiter = [](Event& e, int& woken) -> Task<> {
    co_await e.wait();
    ++woken;
  };
  auto main = [&]() -> Task<> {
    auto a = loop.spawn("a", waiter(e, woken));
    auto b = loop.spawn("b", waiter(e, woken));
    // Gives both waiters time to block, so that the count of 0 shows they really wait.
    co_await sleep(1);
    EXPECT_EQ(woken, 0);
    e.set();
    co_await a;
    co_await b;
    const double before = loop.time();
    // The event stays set until `clear`, so this wait returns with the clock unmoved.
    co_await e.wait();
    EXPECT_DOUBLE_EQ(loop.time(), before);
    EXPECT_TRUE(co_await e.wait_for(10));
    e.clear();
    // False means the bound ran out: after `clear` the wait lasts its whole 10 s.
    EXPECT_FALSE(co_await e.wait_for(10));
    EXPECT_DOUBLE_EQ(loop.time(), before + 10);
  };
  loop.run(main());
  EXPECT_EQ(woken, 2);
}

TEST(LoopTimer, CallLaterRunsInDeadlineOrderAndCancelledOnesDoNot) {
  Loop loop(virtual_time());
  std::vector<int> fired;
  const double start = loop.time();
  auto t3 = loop.call_later(3, [&] { fired.push_back(3); });
  auto t1 = loop.call_later(1, [&] { fired.push_back(1); });
  auto t2 = loop.call_later(2, [&] { fired.push_back(2); });
  // Same deadline as `t1` but created later; equal deadlines run in the order of creation, hence
  // 1, 11, 3.
  auto t1b = loop.call_later(1, [&] { fired.push_back(11); });
  {
    // The handle leaves its scope before the loop has run, which cancels the call, so 15 never
    // shows up.
    auto dropped = loop.call_later(1.5, [&] { fired.push_back(15); });
  }
  t2.cancel();
  t2.cancel();  // idempotent
  EXPECT_TRUE(t3.pending());
  EXPECT_FALSE(t2.pending());
  loop.run_for(10);
  EXPECT_EQ(fired, (std::vector<int>{1, 11, 3}));
  EXPECT_FALSE(t3.pending());
  // `run_for` covers the full span even though the last timer fires at 3 s.
  EXPECT_DOUBLE_EQ(loop.time() - start, 10);
}

TEST(LoopTimer, RealTimeTimersFire) {
  Loop loop;
  auto main = [](Loop& loop) -> Task<int> {
    Event e;
    // The handle is kept in the frame, since dropping it would cancel the call that `main` waits
    // for.
    auto t = loop.call_later(0.01, [&] { e.set(); });
    co_await e.wait();
    co_await sleep(0.01);
    co_return 7;
  };
  EXPECT_EQ(loop.run(main(loop)), 7);
}

TEST(LoopTimer, AFailingCallbackIsLoggedAndTheLoopRunsOn) {
  Loop loop(virtual_time());
  int after = 0;
  loop.call_later(1, [] { throw std::runtime_error("timer"); }).detach();
  // True only says that the callback was accepted. It throws later, inside `run_for`, which must
  // not let the error out.
  ASSERT_TRUE(loop.post([] { throw std::runtime_error("posted"); }));
  loop.call_later(2, [&] { ++after; }).detach();
  EXPECT_NO_THROW(loop.run_for(5));
  EXPECT_EQ(after, 1);
}

TEST(LoopWaitFirst, GivesTheFirstTaskToEnd) {
  Loop loop(virtual_time());
  auto main = [](Loop& loop) -> Task<std::size_t> {
    auto slow = loop.spawn("slow", add_after(9, 0, 0));
    auto fast = loop.spawn("fast", add_after(2, 0, 0));
    // Gives the position among the arguments: `fast` ends at 2 s against 9 s, so the index is 1.
    std::size_t i = co_await wait_first(slow, fast);
    EXPECT_FALSE(slow.done());
    // The losing task is left running by `wait_first`, so the caller cancels it.
    slow.cancel();
    co_return i;
  };
  EXPECT_EQ(loop.run(main(loop)), 1u);
}

TEST(LoopTimeout, DeadlineCancelsTheInnerWorkAndThrowsTimeoutError) {
  Loop loop(virtual_time());
  auto main = [](Loop& loop) -> Task<> {
    EXPECT_EQ(co_await timeout(10, add_after(1, 2, 2)), 4);
    const double before = loop.time();
    EXPECT_THROW(co_await timeout(5, add_after(60, 0, 0)), TimeoutError);
    // The caller gets control back at the 5 s deadline, not when the 60 s sleep would have ended.
    EXPECT_DOUBLE_EQ(loop.time() - before, 5);
  };
  loop.run(main(loop));
}

TEST(LoopTimeout, CancellingTheTaskStillComesOutAsCancelled) {
  Loop loop(virtual_time());
  // Names the exception that comes out. The cancel at 1 s is well before both the 60 s sleep and
  // the 100 s deadline, so neither "done" nor "timeout" may appear.
  auto inner = [](Loop&) -> Task<std::string> {
    try {
      co_await timeout(100, add_after(60, 0, 0));
    } catch (const TimeoutError&) {
      co_return "timeout";
    } catch (const Cancelled&) {
      co_return std::string("cancelled");
    }
    co_return "done";
  };
  auto main = [&]() -> Task<std::string> {
    auto t = loop.spawn("t", inner(loop));
    co_await sleep(1);
    t.cancel();
    co_return co_await t;
  };
  EXPECT_EQ(loop.run(main()), "cancelled");
}

// Two halves with a wait between them, each noted when it has run.
Task<int> journaled_step(std::vector<std::string>& journal, bool fails) {
  co_await sleep(5);
  journal.push_back("first half");
  co_await sleep(5);
  journal.push_back("second half");
  if (fails) throw std::runtime_error("step failed");
  co_return 7;
}

Task<> shielded_caller(std::vector<std::string>& journal, bool fails) {
  try {
    const int value = co_await shielded("zorvik-step", journaled_step(journal, fails));
    journal.push_back("value " + std::to_string(value));
  } catch (const Cancelled&) {
    journal.push_back("cancelled");
    // Thrown on after the note, so that the task itself ends cancelled; swallowing it would make
    // the task look finished.
    throw;
  } catch (const std::runtime_error& e) {
    journal.push_back(e.what());
  }
}

// The cancels land at 1 s, in the first wait, and at 6 s, in the second. The step still runs to 10
// s, so both halves come before "cancelled" in the journal. When the step fails as well, the
// cancellation comes out and its error does not.
TEST(LoopShielded, ACancelledCallerWaitsForTheStepsEndAndIsThenCancelled) {
  for (const bool fails : {false, true}) {
    Loop loop(virtual_time());
    std::vector<std::string> journal;
    auto caller = loop.spawn("zorvik-caller", shielded_caller(journal, fails));
    auto main = [](Task<>& caller) -> Task<> {
      co_await sleep(1);
      caller.cancel();
      // A second request meets the same wait and changes nothing.
      co_await sleep(5);
      caller.cancel();
      try {
        co_await caller;
      } catch (const Cancelled&) {
      }
    };
    loop.run(main(caller));
    EXPECT_TRUE(caller.cancelled()) << fails;
    const std::vector<std::string> want{"first half", "second half", "cancelled"};
    EXPECT_EQ(journal, want) << fails;
  }
}

TEST(LoopShielded, WithoutACancellationTheStepsValueOrErrorComesOut) {
  for (const bool fails : {false, true}) {
    Loop loop(virtual_time());
    std::vector<std::string> journal;
    loop.run(shielded_caller(journal, fails));
    // Both halves run either way; the last entry is the returned 7 or the message of the error
    // that passed through `shielded`.
    const std::vector<std::string> want{"first half", "second half", fails ? "step failed" : "value 7"};
    EXPECT_EQ(journal, want) << fails;
  }
}

TEST(LoopThread, ToThreadGivesTheResultAndTheError) {
  Loop loop(virtual_time());
  auto main = []() -> Task<int> {
    int v = co_await to_thread("zorvik-test-worker", [] { return 6 * 7; });
    bool threw = false;
    try {
      // The exception is thrown on the worker thread and comes out at this await, where the loop's
      // coroutine can catch it.
      co_await to_thread("zorvik-test-worker", [] { throw std::runtime_error("worker"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    co_return v;
  };
  EXPECT_EQ(loop.run(main()), 42);
}

TEST(LoopClock, FreeClocksFollowTheRunningLoop) {
  Loop loop(virtual_time());
  auto main = [](Loop& loop) -> Task<> {
    EXPECT_EQ(Loop::current(), &loop);
    EXPECT_TRUE(loop.in_loop_thread());
    EXPECT_TRUE(loop.handle().is_current());
    const double m0 = monotonic();
    const double w0 = wall_clock();
    // A virtual sleep moves both free clocks with the loop: 90 s pass for `monotonic` and
    // `wall_clock` alike.
    co_await sleep(90);
    EXPECT_DOUBLE_EQ(monotonic() - m0, 90);
    EXPECT_NEAR(wall_clock() - w0, 90, 1e-6);
  };
  loop.run(main(loop));
  // A loop is current only while it runs; after `run` returns, the thread has none.
  EXPECT_EQ(Loop::current(), nullptr);
  EXPECT_FALSE(loop.handle().is_current());
}

TEST(LoopClose, CancelsRunningTasksAndRefusesPosts) {
  bool cleaned = false;
  // The handle and the task are declared outside the block so that they outlive the loop and can
  // be asked about it afterwards.
  LoopHandle h;
  Task<> t;
  {
    Loop loop(virtual_time());
    h = loop.handle();
    t = loop.spawn("zorvik-long", [](bool& cleaned) -> Task<> {
      try {
        co_await sleep(1e9);
      } catch (const Cancelled&) {
        cleaned = true;
        // Needed for `t.cancelled()` below: a task that catches the cancellation and returns
        // counts as done but not cancelled.
        throw;
      }
    }(cleaned));
    loop.run_for(1);
    EXPECT_FALSE(h.closed());
    loop.close();
    EXPECT_TRUE(loop.closed());
    EXPECT_TRUE(t.done());
    EXPECT_TRUE(t.cancelled());
  }
  EXPECT_TRUE(cleaned);
  EXPECT_TRUE(h.closed());
  EXPECT_FALSE(h.post([] {}));
  // A handle that was never tied to a loop counts as closed.
  EXPECT_TRUE(LoopHandle().closed());
}

TEST(LoopClose, ATaskThatIgnoresCancellationIsDestroyedWhereItWaits) {
  auto flag = std::make_shared<int>(0);
  {
    Loop loop(virtual_time());
    Event never;
    // The pointer is taken by value, so the frame owns a copy and the use count tells whether the
    // frame still exists.
    auto t = loop.spawn("zorvik-stubborn", [](std::shared_ptr<int> f, Event& e) -> Task<> {
      try {
        co_await e.wait();
      } catch (const Cancelled&) {
      }
      co_await e.wait();  // waits again, forever
      *f = 1;
    }(flag, never));
    loop.run_for(1);
    // Closed by hand while `never` is alive: it is declared after the loop, so at the end of the
    // block it would go first, with the frame still waiting on it.
    loop.close();
    // Done although the body never reached its end: the close destroyed the frame at its second
    // wait.
    EXPECT_TRUE(t.done());
  }
  EXPECT_EQ(flag.use_count(), 1);  // the frame (and its copy) is gone
  EXPECT_EQ(*flag, 0);
}

}  // namespace
}  // namespace zorvik::loop
