// A listen run stopped while its room capture is still held up by the
// process-wide stream lock (another stream holding it, a slow sound server):
// the run ends, its readers with it, nothing is read after it is freed, and
// the loop goes on turning while the stop waits for the stalled source.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "support/listener_fakes.h"
#include "support/threads.h"
#include "zorvik/audio/capture.h"
#include "zorvik/audio/devices.h"
#include "zorvik/audio/loopback.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::modes {
namespace {

using namespace ::zorvik::testing::listen;
using loop::Loop;
using loop::Task;

// Holds the stream lock on a thread of its own for `hold`, as a stream that
// another slot opens on a slow server does.
class LockHolder {
 public:
  explicit LockHolder(std::chrono::milliseconds hold) {
    std::promise<void> taken;
    std::future<void> is_taken = taken.get_future();
    _thread = std::thread([hold, taken = std::move(taken)]() mutable {
      auto guard = audio::stream_lock();
      taken.set_value();
      std::this_thread::sleep_for(hold);
    });
    is_taken.wait();
  }
  ~LockHolder() { _thread.join(); }

 private:
  std::thread _thread;
};

// Every thread a room capture starts has ended (the loopback's own, and the
// runners' readers, whose names the system cuts to "zorvik-loopback" and
// "zorvik-room-read"); waits up to 60 s for them.
bool room_threads_ended() {
  for (int i = 0; i < 6000; ++i) {
    if (::zorvik::testing::threads_named("zorvik-loopback") == 0 &&
        ::zorvik::testing::threads_named("zorvik-room-read") == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct StalledRoom {
  const char* name;
  const char* behavior;  // "understand": streaming runner; "assistant": gated
  bool microphone;       // the room is an input device, else a loopback
  // How long the lock is held: while the loopback opens, or (microphone)
  // past the lock's own time-out while the stop closes the stream.
  std::chrono::milliseconds hold;
};

void PrintTo(const StalledRoom& c, std::ostream* os) { *os << c.name; }

class ListenStall : public ::testing::TestWithParam<StalledRoom> {};

TEST_P(ListenStall, StopEndsTheRunWhileTheLoopGoesOn) {
  const StalledRoom c = GetParam();
  auto host = std::make_shared<platform::FakeAudioHost>();
  const int api = host->add_host_api("Fake");
  host->default_input = host->add_device("Fake Mic", api, 1, 0, 16000.0);
  host->default_output = host->add_device("Fake Speakers", api, 0, 2, 48000.0);
  host->endpoints = {{"Fake Speakers", true, "speakers.monitor"}};
  host->default_output_endpoint = "Fake Speakers";
  platform::ScopedAudioHost scope(host);

  Fixture f;
  f.cfg.listener.wake_gate = "whisper";
  std::unique_ptr<LockHolder> holder;
  if (!c.microphone) holder = std::make_unique<LockHolder>(c.hold);
  ListenerParts parts = f.parts();
  parts.open_room = [&c](const config::Config&) {
    ListenCapture out;
    if (c.microphone) {
      out.source = std::make_unique<audio::MicCapture>();
    } else {
      out.source = std::make_unique<audio::LoopbackCapture>();
    }
    return out;
  };
  f.cfg.listener.behavior = c.behavior;
  f.mode = std::make_unique<ListenerMode>(f.cfg, f.console, std::move(parts));
  f.mode->set_events(std::make_shared<state::SlotEvents>(f.bus, "listen"));
  ListenerMode& m = *f.mode;

  StopSeen seen;
  Loop loop;
  loop.run(stop_while_ticking(
      m.run(),
      [&]() -> Task<void> {
        if (!c.microphone) co_return;
        // The microphone runs first; the lock is taken once its stream is open.
        co_await until([&] {
          auto* opened = host->last_stream();
          return opened && opened->active();
        });
        holder = std::make_unique<LockHolder>(c.hold);
      },
      seen));

  EXPECT_FALSE(seen.run_error);
  // The loop went on turning while the stop waited for the stalled source:
  // the 50 ms ticker ticked on between the stop and the run's end.
  RecordProperty("ticks_while_stopping", seen.ticks_while_stopping);
  EXPECT_GE(seen.ticks_while_stopping, 3);
  holder.reset();
  // The captures' threads end once the lock is free; nothing of them is left.
  EXPECT_TRUE(room_threads_ended());
  f.mode.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, ListenStall,
    ::testing::Values(StalledRoom{"StreamingLoopback", "understand", false, std::chrono::milliseconds(5000)},
                      StalledRoom{"GatedLoopback", "assistant", false, std::chrono::milliseconds(5000)},
                      StalledRoom{"StreamingMicrophone", "understand", true,
                                  std::chrono::milliseconds(static_cast<int>(audio::STREAM_LOCK_TIMEOUT_S * 1000) +
                                                            1000)}),
    [](const ::testing::TestParamInfo<StalledRoom>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorvik::modes
