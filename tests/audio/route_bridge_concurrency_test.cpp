// Threads against a running bridge and a supervised route: gain changes,
// peak read-outs and status reads while the workers and the supervision
// thread run.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "zorvik/audio/loopback_bridge.h"
#include "zorvik/audio/router.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::audio {
namespace {

using namespace std::chrono_literals;

TEST(RouteBridgeConcurrency, GainAndPeakFromAnotherThreadWhileTheWorkersRun) {
  auto fake = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scope(fake);
  fake->endpoints.push_back({"HDMI 2", true, "hdmi2.monitor"});
  fake->playback_endpoints = {{"Speakers", "speakers"}};
  fake->default_playback = "Speakers";
  fake->played_limit = 16;
  {
    std::lock_guard lock(fake->mutex);
    for (int b = 0; b < 200; ++b) fake->recorder_blocks.push_back(std::vector<float>(LoopbackBridge::BLOCK * 2, 0.5f));
  }
  LoopbackBridge bridge("HDMI 2", DeviceSpec());
  bridge.start();
  double peak = 0.0;
  for (int i = 0; i < 300; ++i) {
    bridge.set_gain(i % 3 * 0.5);
    peak = std::max(peak, bridge.take_peak());
    (void)bridge.active();
    (void)bridge.stats();
    std::this_thread::sleep_for(1ms);
  }
  bridge.stop();
  EXPECT_DOUBLE_EQ(peak, 0.5);
}

TEST(RouteBridgeConcurrency, StatusIsReadableFromAnyThreadWhileTheRouteRuns) {
  auto fake = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scope(fake);
  int api = fake->add_host_api("PulseAudio");
  fake->default_output = fake->add_device("Speakers", api, 0, 2);
  // Every opening fails at once: the route keeps reporting as fast as the
  // virtual waits let it.
  auto room = std::make_shared<RoomRouter>("Nowhere", "default", 0.8);
  RouteTiming t = real_route_timing();
  t.wait = [](const platform::Event& stop, double) { return stop.wait_for(0.001); };
  room->set_timing(t);
  room->start();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      std::string s = room->status();
      std::string d = room->detail();
      EXPECT_TRUE(s == "off" || s == "error") << s;
      (void)room->description();
      (void)room->running();
    }
  });
  std::this_thread::sleep_for(200ms);
  room->set_volume(0.3);
  room->stop();
  done = true;
  reader.join();
  EXPECT_EQ(room->status(), "off");
}

}  // namespace
}  // namespace zorvik::audio
