// The loop's thread-safe entries (also run under ThreadSanitizer).
#include "zorvik/loop/loop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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

// A shielded step whose worker uses what its awaiting frame lends it: the
// close cancels the step as it cancels every task, and the awaiter must not
// go on (and its frame go) while the worker still runs.
TEST(LoopThreads, TheCloseResumesAWorkersAwaiterOnlyOnceTheWorkerHasEnded) {
  Loop loop;
  std::atomic<bool> release{false};
  std::atomic<bool> worker_ended{false};
  bool ended_when_resumed = false;
  int lent_after = -1;
  auto t = loop.spawn("zorvik-lender", [](std::atomic<bool>& release, std::atomic<bool>& ended, bool& seen,
                                          int& after) -> Task<> {
    int lent = 0;  // in this frame, used by the worker
    Task<> job = to_thread("zorvik-test-worker", [&lent, &release, &ended] {
      while (!release.load()) std::this_thread::yield();
      // Still at work well after the close went on: an awaiter resumed
      // before the end would find it unfinished.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      lent = 7;
      ended = true;
    });
    try {
      co_await shielded("zorvik-test-step", std::move(job));
    } catch (const Cancelled&) {
      seen = ended.load();
      after = lent;
      throw;
    }
  }(release, worker_ended, ended_when_resumed, lent_after));
  // The worker is let go only once the close has begun: by a task that
  // the close cancels too.
  Event never;
  auto releaser = loop.spawn("zorvik-releaser", [](Event& e, std::atomic<bool>& release) -> Task<> {
    try {
      co_await e.wait();
    } catch (const Cancelled&) {
      release = true;
      throw;
    }
  }(never, release));
  loop.run_for(0.05);
  EXPECT_FALSE(t.done());
  loop.close();
  EXPECT_TRUE(releaser.cancelled());
  EXPECT_TRUE(t.done());
  EXPECT_TRUE(t.cancelled());
  EXPECT_TRUE(ended_when_resumed);
  EXPECT_EQ(lent_after, 7);
}

// A worker that never ends within the close's bound: the close reports it
// and its awaiting task, destroys no frame (the worker may use any of
// them), and the worker's late report meets a closed loop. Run in a child
// that ends as the program does after such a close, without its teardown.
TEST(LoopThreadsDeathTest, ABoundedCloseReportsTheWorkerLeftAndDestroysNoFrame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    static std::atomic<bool> release{false};
    static std::atomic<bool> frame_gone{false};
    static std::atomic<bool> worker_done{false};
    struct Mark {
      ~Mark() { frame_gone = true; }
    };
    Loop loop;
    auto t = loop.spawn("zorvik-lender", []() -> Task<> {
      Mark mark;
      Task<> job = to_thread("zorvik-test-worker", [] {
        while (!release.load()) std::this_thread::yield();
        worker_done = true;
      });
      co_await shielded("zorvik-test-step", std::move(job));
    }());
    loop.run_for(0.05);
    const Loop::CloseReport left = loop.close(0.2);
    auto fail = [](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::_Exit(1);
    };
    if (left.complete() || left.workers.size() != 1) fail("no worker reported");
    if (left.workers[0] != "worker thread zorvik-test-worker of task zorvik-test-step") fail(left.workers[0]);
    if (left.tasks.size() != 2) fail("tasks left: " + std::to_string(left.tasks.size()));
    if (!loop.closed() || t.done() || frame_gone.load()) fail("a frame was destroyed or the loop is open");
    release = true;
    while (!worker_done.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (t.done() || frame_gone.load()) fail("the worker's report resumed a frame");
    std::fprintf(stderr, "left as it was\n");
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "left as it was");
}

}  // namespace
}  // namespace zorvik::loop
