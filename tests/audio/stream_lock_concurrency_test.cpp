#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "zorvik/audio/devices.h"

namespace zorvik::audio {
namespace {

// Holds the stream lock on another thread until released.
struct Holder {
  std::promise<void> taken, release;
  std::thread thread;
  Holder() {
    auto go = release.get_future();
    thread = std::thread([this, go = std::move(go)]() mutable {
      auto guard = stream_lock();
      taken.set_value();
      go.wait();
    });
    taken.get_future().wait();
  }
  ~Holder() {
    release.set_value();
    thread.join();
  }
};

std::string timeout_text(double timeout) {
  try {
    auto guard = stream_lock(timeout);
  } catch (const DeviceError& e) {
    return e.what();
  }
  return "taken";
}

TEST(StreamLock, ReentrantOnOneThread) {
  auto outer = stream_lock();
  {
    auto inner = stream_lock(0.0);  // no wait for the holder itself
  }
  // Still held by the outer scope: another thread cannot take it.
  std::string other = std::async(std::launch::async, [] { return timeout_text(0.05); }).get();
  EXPECT_NE(other, "taken");
}

TEST(StreamLock, FreeAfterEveryScopeEnded) {
  {
    auto a = stream_lock();
    auto b = stream_lock();
  }
  EXPECT_EQ(std::async(std::launch::async, [] { return timeout_text(0.05); }).get(), "taken");
}

TEST(StreamLock, TimeOutText) {
  Holder holder;
  EXPECT_EQ(timeout_text(0.5),
            "ses akisi 0 sn icinde acilamadi: baska bir akis acilirken takildi (aygit onceki "
            "akisini birakmamis olabilir)");
  EXPECT_EQ(timeout_text(1.5).substr(0, 14), "ses akisi 2 sn");
}

TEST(StreamLock, SecondOpenerWaitsOnlyForTheOpening) {
  std::atomic<int> order{0};
  std::promise<void> entered;
  std::thread first([&] {
    SerializedStream s(
        [&] {
          entered.set_value();
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          order = 1;
        },
        [] {});
    // The stream "runs" here without the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    s.close();
  });
  entered.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  {
    auto guard = stream_lock();
    EXPECT_EQ(order.load(), 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  first.join();
}

TEST(StreamLock, SerializedStreamClosesOnErrorAndSkipsExitAfterFailedEntry) {
  int exits = 0;
  try {
    SerializedStream s([] {}, [&] { ++exits; });
    throw std::runtime_error("scope failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "scope failed");
  }
  EXPECT_EQ(exits, 1);
  EXPECT_THROW(SerializedStream([] { throw std::runtime_error("open failed"); }, [&] { ++exits; }),
               std::runtime_error);
  EXPECT_EQ(exits, 1);
  // The lock is free again.
  EXPECT_EQ(std::async(std::launch::async, [] { return timeout_text(0.05); }).get(), "taken");
}

TEST(StreamLock, SerializedStreamExitRunsOnce) {
  int exits = 0;
  {
    SerializedStream s([] {}, [&] { ++exits; });
    s.close();
    s.close();
  }
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace zorvik::audio
