// The wire test's tone source on the scripted audio host: the tone runs on
// across blocks, flagged blocks are counted and still written, and a 44.1 kHz
// microphone still puts the tone at its own frequency on a 48 kHz cable.
#include "zorvik/audio/tone_source.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/counting_allocator.h"
#include "support/route_peers.h"
#include "zorvik/audio/wiretest.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::audio {
namespace {

struct ToneHost {
  std::shared_ptr<platform::FakeAudioHost> fake = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scope{fake};
  int api = fake->add_host_api("PulseAudio");
  ToneHost(double in_rate, double out_rate) {
    fake->default_input = fake->add_device("Mic", api, 1, 0, in_rate);
    fake->default_output = fake->add_device("WireCable", api, 0, 1, out_rate);
  }
};

TEST(ToneSource, BlocksContinueTheToneAndFlagsCountAsXruns) {
  ToneHost h(48000.0, 48000.0);
  ToneSource t("Mic", "WireCable");
  std::vector<float> mic(4096, 0.9f);  // never reaches the cable
  const std::size_t sizes[] = {480, 441, 4096};
  std::int64_t expected_phase = 0;
  for (std::size_t f : sizes) {
    EXPECT_EQ(t.phase(), expected_phase);
    MicPassthroughPeer::on_input(t, mic.data(), f, f == 441 ? platform::INPUT_OVERFLOW : 0);
    expected_phase += static_cast<std::int64_t>(f);
  }
  EXPECT_EQ(t.phase(), 480 + 441 + 4096);
  EXPECT_EQ(t.blocks_in.load(), 3u);
  EXPECT_EQ(t.xruns.load(), 1u);
  EXPECT_EQ(MicPassthroughPeer::buffer(t).pending_frames(), 480 + 441 + 4096);
  EXPECT_EQ(t.take_peak(), 0.0) << "the tone is not metered as microphone level";
}

TEST(ToneSource, ResampledToneKeepsItsFrequencyWithoutAllocating) {
  ToneHost h(44100.0, 48000.0);
  ToneSource t("Mic", "WireCable");
  t.start();
  ASSERT_TRUE(t.has_resampler());
  std::vector<float> mic(441, 0.0f), out(480);
  for (int i = 0; i < 5; ++i) MicPassthroughPeer::on_input(t, mic.data(), 441);  // warm up
  std::vector<float> heard;
  heard.reserve(300 * 480);
  {
    test::AllocationCounter counter;
    for (int i = 0; i < 300; ++i) {
      MicPassthroughPeer::on_input(t, mic.data(), 441);
      MicPassthroughPeer::on_output(t, out.data(), 480);
      if (i >= 50) heard.insert(heard.end(), out.begin(), out.end());
    }
    EXPECT_EQ(counter.count(), 0u);
  }
  t.stop();
  EXPECT_NEAR(_peak_hz(std::span<const float>(heard), 48000), TONE_HZ, 0.5);
  const auto r = analyse(std::span<const float>(heard), 48000, {.skip_s = 0});
  ASSERT_FALSE(r.empty());
  EXPECT_NEAR(r.at("level_db"), 20 * std::log10(TONE_AMP), 0.1);
  EXPECT_EQ(r.at("gaps"), 0.0);
}

}  // namespace
}  // namespace zorvik::audio
