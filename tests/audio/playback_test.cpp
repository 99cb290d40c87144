#include "zorvik/audio/playback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::audio {
namespace {

using platform::FakeAudioHost;
using platform::FakeStream;

// A scripted catalogue: a cable at 48 kHz, headphones at 44.1 kHz (the
// default output) and a 24 kHz device that needs no resampling.
class PlaybackTest : public ::testing::Test {
 protected:
  PlaybackTest() : host_(std::make_shared<FakeAudioHost>()), scoped_(host_) {
    const int api = host_->add_host_api("PulseAudio");
    cable_ = host_->add_device("CABLE Input", api, 0, 2, 48000.0);
    phones_ = host_->add_device("Headphones", api, 0, 2, 44100.0);
    plain_ = host_->add_device("Plain 24k", api, 0, 2, 24000.0);
    host_->default_output = phones_;
  }

  // The last stream the host opened.
  FakeStream& stream() {
    EXPECT_FALSE(host_->streams.empty());
    return *host_->streams.back();
  }

  MonotonicClock clock() {
    return [this] { return now_.load(); };
  }

  std::shared_ptr<FakeAudioHost> host_;
  platform::ScopedAudioHost scoped_;
  int cable_ = -1, phones_ = -1, plain_ = -1;
  std::atomic<double> now_{100.0};
};

std::vector<std::uint8_t> pcm16(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> bytes;
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<std::uint8_t>(u & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

// --- Sink -------------------------------------------------------------------

TEST_F(PlaybackTest, SinkDescribesItsDeviceAndBuildsThePresetBuffer) {
  Sink sink(cable_, 24000);
  EXPECT_EQ(sink.native_rate(), 48000);
  EXPECT_EQ(sink.description(), "CABLE Input [PulseAudio] @ 48000 Hz");
  EXPECT_FALSE(sink.running());
  const Stats s = sink.stats();
  ASSERT_EQ(s.size(), 7u);
  EXPECT_EQ(s.back().first, "xruns");
  EXPECT_EQ(find_stat(s, "target_ms"), 120.0);
  EXPECT_EQ(find_stat(s, "xruns"), 0.0);

  Sink fallback(std::nullopt, 24000);  // the default output
  EXPECT_EQ(fallback.native_rate(), 44100);
}

TEST_F(PlaybackTest, SinkRefusesRatesBelowOne) {
  EXPECT_THROW(Sink(cable_, 0), std::invalid_argument);
  host_->device_list[plain_].default_sample_rate = 0.0;
  EXPECT_THROW(Sink(plain_, 24000), DeviceError);
  EXPECT_THROW(Sink(42, 24000), platform::AudioHostError);  // no such device: the host says so
}

TEST_F(PlaybackTest, SinkOpensOneMonoStreamUnderTheStreamLock) {
  std::vector<std::string> steps;
  host_->on_step = [&](const std::string& step) {
    // Another thread must not get the lock while a stream opens or closes.
    bool held = false;
    std::thread probe([&] {
      try {
        auto guard = stream_lock(0.0);
      } catch (const DeviceError&) {
        held = true;
      }
    });
    probe.join();
    steps.push_back(step + (held ? "" : " (unlocked)"));
  };
  Sink sink(cable_, 24000);
  sink.stop();  // never started: nothing
  sink.start();
  EXPECT_TRUE(sink.has_resampler());
  const auto& params = stream().params();
  EXPECT_EQ(params.direction, platform::StreamDirection::output);
  EXPECT_EQ(params.device, cable_);
  EXPECT_EQ(params.channels, 1);
  EXPECT_EQ(params.sample_rate, 48000.0);
  EXPECT_EQ(params.frames_per_buffer, 0u);
  EXPECT_FALSE(params.suggested_latency_s.has_value());
  EXPECT_EQ(params.latency_hint, platform::LatencyHint::high);
  sink.stop();
  sink.stop();
  EXPECT_FALSE(sink.running());
  EXPECT_EQ(steps, (std::vector<std::string>{"open", "start", "stop", "close"}));
}

TEST_F(PlaybackTest, SinkStreamFailuresPropagate) {
  {
    host_->open_error = "device busy";
    Sink sink(cable_, 24000);
    EXPECT_THROW(sink.start(), platform::AudioHostError);
    EXPECT_FALSE(sink.running());
    host_->open_error.reset();
  }
  {
    host_->start_error = "cannot start";
    Sink sink(cable_, 24000);
    EXPECT_THROW(sink.start(), platform::AudioHostError);
    EXPECT_TRUE(sink.running());  // opened: stop() closes it
    FakeStream* opened = host_->streams.back();
    ASSERT_NE(opened, nullptr);
    sink.stop();
    EXPECT_EQ(host_->streams.back(), nullptr);  // closed and released
    host_->start_error.reset();
  }
}

TEST_F(PlaybackTest, SinkDestructorClosesAnOpenStream) {
  std::vector<std::string> steps;
  host_->on_step = [&](const std::string& step) { steps.push_back(step); };
  {
    Sink sink(cable_, 24000);
    sink.start();
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"open", "start", "stop", "close"}));
  EXPECT_EQ(host_->streams.back(), nullptr);
}

TEST_F(PlaybackTest, SinkGainAndClip) {
  struct Case {
    double gain;
    float in;
    float queued;
  };
  const Case cases[] = {
      {1.0, 1.6f, 1.6f},                          // unity: untouched, not clipped
      {0.5, 1.6f, 0.8f},                          // scaled
      {2.0, 0.7f, 1.0f},                          // clipped
      {2.0, -0.7f, -1.0f}, {-0.5, 0.5f, -0.25f},  // the constructor stores the gain as given
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    Sink sink(plain_, 24000, c.gain);
    EXPECT_EQ(sink.gain(), c.gain);
    sink.start();
    EXPECT_FALSE(sink.has_resampler());
    // 120 ms at 24 kHz primes the buffer; the first 60 frames fade in.
    sink.write(std::vector<float>(2880, c.in));
    EXPECT_EQ(sink.pending_samples(), 2880);
    const std::vector<float> out = stream().run_callback({});
    ASSERT_EQ(out.size(), 256u);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[200], c.queued);
    sink.stop();
  }
}

TEST_F(PlaybackTest, SetGainClampsBelowOnly) {
  Sink sink(plain_, 24000);
  const std::pair<double, double> cases[] = {{-0.5, 0.0}, {0.0, 0.0}, {3.0, 3.0}, {0.25, 0.25}};
  for (auto [given, stored] : cases) {
    sink.set_gain(given);
    EXPECT_EQ(sink.gain(), stored) << given;
  }
  sink.set_gain(0.0);
  sink.write(std::vector<float>(100, 0.9f));
  EXPECT_EQ(sink.pending_samples(), 100);  // silence is still queued
}

TEST_F(PlaybackTest, SinkResamplesAsOneStream) {
  Sink sink(cable_, 24000);
  sink.start();
  // A very short first chunk disappears into the filter's delay.
  sink.write(std::vector<float>(4, 0.1f));
  EXPECT_EQ(sink.pending_samples(), 0);
  // 1 s in total comes out as 1 s at the device rate, less the filter's
  // delay (never flushed), and chunking does not change it: the resampler
  // keeps its history from one write to the next.
  for (int i = 0; i < 100; ++i) sink.write(std::vector<float>(240, 0.1f));
  const double got = static_cast<double>(sink.pending_samples());
  EXPECT_GT(got, 48000 * 0.95);
  EXPECT_LT(got, 48000);
  Sink whole(cable_, 24000);
  whole.start();
  whole.write(std::vector<float>(24004, 0.1f));
  EXPECT_NEAR(got, static_cast<double>(whole.pending_samples()), 64.0);
  EXPECT_NEAR(sink.pending_seconds(), got / 48000.0, 1e-12);
}

TEST_F(PlaybackTest, SinkStallRule) {
  Sink sink(plain_, 24000, 1.0, clock());
  sink.start();
  EXPECT_FALSE(sink.is_stalled(0.0));  // nothing queued
  sink.write(std::vector<float>(3000, 0.2f));
  // Queued, nothing played yet: stalled whatever the limit.
  EXPECT_TRUE(sink.is_stalled(1000.0));
  stream().run_callback({});  // a whole block at t = 100
  EXPECT_FALSE(sink.is_stalled(1.0));
  now_ = 101.0;
  EXPECT_FALSE(sink.is_stalled(1.0));  // exactly the limit
  now_ = 101.001;
  EXPECT_TRUE(sink.is_stalled(1.0));

  // Everything played: not stalled, however long the silence.
  for (int i = 0; i < 11; ++i) stream().run_callback({});
  ASSERT_EQ(sink.pending_samples(), 0);
  now_ = 500.0;
  EXPECT_FALSE(sink.is_stalled(1.0));

  // New audio after a long silence is stalled until a whole block of it
  // has played, priming included.
  sink.write(std::vector<float>(1000, 0.2f));
  EXPECT_TRUE(sink.is_stalled(1.0));
  stream().run_callback({});  // priming: 256 of the 250 ms time-out
  EXPECT_TRUE(sink.is_stalled(1.0));
  for (int i = 0; i < 30 && sink.is_stalled(1.0); ++i) stream().run_callback({});
  EXPECT_FALSE(sink.is_stalled(1.0));
  EXPECT_GT(sink.pending_samples(), 0);
}

TEST_F(PlaybackTest, SinkCountsFlaggedCallbacksAndClearKeepsThem) {
  Sink sink(plain_, 24000, 0.5, clock());
  sink.start();
  stream().run_callback({}, platform::OUTPUT_UNDERFLOW);
  stream().run_callback({}, 0);
  stream().run_callback({}, platform::PRIMING_OUTPUT);
  EXPECT_EQ(sink.xruns(), 2);
  EXPECT_EQ(sink.underflows(), 1) << "priming is no underflow";
  sink.write(std::vector<float>(3000, 0.2f));
  stream().run_callback({});
  sink.clear();
  EXPECT_EQ(sink.xruns(), 2);
  EXPECT_EQ(sink.underflows(), 1);
  EXPECT_EQ(find_stat(sink.stats(), "xruns"), 2.0);
  EXPECT_EQ(sink.gain(), 0.5);
  EXPECT_FALSE(sink.is_stalled(5.0));     // the last-played time survived
  EXPECT_LE(sink.pending_samples(), 60);  // only the faded tail is left
}

// --- Speaker ----------------------------------------------------------------

TEST_F(PlaybackTest, SpeakerCarriesAnOddByte) {
  struct Step {
    std::vector<std::uint8_t> bytes;
    std::int64_t queued_total;
  };
  const std::vector<std::vector<Step>> sequences = {
      {{{}, 0}, {{0x01}, 0}, {{}, 0}, {{0x02}, 1}},
      {{{1, 2, 3, 4, 5}, 2}, {{6, 7, 8}, 4}, {{9, 10}, 5}},
      {{{1, 2, 3}, 1}, {{4, 5, 6}, 3}},
  };
  for (const auto& sequence : sequences) {
    Speaker speaker(plain_, 24000, {}, 0.0);
    speaker.start();
    for (const auto& step : sequence) {
      speaker.write_pcm16(step.bytes);
      EXPECT_EQ(speaker.main_sink().pending_samples(), step.queued_total);
    }
    speaker.stop();
  }
}

TEST_F(PlaybackTest, SpeakerCarryJoinsLowByteFirstAndPeaks) {
  Speaker speaker(plain_, 24000, {}, 0.0);
  speaker.start();
  speaker.write_pcm16(std::vector<std::uint8_t>{0x00});
  speaker.write_pcm16(std::vector<std::uint8_t>{0x80});  // -32768 = -1.0
  EXPECT_EQ(speaker.take_peak(), 1.0);
  EXPECT_EQ(speaker.take_peak(), 0.0);
  speaker.write_pcm16(pcm16({16384, -8192}));
  speaker.stop_now();
  EXPECT_EQ(speaker.take_peak(), 0.5);  // stop_now leaves the peak
}

TEST_F(PlaybackTest, SpeakerStopNowDropsTheCarry) {
  Speaker speaker(plain_, 24000, {}, 0.0);
  speaker.start();
  speaker.write_pcm16(pcm16({1000, 2000}));
  speaker.write_pcm16(std::vector<std::uint8_t>{0x00});
  speaker.stop_now();
  const std::int64_t tail = speaker.main_sink().pending_samples();
  speaker.write_pcm16(std::vector<std::uint8_t>{0x00, 0x40});  // 16384 on a fresh boundary
  EXPECT_EQ(speaker.main_sink().pending_samples(), tail + 1);
  EXPECT_EQ(speaker.take_peak(), 0.5);
}

TEST_F(PlaybackTest, SpeakerMonitorDecisions) {
  struct Case {
    const char* what;
    DeviceSpec output;
    DeviceSpec monitor;
    double volume;
    std::size_t sinks;
    std::size_t warnings;
  };
  const Case cases[] = {
      {"no monitor device", "CABLE", {}, 0.35, 1, 0},
      // Not looked up at all: an unknown name gives no warning.
      {"monitor volume 0", "CABLE", "Nowhere", 0.0, 1, 0},
      {"negative volume", "CABLE", "Nowhere", -1.0, 1, 0},
      {"same device", "CABLE", "cable input", 0.35, 1, 0},
      {"headphones", "CABLE", "Headphones", 0.35, 2, 0},
      // Falls back to the default output (the headphones): a monitor sink.
      {"not connected", "CABLE", "Nowhere", 0.35, 2, 1},
      // Falls back onto the main output itself: no monitor, warning kept.
      {"fallback is main", "Headphones", "Nowhere", 0.35, 1, 1},
      {"both default", "default", "default", 0.35, 1, 0},
      {"both missing", "Gone", "Nowhere", 0.35, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Speaker speaker(c.output, 24000, c.monitor, c.volume);
    EXPECT_EQ(speaker.sink_count(), c.sinks);
    EXPECT_EQ(speaker.warnings().size(), c.warnings);
    EXPECT_EQ(speaker.monitor_description().has_value(), c.sinks == 2);
    EXPECT_EQ(speaker.monitor_sink() != nullptr, c.sinks == 2);
  }
  Speaker speaker("CABLE", 24000, "Nowhere", 0.35);
  EXPECT_EQ(speaker.warnings().at(0),
            "'Nowhere' is not connected; using Headphones [PulseAudio] @ 44100 Hz");
  EXPECT_EQ(speaker.monitor_description(), "Headphones [PulseAudio] @ 44100 Hz  (ses %35)");
  EXPECT_EQ(speaker.monitor_sink()->gain(), 0.35);
}

TEST_F(PlaybackTest, SpeakerWithNoDefaultAndNoDeviceFails) {
  host_->default_output = -1;
  // The fallback to a default that does not exist: the host refuses it.
  EXPECT_THROW(Speaker("Gone", 24000), platform::AudioHostError);
  // The main output exists, the monitor and the default do not.
  EXPECT_THROW(Speaker("CABLE", 24000, "Nowhere", 0.35), platform::AudioHostError);
}

TEST_F(PlaybackTest, SpeakerDescriptionsAndVolumes) {
  struct Line {
    double gain;
    const char* suffix;
  };
  const Line lines[] = {{1.0, ""},
                        {1.5, "  (kazanc x1.5)"},
                        {2.0, "  (kazanc x2)"},
                        {0.333333333, "  (kazanc x0.333333)"}};
  for (const auto& l : lines) {
    Speaker speaker("CABLE", 24000, {}, 0.35, l.gain);
    EXPECT_EQ(speaker.description(), std::string("CABLE Input [PulseAudio] @ 48000 Hz") + l.suffix);
  }

  Speaker speaker("CABLE", 24000, {}, 0.35, 1.5);
  speaker.set_output_gain(-1.0);
  EXPECT_EQ(speaker.output_gain(), 0.0);
  EXPECT_EQ(speaker.main_sink().gain(), 0.0);
  speaker.set_output_gain(3.0);
  EXPECT_EQ(speaker.main_sink().gain(), 3.0);
  EXPECT_EQ(speaker.description(), "CABLE Input [PulseAudio] @ 48000 Hz  (kazanc x1.5)");

  // Without a monitor: silencing is already done, anything else needs one.
  EXPECT_TRUE(speaker.set_monitor_volume(0.0));
  EXPECT_TRUE(speaker.set_monitor_volume(-0.3));
  EXPECT_FALSE(speaker.set_monitor_volume(0.2));
  EXPECT_EQ(speaker.sink_count(), 1u);

  Speaker with("CABLE", 24000, "Headphones", 0.35);
  const std::string phones = "Headphones [PulseAudio] @ 44100 Hz";
  EXPECT_TRUE(with.set_monitor_volume(-0.5));
  EXPECT_EQ(with.monitor_sink()->gain(), 0.0);
  EXPECT_EQ(with.monitor_description(), phones + "  (kapali)");
  const std::pair<double, const char*> volumes[] = {
      {0.125, "  (ses %12)"}, {0.375, "  (ses %38)"}, {0.004, "  (ses %0)"}, {1.2, "  (ses %120)"}};
  for (auto [volume, suffix] : volumes) {
    EXPECT_TRUE(with.set_monitor_volume(volume));
    EXPECT_EQ(with.monitor_description(), phones + suffix);
    EXPECT_EQ(with.monitor_sink()->gain(), volume);
  }
}

TEST_F(PlaybackTest, SpeakerFansOutAndMeasuresEachSinkInItsOwnTime) {
  Speaker speaker(plain_, 24000, "Headphones", 0.5, 1.0, clock());
  speaker.start();
  EXPECT_FALSE(speaker.is_draining());
  EXPECT_FALSE(speaker.is_stalled(0.0));
  speaker.write_pcm16(pcm16(std::vector<std::int16_t>(4800, 8000)));
  EXPECT_TRUE(speaker.is_draining());
  Sink& main = speaker.main_sink();
  Sink& monitor = *speaker.monitor_sink();
  EXPECT_EQ(main.pending_samples(), 4800);
  EXPECT_TRUE(monitor.has_resampler());
  EXPECT_GT(monitor.pending_samples(), 7000);  // 0.2 s at 44.1 kHz, less the filter delay
  EXPECT_DOUBLE_EQ(speaker.pending_seconds(),
                   std::max(main.pending_seconds(), monitor.pending_seconds()));
  EXPECT_EQ(speaker.stats(), main.stats());
  speaker.stop();
}

TEST_F(PlaybackTest, SpeakerStallCountsOnlySinksHoldingAudio) {
  Speaker speaker(plain_, 24000, "Headphones", 0.5, 1.0, clock());
  speaker.start();
  FakeStream* main_stream = host_->streams.at(0);
  FakeStream* monitor_stream = host_->streams.at(1);
  speaker.write_pcm16(pcm16(std::vector<std::int16_t>(4800, 8000)));

  main_stream->run_callback({});
  monitor_stream->run_callback({});
  EXPECT_FALSE(speaker.is_stalled(1.0));
  now_ = 102.0;
  EXPECT_TRUE(speaker.is_stalled(1.0));  // both queued, both stalled
  main_stream->run_callback({});         // the main sink plays on
  EXPECT_FALSE(speaker.is_stalled(1.0));

  // Drain the main sink; only the stalled monitor holds audio.
  while (speaker.main_sink().pending_samples() > 0) main_stream->run_callback({});
  now_ = 104.0;
  EXPECT_TRUE(speaker.is_stalled(1.0));
  speaker.stop_now();
  while (speaker.monitor_sink()->pending_samples() > 0) monitor_stream->run_callback({});
  EXPECT_FALSE(speaker.is_stalled(1.0));
  EXPECT_FALSE(speaker.is_draining());
}

TEST_F(PlaybackTest, SpeakerMonitorStartFailureStopsWhatStarted) {
  std::vector<std::string> steps;
  int starts = 0;
  host_->on_step = [&](const std::string& step) {
    steps.push_back(step);
    if (step == "start" && ++starts == 2) throw platform::AudioHostError("monitor gone");
  };
  Speaker speaker("CABLE", 24000, "Headphones", 0.35);
  EXPECT_THROW(speaker.start(), platform::AudioHostError);
  EXPECT_EQ(steps, (std::vector<std::string>{"open", "start", "open", "start", "stop", "close",
                                             "stop", "close"}));
  EXPECT_FALSE(speaker.main_sink().running());
  EXPECT_FALSE(speaker.monitor_sink()->running());
}

TEST_F(PlaybackTest, SpeakerStopTriesEverySinkAndClosesTheOneWhoseStopFailed) {
  std::vector<std::string> steps;
  {
    Speaker speaker("CABLE", 24000, "Headphones", 0.35);
    speaker.start();
    int stops = 0;
    host_->on_step = [&](const std::string& step) {
      steps.push_back(step);
      if (step == "stop" && ++stops == 1) throw platform::AudioHostError("stuck");
    };
    EXPECT_THROW(speaker.stop(), platform::AudioHostError);
    // The main sink's stream is closed and gone although its stop failed.
    EXPECT_FALSE(speaker.main_sink().running());
    EXPECT_FALSE(speaker.monitor_sink()->running());
    ASSERT_EQ(host_->streams.size(), 2u);
    EXPECT_EQ(host_->streams[0], nullptr);
    EXPECT_EQ(host_->streams[1], nullptr);
    speaker.stop();  // nothing is left to stop
  }
  // Each stream was stopped once: neither a second stop nor the destructors
  // reach a stream again.
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "close", "stop", "close"}));
}

}  // namespace
}  // namespace zorvik::audio
