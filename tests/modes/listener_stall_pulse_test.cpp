// A listen run stopped while the sound server hangs (a daemon of the test's
// own, stopped with SIGSTOP) just as the room's loopback opens its recorder:
// the recorder gives up in its own time, the run ends with its readers, and
// nothing reads the freed capture once the server answers again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/listener_fakes.h"
#include "support/private_pulse.h"
#include "support/threads.h"
#include "zorvik/audio/loopback.h"
#include "zorvik/platform/audio_host.h"
#include "zorvik/platform/pulse_host.h"

namespace zorvik::modes {
namespace {

using namespace ::zorvik::testing::listen;
using loop::Loop;
using loop::Task;

const std::vector<std::string> HUNG_SERVER_SCRIPT = {
    "load-module module-null-sink sink_name=room rate=48000 "
    "sink_properties='device.description=\"Private Room\"'",
    "set-default-sink room",
};

// The loopback's thread and the runner's room reader (their names cut to
// "zorvik-loopback") have ended; waits up to 60 s for them.
bool loopback_threads_gone() {
  for (int i = 0; i < 6000; ++i) {
    if (::zorvik::testing::threads_named("zorvik-loopback") == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ListenStallPulse, StopWhileTheServerHangsAsTheLoopbackOpens) {
  zorvik::testing::PrivatePulse daemon(HUNG_SERVER_SCRIPT);
  ASSERT_TRUE(daemon.start()) << "the private PulseAudio daemon did not start";
  auto pulse = platform::PulseHost::create(daemon.server());
  ASSERT_TRUE(pulse);
  platform::ScopedAudioHost scope(pulse);

  Fixture f;
  ListenerParts parts = f.parts();
  // The capture finds its endpoint, then the server hangs before the
  // recorder is opened on it.
  parts.open_room = [&daemon](const config::Config&) {
    ListenCapture out;
    out.source = std::make_unique<audio::LoopbackCapture>();
    daemon.pause();
    return out;
  };
  f.cfg.listener.behavior = "understand";
  f.mode = std::make_unique<ListenerMode>(f.cfg, f.console, std::move(parts));
  f.mode->set_events(std::make_shared<state::SlotEvents>(f.bus, "listen"));

  StopSeen seen;
  Loop loop;
  loop.run(stop_while_ticking(f.mode->run(), nullptr, seen));
  // The run ended while the server was still hung; it answers again now.
  daemon.resume();

  EXPECT_FALSE(seen.run_error);
  RecordProperty("ticks_while_stopping", seen.ticks_while_stopping);
  EXPECT_GE(seen.ticks_while_stopping, 3);
  EXPECT_TRUE(loopback_threads_gone());
  f.mode.reset();
}

}  // namespace
}  // namespace zorvik::modes
