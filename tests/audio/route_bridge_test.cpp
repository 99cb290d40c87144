// The room line's loopback bridge on the scripted host: gain and clipping,
// samples untouched at gain 1.0, mono on both channels, the active flag
// through its states, and failures at and after start.
#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "zorvik/audio/loopback_bridge.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::audio {
namespace {

using namespace std::chrono_literals;

// A scripted machine for the bridge: "HDMI 2" can be recorded through its monitor, and three
// outputs can play, with "Speakers" as the default. Tests queue blocks with script and wait with
// heard.
struct BridgeHost {
  std::shared_ptr<platform::FakeAudioHost> fake = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scope{fake};
  BridgeHost() {
    fake->endpoints.push_back({"HDMI 2", true, "hdmi2.monitor"});
    fake->playback_endpoints = {{"Speakers", "speakers"}, {"HDMI 2", "hdmi2"}, {"Headphones", "phones"}};
    fake->default_playback = "Speakers";
  }
  void script(std::size_t blocks, float left, float right) {
    // Held to the end of the function, because a running bridge takes blocks from the same queue,
    // and heard reads scripted under this lock too.
    std::lock_guard lock(fake->mutex);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::vector<float> block;
      // BLOCK counts frames, and each frame adds a left and a right sample, so a block holds twice
      // BLOCK floats.
      for (std::size_t f = 0; f < LoopbackBridge::BLOCK; ++f) {
        block.push_back(left);
        block.push_back(right);
      }
      fake->recorder_blocks.push_back(block);
    }
    scripted += blocks;
  }
  // Waits until the player has played a block wholly made of (left, right),
  // once the recorder has handed over two scripted blocks: the first has
  // then been through the bridge (silence played before it proves nothing).
  // The bound only guards against a hang.
  bool heard(float left, float right) {
    // At most 6000 waits of 5 ms, about 30 seconds.
    for (int i = 0; i < 6000; ++i) {
      {
        std::lock_guard lock(fake->mutex);
        // After script(20, ...) this turns true once 18 or fewer blocks are left. A test that
        // fills the queue itself leaves scripted at 0 and skips the condition.
        const bool fed = scripted == 0 || fake->recorder_blocks.size() + 2 <= scripted;
        for (const auto& b : fake->played) {
          if (!fed) break;
          bool all = !b.empty();
          // Samples are compared exactly, so expected values must be what the float arithmetic
          // gives: halving 0.4f yields exactly 0.2f.
          for (std::size_t k = 0; k + 1 < b.size() && all; k += 2) all = b[k] == left && b[k + 1] == right;
          if (all) return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::size_t scripted = 0;  // blocks script() has queued
};

TEST(RouteBridge, PlaysTheRoomUnchangedAtGainOneAndScaledAndClippedOtherwise) {
  struct Case {
    double gain;
    float in_l, in_r, out_l, out_r;
  };
  // At gain 2.0 the left sample becomes 1.5 and is clipped to 1.0, while the right becomes -0.5
  // and stays. A gain of -1.0 acts as 0, so the result is silence and not an inverted signal.
  const Case cases[] = {{1.0, 0.3f, -0.7f, 0.3f, -0.7f},
                        {1.0, 1.25f, -1.5f, 1.25f, -1.5f},  // no clipping at exactly 1.0
                        {2.0, 0.75f, -0.25f, 1.0f, -0.5f},
                        {-1.0, 0.5f, 0.5f, 0.0f, 0.0f}};
  for (const auto& c : cases) {
    BridgeHost h;
    h.script(20, c.in_l, c.in_r);
    LoopbackBridge bridge("HDMI 2", "Headphones", c.gain);
    bridge.start();
    EXPECT_TRUE(h.heard(c.out_l, c.out_r)) << c.gain;
    bridge.stop();
    // Read after stop, so no later block can raise the peak again. In the 2.0 row it is 0.75, the
    // recorded level, and not the clipped 1.0. Reading resets it, hence the 0.0 that follows.
    EXPECT_DOUBLE_EQ(bridge.take_peak(), std::max(std::fabs(c.in_l), std::fabs(c.in_r))) << "before the gain";
    EXPECT_DOUBLE_EQ(bridge.take_peak(), 0.0);
  }
}

TEST(RouteBridge, SetGainTakesEffectAndNeverGoesBelowZero) {
  BridgeHost h;
  h.script(40, 0.4f, 0.4f);
  LoopbackBridge bridge("HDMI 2", "Headphones", 1.0);
  // Set before start, so the first block already meets it. A gain kept at -2.0 would play -0.8
  // instead of silence.
  bridge.set_gain(-2.0);
  bridge.start();
  EXPECT_TRUE(h.heard(0.0f, 0.0f));
  bridge.set_gain(0.5);
  // More blocks are queued because the first ones may already have been played at gain 0.
  h.script(40, 0.4f, 0.4f);
  EXPECT_TRUE(h.heard(0.2f, 0.2f));
  bridge.stop();
}

TEST(RouteBridge, AMonoBlockIsHeardOnBothChannels) {
  BridgeHost h;
  h.fake->recorder_channels = 1;
  {
    std::lock_guard lock(h.fake->mutex);
    // One sample per frame here, so a block holds BLOCK floats and script, which writes pairs,
    // cannot be used.
    for (int b = 0; b < 20; ++b) h.fake->recorder_blocks.push_back(std::vector<float>(LoopbackBridge::BLOCK, 0.6f));
  }
  LoopbackBridge bridge("HDMI 2", DeviceSpec(), 1.0);
  bridge.start();
  EXPECT_TRUE(h.heard(0.6f, 0.6f));
  bridge.stop();
}

TEST(RouteBridge, ActiveFollowsTheStatesAndTheDescriptionNamesTheEndpoints) {
  BridgeHost h;
  LoopbackBridge bridge("HDMI 2", "  Default ", 1.0);
  // Before start the setting is shown as written, spaces included. Start resolves it, and from
  // then on the real endpoint is named.
  EXPECT_EQ(bridge.description(), "HDMI 2 [loopback]  ->    Default ");
  EXPECT_FALSE(bridge.active());
  bridge.stop();  // before start: nothing happens
  bridge.start();
  EXPECT_TRUE(bridge.active());
  EXPECT_EQ(bridge.description(), "HDMI 2 [loopback]  ->  Speakers");
  EXPECT_EQ(bridge.stats().size(), 6u);
  {
    std::lock_guard lock(h.fake->mutex);
    // Set while the bridge runs, so the failure reaches the recording worker after start has
    // returned and shows only through active().
    h.fake->recorder_error = "the recording endpoint went away";
  }
  for (int i = 0; i < 6000 && bridge.active(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(bridge.active()) << "a failed recorder makes the whole bridge inactive";
  bridge.stop();
  bridge.stop();
  EXPECT_FALSE(bridge.active());
  // Each stream that was opened must be closed again, also after a worker failed and stop was
  // called twice.
  EXPECT_EQ(h.fake->players_opened, h.fake->players_closed);
  EXPECT_EQ(h.fake->recorders_opened, h.fake->recorders_closed);
}

TEST(RouteBridge, AMissingSourceFailsStartWithoutStartingAnything) {
  BridgeHost h;
  // The headphones exist, so only the source can fail. It must be looked up before either stream
  // is opened.
  LoopbackBridge bridge("Nowhere", "Headphones");
  EXPECT_THROW(bridge.start(), platform::AudioHostError);
  EXPECT_EQ(h.fake->recorders_opened, 0);
  EXPECT_EQ(h.fake->players_opened, 0);
}

TEST(RouteBridge, AWorkerThatFailsWithinStartStopsTheBridgeAndIsThrown) {
  BridgeHost h;
  h.fake->player_open_error = "Error opening player: No such entity";
  LoopbackBridge bridge("HDMI 2", "Headphones");
  try {
    bridge.start();
    FAIL();
  } catch (const platform::AudioHostError& e) {
    // The worker's own error text must reach the caller of start unchanged.
    EXPECT_STREQ(e.what(), "Error opening player: No such entity");
  }
  EXPECT_FALSE(bridge.active());
  EXPECT_EQ(h.fake->recorders_opened, h.fake->recorders_closed) << "the recorder was stopped before the throw";
}

TEST(RouteBridge, MissingHeadphonesPlayOnTheDefaultOutput) {
  BridgeHost h;
  LoopbackBridge bridge("HDMI 2", "Unplugged Headset");
  bridge.start();
  EXPECT_EQ(bridge.description(), "HDMI 2 [loopback]  ->  Speakers");
  bridge.stop();
  BridgeHost failing;
  // Here the lookup itself fails, instead of finding no match, and the bridge must still start on
  // the default output.
  failing.fake->playback_lookup_error = "server gone";
  LoopbackBridge other("HDMI 2", 4);
  other.start();
  EXPECT_EQ(other.description(), "HDMI 2 [loopback]  ->  Speakers");
  other.stop();
}

}  // namespace
}  // namespace zorvik::audio
