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

}  // namespace
}  // namespace zorvik::modes
