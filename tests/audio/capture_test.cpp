#include "zorvik/audio/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <cmath>
#include <numeric>

#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::audio {
namespace {

using platform::FakeAudioHost;
using platform::FakeStream;

struct Mic : ::testing::Test {
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  std::unique_ptr<platform::ScopedAudioHost> scope;

  void SetUp() override {
    int api = host->add_host_api("PulseAudio");
    host->add_device("Mic 16k", api, 1, 0, 16000);
    host->add_device("Mic 48k", api, 2, 0, 48000);
    host->default_input = 0;
    scope = std::make_unique<platform::ScopedAudioHost>(host);
  }

  FakeStream& stream() { return *host->streams.back(); }

  // Feeds `blocks` blocks of the stream's block size, counting samples up.
  void feed(FakeStream& s, int blocks, float& next, platform::StreamFlags flags = 0) {
    std::size_t n = s.params().frames_per_buffer;
    for (int b = 0; b < blocks; ++b) {
      std::vector<float> block(n);
      for (auto& x : block) x = next++;
      s.run_callback(block, flags);
    }
  }
};

TEST(MicBlocks, SizePerRate) {
  struct Case { int rate; std::size_t want; } cases[] = {
      {16000, 512}, {48000, 1536}, {44100, 1411}, {22050, 706}, {11025, 353}, {8000, 256}, {4000, 256}};
  for (auto c : cases) EXPECT_EQ(MicCapture::block_size_for(c.rate), c.want) << c.rate;
}

TEST_F(Mic, OpensTheResolvedDeviceWithOneChannel) {
  MicCapture mic("48k");
  EXPECT_EQ(mic.index, 1);
  EXPECT_EQ(mic.warning, std::nullopt);
  EXPECT_EQ(mic.native_rate, 48000);
  EXPECT_EQ(mic.description(), "Mic 48k [PulseAudio] @ 48000 Hz");
  mic.start();
  const auto& p = stream().params();
  EXPECT_EQ(p.device, 1);
  EXPECT_EQ(p.channels, 1);
  EXPECT_EQ(p.sample_rate, 48000.0);
  EXPECT_EQ(p.frames_per_buffer, 1536u);
  EXPECT_FALSE(p.suggested_latency_s.has_value());
  EXPECT_EQ(p.latency_hint, platform::LatencyHint::high);
  mic.stop();
  EXPECT_TRUE(host->streams.empty() || host->streams.back() == nullptr);
}

TEST_F(Mic, MissingDeviceFallsBackWithAWarning) {
  MicCapture mic("Headset");
  EXPECT_EQ(mic.index, 0);
  EXPECT_EQ(mic.warning, "'Headset' is not connected; using Mic 16k [PulseAudio] @ 16000 Hz");
}

// An index is taken unchecked, so the host refuses it, in its own words.
TEST_F(Mic, UnknownIndexIsTheHostsError) { EXPECT_THROW(MicCapture mic(7), platform::AudioHostError); }

TEST_F(Mic, SixteenKilohertzPassesThroughExactly) {
  MicCapture mic;
  mic.start();
  float next = 0;
  feed(stream(), 2, next);
  for (int i = 0; i < 2; ++i) {
    auto f = mic.next_frame();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), 512u);
    EXPECT_EQ((*f)[0], 512.0f * i);
    EXPECT_EQ(f->back(), 512.0f * i + 511);
  }
  mic.stop();
  EXPECT_FALSE(mic.next_frame());
}

TEST_F(Mic, HundredMillisecondFramesFromBlocks) {
  MicCapture mic;
  mic.start();
  float next = 0;
  feed(stream(), 25, next);
  mic.stop();
  std::vector<Frame> frames;
  while (auto f = mic.next_frame(1600)) frames.push_back(std::move(*f));
  ASSERT_EQ(frames.size(), 8u);  // 25 blocks of 512 = 12800 samples
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(frames[i].size(), 1600u);
    EXPECT_EQ(frames[i][0], 1600.0f * i);  // contiguous: nothing split or repeated
  }
}

// The bounded wait: a deadline with too little audio gives up and keeps
// what came for the next call; the end of the sequence is told apart from
// a time-out.
TEST_F(Mic, TimedFrameWaitKeepsPartialAudioAndTellsEndFromTimeOut) {
  MicCapture mic;
  mic.start();
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  bool timed_out = false;
  EXPECT_FALSE(mic.next_frame(1600, soon(), timed_out));
  EXPECT_TRUE(timed_out);
  float next = 0;
  feed(stream(), 2, next);  // 1024 samples: not yet a frame
  EXPECT_FALSE(mic.next_frame(1600, soon(), timed_out));
  EXPECT_TRUE(timed_out);
  feed(stream(), 2, next);  // 2048 in all
  auto frame = mic.next_frame(1600, soon(), timed_out);
  ASSERT_TRUE(frame);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ((*frame)[0], 0.0f);
  EXPECT_EQ((*frame)[1599], 1599.0f);
  mic.stop();
  EXPECT_FALSE(mic.next_frame(1600, soon(), timed_out));
  EXPECT_FALSE(timed_out);
}

TEST_F(Mic, PartialFrameIsDroppedAtTheEnd) {
  MicCapture mic;
  mic.start();
  float next = 0;
  feed(stream(), 4, next);  // 2048 samples: one frame of 1600, 448 left
  mic.stop();
  EXPECT_TRUE(mic.next_frame(1600));
  EXPECT_FALSE(mic.next_frame(1600));
}

TEST_F(Mic, ResampledFramesAlwaysHaveTheirSize) {
  MicCapture mic(1);
  mic.start();
  std::size_t n = stream().params().frames_per_buffer;
  std::vector<float> block(n);
  for (int b = 0; b < 40; ++b) {
    for (std::size_t i = 0; i < n; ++i) block[i] = 0.5f * std::sin(0.13f * (b * n + i));
    stream().run_callback(block);
  }
  mic.stop();
  int frames = 0;
  while (auto f = mic.next_frame()) {
    ASSERT_EQ(f->size(), 512u);
    ++frames;
  }
  // 40 blocks of 32 ms = 1280 ms = 40 frames, less the filter delay held back.
  EXPECT_GE(frames, 36);
  EXPECT_LE(frames, 40);
}

TEST_F(Mic, OverflowsCountFlaggedCallbacksOnly) {
  MicCapture mic(0, 2);
  mic.start();
  float next = 0;
  feed(stream(), 1, next, platform::INPUT_UNDERFLOW | platform::PRIMING_OUTPUT);
  EXPECT_EQ(mic.overflows(), 0);
  feed(stream(), 1, next, platform::INPUT_OVERFLOW);
  EXPECT_EQ(mic.overflows(), 1);
  // The queue (2 blocks) is full now: a flagged block is counted and dropped.
  feed(stream(), 1, next, platform::INPUT_OVERFLOW | platform::INPUT_UNDERFLOW);
  EXPECT_EQ(mic.overflows(), 2);
  mic.stop();
  std::vector<float> firsts;
  while (auto f = mic.next_frame()) firsts.push_back((*f)[0]);
  EXPECT_EQ(firsts, (std::vector<float>{0.0f, 512.0f}));  // the oldest blocks stay
}

TEST_F(Mic, StopWithoutStartEndsTheSequence) {
  MicCapture mic;
  auto waiting = std::async(std::launch::async, [&] { return mic.next_frame().has_value(); });
  mic.stop();
  EXPECT_FALSE(waiting.get());
  EXPECT_TRUE(host->streams.empty());
  mic.stop();  // a second marker: a second sequence ends at once
  EXPECT_FALSE(mic.next_frame());
}

TEST_F(Mic, StopNeverWaitsForRoomInAFullQueue) {
  MicCapture mic(0, 4);
  mic.start();
  float next = 0;
  feed(stream(), 10, next);  // nobody pulls: the queue is full
  auto stopping = std::async(std::launch::async, [&] { mic.stop(); });
  // The bound only guards against a hang: a stop held by the full queue
  // would never end.
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  int frames = 0;
  while (mic.next_frame()) ++frames;
  EXPECT_EQ(frames, 4);  // the queued blocks first, then the end
}

TEST_F(Mic, VanishedDeviceEndsTheSequenceWithAnError) {
  MicCapture mic;
  mic.start();
  float next = 0;
  feed(stream(), 2, next);
  stream().fail("the audio device went away");
  EXPECT_TRUE(mic.next_frame());
  EXPECT_TRUE(mic.next_frame());
  try {
    mic.next_frame();
    FAIL() << "no error";
  } catch (const DeviceError& e) {
    EXPECT_STREQ(e.what(), "mikrofon akisi kesildi: the audio device went away");
  }
  mic.stop();
}

TEST_F(Mic, StartFailureLeavesNothingOpenAndStopStillEnds) {
  host->open_error = "Device unavailable";
  MicCapture mic;
  EXPECT_THROW(mic.start(), platform::AudioHostError);
  host->open_error.reset();
  host->start_error = "cannot start";
  MicCapture second;
  EXPECT_THROW(second.start(), platform::AudioHostError);
  FakeStream* opened = host->streams.back();
  ASSERT_NE(opened, nullptr);
  second.stop();  // stops and closes the opened stream
  EXPECT_EQ(host->streams.back(), nullptr);
  EXPECT_FALSE(second.next_frame());
}

TEST_F(Mic, StreamIsOpenedAndClosedUnderTheStreamLock) {
  std::vector<std::string> locked;
  host->on_step = [&](const std::string& step) {
    // Another thread cannot take the lock while a step runs.
    bool free = std::async(std::launch::async, [] {
                  try {
                    auto g = stream_lock(0.0);
                    return true;
                  } catch (const DeviceError&) {
                    return false;
                  }
                }).get();
    if (!free) locked.push_back(step);
  };
  MicCapture mic;
  mic.start();
  mic.stop();
  EXPECT_EQ(locked, (std::vector<std::string>{"open", "start", "stop", "close"}));
}

// A stop the server never answers still closes the stream, once: the
// destructor has nothing left to stop.
TEST_F(Mic, StopThatFailsClosesTheStreamWithoutASecondStop) {
  std::vector<std::string> steps;
  {
    MicCapture mic;
    mic.start();
    host->on_step = [&](const std::string& step) {
      steps.push_back(step);
      if (step == "stop") throw platform::AudioHostError("the sound server did not answer");
    };
    mic.stop();
    EXPECT_EQ(host->streams.back(), nullptr);
    EXPECT_FALSE(mic.next_frame());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "close"}));
}

TEST_F(Mic, ScopeStopsOnTheWayOut) {
  MicCapture mic;
  try {
    CaptureScope scope(mic);
    EXPECT_NE(host->streams.back(), nullptr);
    throw std::runtime_error("consumer failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "consumer failed");
  }
  EXPECT_FALSE(mic.next_frame());
}

}  // namespace
}  // namespace zorvik::audio
