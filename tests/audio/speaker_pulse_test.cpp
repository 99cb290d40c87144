// Model speech through the speaker into the private PulseAudio server: 24 kHz
// PCM16 written to the speaker must come out of the cable's monitor (and the
// speakers' monitor, at the monitor volume) at its frequency and level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/pulse.h"
#include "zorvik/audio/playback.h"
#include "zorvik/platform/audio_host.h"

namespace zorvik::audio {
namespace {

const std::string CABLE_IN = "CABLE Input (VB-Audio Virtual Cable)";
constexpr int RECORD_RATE = 48000;
constexpr std::size_t BLOCK = 480;  // 10 ms

struct SpeakerPulse : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(zorvik::testing::pulse_available()) << "no PulseAudio test server (scripts/test starts one)";
  }
};

std::vector<std::uint8_t> to_pcm16(const std::vector<float>& samples) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (float s : samples) {
    const auto v = static_cast<std::int16_t>(std::lrint(s * 32767.0f));
    const auto u = static_cast<std::uint16_t>(v);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

// The steady middle of the loud stretch of a recording: the 10 ms blocks
// whose RMS clears `floor`, without the first and last quarter of them
// (fades and the resampler's start-up).
std::vector<float> steady_part(const std::vector<float>& recording, double floor) {
  std::vector<std::size_t> loud;
  for (std::size_t at = 0; at + BLOCK <= recording.size(); at += BLOCK) {
    std::vector<float> block(recording.begin() + at, recording.begin() + at + BLOCK);
    if (zorvik::testing::rms(block) > floor) loud.push_back(at);
  }
  std::vector<float> out;
  for (std::size_t i = loud.size() / 4; i < loud.size() * 3 / 4; ++i) {
    out.insert(out.end(), recording.begin() + loud[i], recording.begin() + loud[i] + BLOCK);
  }
  return out;
}

TEST_F(SpeakerPulse, ModelSpeechReachesTheCableAndTheMonitor) {
  auto host = platform::audio_host();
  auto cable = host->make_recorder(host->find_recording_endpoint(CABLE_IN), RECORD_RATE, 1, BLOCK);
  auto speakers =
      host->make_recorder(host->find_recording_endpoint("Speakers"), RECORD_RATE, 1, BLOCK);
  cable->open();
  speakers->open();

  Speaker speaker("CABLE Input", 24000, "Speakers", 0.5);
  EXPECT_TRUE(speaker.warnings().empty());
  ASSERT_EQ(speaker.sink_count(), 2u);
  EXPECT_EQ(speaker.description(), CABLE_IN + " [PulseAudio] @ 48000 Hz");
  speaker.start();

  // 1.5 s of a 1 kHz tone at half scale, in 100 ms chunks with an odd split
  // now and then, as the live session delivers it.
  const std::vector<std::uint8_t> pcm = to_pcm16(zorvik::testing::sine(1000.0, 1.5, 24000, 0.5));
  for (std::size_t at = 0; at < pcm.size();) {
    const std::size_t n = std::min<std::size_t>(pcm.size() - at, at % 3 == 0 ? 4801 : 4799);
    speaker.write_pcm16(std::span<const std::uint8_t>(pcm.data() + at, n));
    at += n;
  }

  std::vector<float> heard_cable;
  std::vector<float> heard_speakers;
  // Up to 4 s: the tone, the buffer's priming and the server's latency.
  for (int i = 0; i < 400; ++i) {
    const auto a = cable->read(BLOCK);
    const auto b = speakers->read(BLOCK);
    heard_cable.insert(heard_cable.end(), a.begin(), a.end());
    heard_speakers.insert(heard_speakers.end(), b.begin(), b.end());
    if (!speaker.is_draining() && heard_cable.size() > RECORD_RATE * 2) break;
  }
  speaker.stop();
  cable->close();
  speakers->close();

  const std::vector<float> main = steady_part(heard_cable, 0.1);
  ASSERT_GT(main.size(), RECORD_RATE / 2) << "the tone did not reach the cable";
  // At 1 kHz, not at the 2 kHz or 500 Hz of a rate mix-up.
  EXPECT_GT(zorvik::testing::tone_share(main, RECORD_RATE, 1000.0), 0.9);
  EXPECT_LT(zorvik::testing::tone_share(main, RECORD_RATE, 2000.0), 0.05);
  EXPECT_LT(zorvik::testing::tone_share(main, RECORD_RATE, 500.0), 0.05);
  EXPECT_NEAR(zorvik::testing::rms(main), 0.5 / std::sqrt(2.0), 0.03);

  const std::vector<float> monitor = steady_part(heard_speakers, 0.05);
  ASSERT_GT(monitor.size(), RECORD_RATE / 2) << "the tone did not reach the monitor";
  // At 1 kHz, not at the 2 kHz or 500 Hz of a rate mix-up.
  EXPECT_GT(zorvik::testing::tone_share(monitor, RECORD_RATE, 1000.0), 0.9);
  EXPECT_LT(zorvik::testing::tone_share(monitor, RECORD_RATE, 2000.0), 0.05);
  EXPECT_LT(zorvik::testing::tone_share(monitor, RECORD_RATE, 500.0), 0.05);
  EXPECT_NEAR(zorvik::testing::rms(monitor), 0.25 / std::sqrt(2.0), 0.02);

  const Stats stats = speaker.stats();
  EXPECT_EQ(find_stat(stats, "overflows"), 0.0);
}

}  // namespace
}  // namespace zorvik::audio
