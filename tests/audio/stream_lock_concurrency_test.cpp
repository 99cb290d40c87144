#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/audio/capture.h"
#include "zorvik/audio/devices.h"
#include "zorvik/platform/fake_audio_host.h"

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

// The lock is held while a stream opens and while it closes, not while it
// runs: a second opener gets it after the opening and before the first stream
// closes (the first one closes only once the second has had the lock).
TEST(StreamLock, SecondOpenerWaitsOnlyForTheOpening) {
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](const std::string& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  };
  std::promise<void> entered, finish_opening, second_had_lock;
  auto finish = finish_opening.get_future();
  auto second = second_had_lock.get_future();
  std::thread first([&] {
    SerializedStream s(
        [&] {
          note("opening");
          entered.set_value();
          finish.wait();
          note("opened");
        },
        [&] { note("closed"); });
    // The stream runs here. A generous bound only guards against a hang.
    if (second.wait_for(std::chrono::seconds(20)) != std::future_status::ready) note("second opener never came");
    note("closing");
    s.close();
  });
  entered.get_future().wait();
  // While the opening lasts the lock is taken.
  EXPECT_NE(std::async(std::launch::async, [] { return timeout_text(0.0); }).get(), "taken");
  std::thread opener([&] {
    auto guard = stream_lock(30.0);
    note("second has the lock");
    second_had_lock.set_value();
  });
  finish_opening.set_value();
  opener.join();
  first.join();
  EXPECT_EQ(events, (std::vector<std::string>{"opening", "opened", "second has the lock", "closing", "closed"}));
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

// A microphone stopped while another thread holds the stream lock past its
// time-out: the reader waiting for a frame gets the end at once all the
// same, the stop reports the time-out, and the stream, still open, is closed
// under the lock by the capture's destructor once the lock is free.
TEST(StreamLock, MicStopEndsTheFramesWhenTheLockTimesOut) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  host->default_input = host->add_device("Mic 16k", host->add_host_api("Fake"), 1, 0, 16000);
  platform::ScopedAudioHost scope(host);
  std::optional<MicCapture> mic;
  mic.emplace();
  mic->start();
  auto reading = std::async(std::launch::async, [&] { return mic->next_frame().has_value(); });
  std::optional<Holder> holder;
  holder.emplace();
  EXPECT_THROW(mic->stop(), DeviceError);
  EXPECT_FALSE(reading.get());
  ASSERT_FALSE(host->streams.empty());
  ASSERT_NE(host->streams.back(), nullptr);
  EXPECT_FALSE(host->streams.back()->closed());
  holder.reset();
  mic.reset();
  EXPECT_EQ(host->streams.back(), nullptr);
}

}  // namespace
}  // namespace zorvik::audio
