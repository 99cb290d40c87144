// The runners' reader-thread owner with real threads (also run under the
// thread sanitizer).
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/threads.h"
#include "zorvik/loop/loop.h"
#include "zorvik/modes/common.h"
#include "zorvik/platform/log.h"

namespace zorvik::modes {
namespace {

// The owner stops the sources in order (a failing stop does not keep the
// next from running), joins the reader its source released, and leaves a
// reader that never ends behind instead of waiting for it.
TEST(ReaderThreadsOwner, StopsSourcesJoinsAndLeavesAStuckReaderBehind) {
  std::mutex mu;
  std::condition_variable cv;
  bool source_stopped = false;
  std::vector<std::string> order;
  std::promise<void> unstick;
  std::shared_future<void> unstuck = unstick.get_future().share();
  auto stuck_ended = std::make_shared<std::promise<void>>();
  std::future<void> stuck_done = stuck_ended->get_future();
  std::shared_ptr<std::atomic<bool>> flag;
  {
    ReaderThreads readers(get_logger("zorvik.modes.test"), 0.2);
    flag = readers.stop_flag();
    readers.on_stop("first stop", [&] {
      std::lock_guard lock(mu);
      order.push_back("first");
      throw std::runtime_error("stop failed");
    });
    readers.on_stop("source stop", [&] {
      std::lock_guard lock(mu);
      order.push_back("source");
      source_stopped = true;
      cv.notify_all();
    });
    readers.start("zorvik-test-rd", [&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return source_stopped; });
      order.push_back("reader end");
    });
    readers.start("zorvik-stuck-rd", [unstuck, stuck_ended] {
      unstuck.wait();
      stuck_ended->set_value();
    });
    EXPECT_FALSE(flag->load());
  }  // left here: stopped by the destructor
  EXPECT_TRUE(flag->load());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "source", "reader end"}));
  }
  EXPECT_EQ(::zorvik::testing::threads_named("zorvik-test-rd"), 0);
  EXPECT_EQ(::zorvik::testing::threads_named("zorvik-stuck-rd"), 1);
  unstick.set_value();
  stuck_done.wait();
}

// A stop off the loop: the loop turns on while a source's stop is slow, and
// a cancellation of the awaiting task neither cuts the stop short nor is
// lost: the task gets it once the sources are stopped and the readers
// joined.
TEST(ReaderThreadsOwner, StopOffTheLoopLetsTheLoopTurnAndEndsWhenCancelled) {
  std::mutex mu;
  std::condition_variable cv;
  bool source_stopped = false;
  std::vector<std::string> order;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool cancelled = false;
  bool stopped_at_end = false;
  int ticks_while_stopping = 0;
  loop::Loop loop;
  loop.run([&]() -> loop::Task<void> {
    ReaderThreads readers(get_logger("zorvik.modes.test"), 30.0);
    readers.on_stop("slow stop", [&, released] {
      released.wait();
      std::lock_guard lock(mu);
      order.push_back("source");
      source_stopped = true;
      cv.notify_all();
    });
    readers.start("zorvik-slow-rd", [&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return source_stopped; });
      order.push_back("reader end");
    });
    auto stopping = loop::spawn("zorvik-test-stop", readers.stop_off_loop());
    while (ticks_while_stopping < 3) {
      co_await loop::sleep(0.01);
      if (!stopping.done()) ++ticks_while_stopping;
    }
    stopping.cancel();
    co_await loop::sleep(0.01);
    EXPECT_FALSE(stopping.done());
    release.set_value();
    try {
      co_await stopping;
    } catch (const loop::Cancelled&) {
      cancelled = true;
    }
    std::lock_guard lock(mu);
    stopped_at_end = source_stopped;
  }());
  EXPECT_EQ(ticks_while_stopping, 3);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(stopped_at_end);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"source", "reader end"}));
  }
  EXPECT_EQ(::zorvik::testing::threads_named("zorvik-slow-rd"), 0);
}

}  // namespace
}  // namespace zorvik::modes
