// The speaker's three sides at once: the event loop writes speech, a reader
// thread barges in and asks for the stall state, and the output callbacks
// drain the sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "zorvik/audio/playback.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::audio {
namespace {

TEST(PlaybackConcurrency, WritesBargeInsAndCallbacksOverlap) {
  auto host = std::make_shared<platform::FakeAudioHost>();
  platform::ScopedAudioHost scoped(host);
  const int api = host->add_host_api("PulseAudio");
  const int cable = host->add_device("CABLE Input", api, 0, 2, 48000.0);
  host->default_output = host->add_device("Headphones", api, 0, 2, 44100.0);

  Speaker speaker(cable, 24000, "Headphones", 0.35);
  speaker.start();
  ASSERT_EQ(host->streams.size(), 2u);
  platform::FakeStream* main_stream = host->streams[0];
  platform::FakeStream* monitor_stream = host->streams[1];

  std::atomic<bool> done{false};
  std::thread audio([&] {
    while (!done) {
      main_stream->run_callback({}, 0);
      monitor_stream->run_callback({}, platform::OUTPUT_UNDERFLOW);
    }
  });
  std::thread reader([&] {
    int round = 0;
    while (!done) {
      (void)speaker.is_stalled(0.5);
      (void)speaker.pending_seconds();
      (void)speaker.stats();
      if (++round % 50 == 0) speaker.stop_now();
      std::this_thread::yield();
    }
  });

  // Odd-sized chunks so that the carry byte is in play when barge-ins land.
  std::vector<std::uint8_t> chunk(4801, 0x10);
  for (int i = 0; i < 300; ++i) {
    speaker.write_pcm16(chunk);
    if (i % 10 == 0) speaker.set_output_gain(0.5 + (i % 3) * 0.5);
    (void)speaker.take_peak();
  }
  done = true;
  audio.join();
  reader.join();
  speaker.stop();
  EXPECT_GT(speaker.monitor_sink()->xruns(), 0);
}

}  // namespace
}  // namespace zorvik::audio
