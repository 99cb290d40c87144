// The loop's thread-safe entries (also run under ThreadSanitizer).
#include "zorvik/loop/loop.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik/platform/thread.h"

namespace zorvik::loop {
namespace {

TEST(LoopThreads, PostsFromOtherThreadsRunOnTheLoopInTheirOrder) {
  Loop loop;
  constexpr int THREADS = 4;
  constexpr int N = 300;
  std::vector<std::vector<int>> seen(THREADS);
  bool on_loop = true;
  int total = 0;
  Event done;
  auto main = [&]() -> Task<> {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.push_back(start_named_thread("zorvik-test-post", [&, t] {
        LoopHandle h = loop.handle();
        for (int i = 0; i < N; ++i) {
          ASSERT_TRUE(h.post([&, t, i] {
            on_loop = on_loop && loop.in_loop_thread();
            seen[t].push_back(i);
            if (++total == THREADS * N) done.set();
          }));
        }
      }));
    }
    co_await done.wait();
    for (auto& th : threads) th.join();
  };
  loop.run(main());
  EXPECT_TRUE(on_loop);
  for (int t = 0; t < THREADS; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(LoopThreads, APostEitherRunsOnceOrIsRefusedWhenItRacesTheClose) {
  for (int round = 0; round < 20; ++round) {
    auto loop = std::make_unique<Loop>();
    LoopHandle h = loop->handle();
    std::atomic<int> accepted{0};
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    std::thread poster = start_named_thread("zorvik-test-post", [&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        if (h.post([&] { ran.fetch_add(1); })) accepted.fetch_add(1);
      }
    });
    go = true;
    loop->run_for(0.001);
    loop->close();
    poster.join();
    loop.reset();
    EXPECT_EQ(ran.load(), accepted.load());
    EXPECT_TRUE(h.closed());
  }
}

TEST(LoopThreads, ToThreadRunsOffTheLoopAndHandsTheResultBack) {
  Loop loop;
  auto main = [&]() -> Task<bool> {
    const auto loop_id = std::this_thread::get_id();
    auto worker_id = co_await to_thread("zorvik-test-worker", [] { return std::this_thread::get_id(); });
    co_return worker_id != loop_id && loop.in_loop_thread();
  };
  EXPECT_TRUE(loop.run(main()));
}

TEST(LoopThreads, CancellingAToThreadAwaitAbandonsTheResult) {
  Loop loop;
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  auto main = [&]() -> Task<bool> {
    auto body = [&] {
      while (!release.load()) std::this_thread::yield();
      finished = true;
      return 1;
    };
    auto t = loop.spawn("zorvik-waiter", to_thread("zorvik-test-worker", body));
    co_await sleep(0.01);
    t.cancel();
    bool cancelled = false;
    try {
      co_await t;
    } catch (const Cancelled&) {
      cancelled = true;
    }
    release = true;
    co_return cancelled;
  };
  EXPECT_TRUE(loop.run(main()));
  loop.close();  // waits for the worker
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace zorvik::loop
