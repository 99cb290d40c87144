// The event bus across threads (also run under ThreadSanitizer).
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik/state/events.h"
#include "zorvik/platform/thread.h"

namespace zorvik::state {
namespace {

using loop::Loop;
using loop::Task;

// The subscriber holds up the first event until the emitter reports that its first emit has
// returned. That can only happen if emit queues the event for the loop and does not wait for
// delivery.
TEST(EventBusThreads, EmitFromAnotherThreadReturnsFirstAndArrivesOnTheLoopInOrder) {
  Loop loop;
  auto bus = std::make_shared<EventBus>();
  constexpr int N = 500;
  std::promise<void> first_emit_returned;
  std::shared_future<void> returned = first_emit_returned.get_future().share();
  // These are touched by the subscriber on the loop thread and read here after run returns, so
  // they need no lock. A delivery on the emitter's thread would show in all_on_loop.
  std::vector<int> got;
  bool all_on_loop = true;
  bool waited_for_emitter = true;
  loop::Event done;
  auto off = bus->subscribe([&](const Event& e) {
    all_on_loop = all_on_loop && loop.in_loop_thread();
    const int i = e["i"].get<int>();
    // If emit waited for this subscriber, the emitter could not get past
    // its first emit and this wait would run out.
    if (i == 0) waited_for_emitter = returned.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    got.push_back(i);
    if (static_cast<int>(got.size()) == N) done.set();
  });
  auto main = [&]() -> Task<> {
    // Bound before the emitter starts, since an unbound bus would deliver on the emitting thread.
    bus->bind(loop.handle());
    std::thread emitter = start_named_thread("zorvik-test-emit", [&] {
      for (int i = 0; i < N; ++i) {
        bus->emit(Event{{"type", "level"}, {"i", i}});
        if (i == 0) first_emit_returned.set_value();
      }
    });
    // Waiting must come before the join: join blocks the loop thread, and while it is blocked no
    // queued event is delivered.
    co_await done.wait();
    emitter.join();
  };
  loop.run(main());
  EXPECT_FALSE(waited_for_emitter);
  EXPECT_TRUE(all_on_loop);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) ASSERT_EQ(got[i], i);
}

// Four threads send 200 events each, 800 in all. The interleaving between threads is free; only
// the order within each thread is checked.
TEST(EventBusThreads, SeveralEmittersKeepTheirOwnOrder) {
  Loop loop;
  auto bus = std::make_shared<EventBus>();
  constexpr int THREADS = 4;
  constexpr int N = 200;
  std::vector<std::vector<int>> per_thread(THREADS);
  int total = 0;
  loop::Event done;
  auto off = bus->subscribe([&](const Event& e) {
    per_thread[e["t"].get<int>()].push_back(e["i"].get<int>());
    if (++total == THREADS * N) done.set();
  });
  // Subscribing and unsubscribing from other threads while events flow.
  std::atomic<bool> churn{true};
  auto main = [&]() -> Task<> {
    bus->bind(loop.handle());
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.push_back(start_named_thread("zorvik-test-emit", [&, t] {
        for (int i = 0; i < N; ++i) bus->emit(Event{{"type", "level"}, {"t", t}, {"i", i}});
      }));
    }
    // subscribe returns the function that unsubscribes, and the trailing call runs it at once. The
    // subscriber list thus changes constantly while the loop thread dispatches.
    std::thread churner = start_named_thread("zorvik-test-churn", [&] {
      while (churn.load()) bus->subscribe([](const Event&) {})();
    });
    co_await done.wait();
    // Cleared before the join, as the churn thread runs until it sees this.
    churn = false;
    churner.join();
    for (auto& th : threads) th.join();
  };
  loop.run(main());
  for (int t = 0; t < THREADS; ++t) {
    ASSERT_EQ(per_thread[t].size(), static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) ASSERT_EQ(per_thread[t][i], i);
  }
}

TEST(EventBusThreads, UnboundOrClosedDeliversOnTheEmittingThread) {
  auto bus = std::make_shared<EventBus>();
  std::thread::id delivered_on;
  auto off = bus->subscribe([&](const Event&) { delivered_on = std::this_thread::get_id(); });
  auto emit_elsewhere = [&] {
    std::thread::id emitter_id;
    std::thread th = start_named_thread("zorvik-test-emit", [&] {
      emitter_id = std::this_thread::get_id();
      bus->emit(Event{{"type", "status"}});
    });
    // The join makes both thread ids safe to read here, and shows that delivery did not need a
    // running loop.
    th.join();
    return emitter_id;
  };
  EXPECT_EQ(emit_elsewhere(), delivered_on);  // unbound
  Loop loop;
  bus->bind(loop.handle());
  loop.close();
  EXPECT_EQ(emit_elsewhere(), delivered_on);  // bound, loop closed
}

}  // namespace
}  // namespace zorvik::state
