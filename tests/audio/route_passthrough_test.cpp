// The microphone pass-through on the scripted audio host: block sizes,
// channel fitting, gain and peak, resampling, counters, stopping, and
// callbacks that allocate nothing.
#include "zorvik/audio/passthrough.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "support/counting_allocator.h"
#include "support/route_peers.h"
#include "zorvik/platform/fake_audio_host.h"

namespace zorvik::audio {
namespace {

using platform::FakeAudioHost;
using platform::FakeStream;

// Runs the pass-through against a scripted audio host. Each test adds devices to a Host, builds a
// MicPassthrough by device name, and then either starts it and looks at the streams and steps the
// host saw, or calls its input and output callbacks directly through the peer, so blocks arrive in
// a fixed order without sound hardware. A Host stands before the pass-through in each test and so
// outlives it. Within Host the member order matters too: the scope and the host API are both
// initialised from the fake, which must exist first.
struct Host {
  std::shared_ptr<FakeAudioHost> fake = std::make_shared<FakeAudioHost>();
  platform::ScopedAudioHost scope{fake};
  int api = fake->add_host_api("PulseAudio");
  // Devices added by each test; the first input and output are defaults.
  int add(const std::string& name, int ins, int outs, double rate = 48000.0) {
    int d = fake->add_device(name, api, ins, outs, rate);
    // A negative default means none is set yet, so later devices leave the first one in place.
    if (ins > 0 && fake->default_input < 0) fake->default_input = d;
    if (outs > 0 && fake->default_output < 0) fake->default_output = d;
    return d;
  }
  FakeStream* stream(platform::StreamDirection dir) {
    for (auto* s : fake->streams) {
      // Closed streams leave null entries in the list, hence the check before the parameters are
      // read.
      if (s && s->params().direction == dir) return s;
    }
    return nullptr;
  }
};

// Feeds constant blocks until the buffer plays, then returns one output block.
std::vector<float> settled_output(MicPassthrough& p, const std::vector<float>& frame, std::size_t frames = 480) {
  // `frame` holds one sample per input channel and is repeated to make an interleaved block. With
  // the default size, 12 blocks of 480 put in 5760 frames and 6 calls take out 1536, so the buffer
  // does not run dry. Each output call overwrites `out`, so only the last block is returned and
  // the silence from before playback began is gone.
  std::vector<float> block;
  for (std::size_t f = 0; f < frames; ++f) block.insert(block.end(), frame.begin(), frame.end());
  std::vector<float> out(256 * static_cast<std::size_t>(p.out_channels()));
  for (int i = 0; i < 12; ++i) MicPassthroughPeer::on_input(p, block.data(), frames);
  for (int i = 0; i < 6; ++i) MicPassthroughPeer::on_output(p, out.data(), 256);
  return out;
}

TEST(RoutePassthrough, InputBlockIsTenMillisecondsHalfEvenAtLeast64) {
  // 22050 Hz gives 220.5 frames, which goes to the even 220, where rounding halves up would give
  // 221. 6400 Hz lands exactly on the minimum, and 4000 Hz would give 40 but is raised to 64.
  const std::pair<int, std::size_t> cases[] = {{48000, 480}, {44100, 441}, {22050, 220},
                                               {16000, 160}, {6400, 64},   {4000, 64}};
  for (auto [rate, frames] : cases) EXPECT_EQ(passthrough_block(rate), frames) << rate;
}

TEST(RoutePassthrough, OpensInputWithItsBlockAndOutputWithHostChosenBlock) {
  Host h;
  h.add("Mic", 1, 0, 44100.0);
  h.add("Headphones", 0, 2, 48000.0);
  MicPassthrough p("Mic", "Headphones", 1.0, 1);
  p.start();
  auto* in = h.stream(platform::StreamDirection::input);
  auto* out = h.stream(platform::StreamDirection::output);
  ASSERT_TRUE(in && out);
  EXPECT_EQ(in->params().frames_per_buffer, 441u);
  EXPECT_EQ(in->params().sample_rate, 44100.0);
  EXPECT_EQ(out->params().frames_per_buffer, 0u);
  EXPECT_EQ(out->params().sample_rate, 48000.0);
  // The latency is optional in the parameters; dereferencing it relies on the pass-through having
  // set one for the input.
  EXPECT_GE(*in->params().suggested_latency_s, 0.010);
  EXPECT_TRUE(p.has_resampler());
  EXPECT_TRUE(p.active());
  p.stop();
  EXPECT_FALSE(p.active());
}

TEST(RoutePassthrough, ChannelsAreClampedPerDirectionAndNamedInTheDescription) {
  struct Case {
    int asked, mic_channels, out_channels, in_expected, out_expected;
    std::string suffix;
  };
  // Each direction gets the smaller of the asked count and what its device has. Asking for 2 with
  // a one-channel microphone and a two-channel output gives 1 in and 2 out. The suffix follows the
  // output's count, but only when two were asked for: the first row plays one channel and has
  // none.
  const Case cases[] = {
      {1, 2, 2, 1, 1, ""},          {2, 1, 2, 1, 2, "  (stereo)"}, {2, 2, 1, 2, 1, "  (mono)"},
      {2, 2, 2, 2, 2, "  (stereo)"},
  };
  for (const auto& c : cases) {
    Host h;
    h.add("Mic", c.mic_channels, 0);
    h.add("Out", 0, c.out_channels);
    MicPassthrough p("Mic", "Out", 1.0, c.asked);
    EXPECT_EQ(p.in_channels(), c.in_expected) << c.asked << c.mic_channels << c.out_channels;
    EXPECT_EQ(p.out_channels(), c.out_expected);
    EXPECT_EQ(p.description(), "Mic [PulseAudio] @ 48000 Hz  ->  Out [PulseAudio] @ 48000 Hz" + c.suffix);
  }
}

TEST(RoutePassthrough, AbsentDeviceFallsBackToTheDefaultWithAWarning) {
  Host h;
  h.add("Mic", 1, 0);
  h.add("Speakers", 0, 2);
  MicPassthrough p("Missing Headset", "Speakers", 1.0, 1);
  ASSERT_EQ(p.warnings.size(), 1u);
  EXPECT_NE(p.warnings[0].find("Missing Headset"), std::string::npos);
  // A search from the end limited to position 0 is a starts-with test: the description must open
  // with the device really used.
  EXPECT_EQ(p.description().rfind("Mic [PulseAudio]", 0), 0u);
}

TEST(RoutePassthrough, MonoIsPlayedOnBothChannelsAndStereoIntoMonoKeepsTheLeft) {
  {
    Host h;
    h.add("Mic", 1, 0);
    h.add("Phones", 0, 2);
    MicPassthrough p("Mic", "Phones", 1.0, 2);
    auto out = settled_output(p, {0.25f});
    for (float v : out) EXPECT_FLOAT_EQ(v, 0.25f);
  }
  {
    Host h;
    h.add("Mic", 2, 0);
    h.add("Mono", 0, 1);
    MicPassthrough p("Mic", "Mono", 1.0, 2);
    // The two sides differ so that a mix would show: averaging them would give -0.125, not the
    // left channel's 0.25.
    auto out = settled_output(p, {0.25f, -0.5f});
    for (float v : out) EXPECT_FLOAT_EQ(v, 0.25f);
  }
}

TEST(RoutePassthrough, GainClipsExceptAtExactlyOneAndPeakIsTakenBeforeIt) {
  struct Case {
    double gain;
    float in, out;
  };
  // At a gain of 1.0 the 1.5 passes untouched, while 0.75 at a gain of 2.0 would be 1.5 and is
  // clipped to 1.0. A negative gain is raised to 0 and so plays silence.
  const Case cases[] = {{1.0, 1.5f, 1.5f}, {2.0, 0.75f, 1.0f}, {0.5, 0.5f, 0.25f}, {0.0, 1.0f, 0.0f}, {-3.0, 1.0f, 0.0f}};
  for (const auto& c : cases) {
    Host h;
    h.add("Mic", 1, 0);
    h.add("Out", 0, 1);
    MicPassthrough p("Mic", "Out", c.gain, 1);
    EXPECT_EQ(MicPassthroughPeer::gain(p), std::max(0.0, c.gain));
    auto out = settled_output(p, {c.in});
    for (float v : out) ASSERT_FLOAT_EQ(v, c.out) << c.gain;
    EXPECT_DOUBLE_EQ(p.take_peak(), std::fabs(c.in)) << "peak before the gain";
    // Reading the peak resets it, so a second read with no input between them gives 0.
    EXPECT_DOUBLE_EQ(p.take_peak(), 0.0);
  }
  Host h;
  h.add("Mic", 1, 0);
  h.add("Out", 0, 1);
  MicPassthrough p("Mic", "Out", 1.0, 1);
  p.set_gain(-0.5);
  EXPECT_EQ(MicPassthroughPeer::gain(p), 0.0);
}

TEST(RoutePassthrough, ResamplesOnlyForDifferentRatesAndEmptyOutputIsNotCounted) {
  {
    Host h;
    h.add("Mic", 1, 0, 48000.0);
    h.add("Out", 0, 1, 48000.0);
    MicPassthrough p("Mic", "Out", 1.0, 1);
    p.start();
    EXPECT_FALSE(p.has_resampler());
    std::vector<float> block(480, 0.1f);
    MicPassthroughPeer::on_input(p, block.data(), 480);
    EXPECT_EQ(MicPassthroughPeer::buffer(p).pending_frames(), 480);
    MicPassthroughPeer::on_input(p, nullptr, 0);
    EXPECT_EQ(p.blocks_in.load(), 2u) << "an empty block without a resampler still counts";
    p.stop();
  }
  Host h;
  h.add("Mic", 1, 0, 44100.0);
  h.add("Out", 0, 1, 48000.0);
  MicPassthrough p("Mic", "Out", 1.0, 1);
  p.start();
  ASSERT_TRUE(p.has_resampler());
  std::vector<float> tiny(1, 0.1f);
  MicPassthroughPeer::on_input(p, tiny.data(), 1);  // the filter holds it back
  EXPECT_EQ(p.blocks_in.load(), 0u);
  EXPECT_EQ(MicPassthroughPeer::buffer(p).pending_frames(), 0);
  std::vector<float> block(441 * 20, 0.1f);
  for (std::size_t i = 0; i < 20; ++i) MicPassthroughPeer::on_input(p, block.data() + i * 441, 441);
  EXPECT_GT(p.blocks_in.load(), 0u);
  // 20 blocks of 441 frames at 44.1 kHz are 200 ms: close to 9600 frames at
  // 48 kHz once the filter's delay is taken off.
  EXPECT_GT(MicPassthroughPeer::buffer(p).pending_frames(), 8000);
  p.stop();
}

TEST(RoutePassthrough, EachFlaggedCallbackIsOneXrunAndOnlyFullBlocksCountOut) {
  Host h;
  h.add("Mic", 1, 0);
  h.add("Out", 0, 1);
  MicPassthrough p("Mic", "Out", 1.0, 1);
  std::vector<float> block(480, 0.1f);
  std::vector<float> out(480);
  // Two flags in one callback must add one xrun, not two.
  MicPassthroughPeer::on_input(p, block.data(), 480, platform::INPUT_OVERFLOW | platform::INPUT_UNDERFLOW);
  EXPECT_EQ(p.xruns.load(), 1u);
  EXPECT_EQ(p.underflows.load(), 0u) << "only an output underflow is one";
  MicPassthroughPeer::on_output(p, out.data(), 480, platform::PRIMING_OUTPUT);
  EXPECT_EQ(p.underflows.load(), 0u) << "priming is no underflow";
  MicPassthroughPeer::on_output(p, out.data(), 480, platform::OUTPUT_UNDERFLOW);
  // The priming and the underflow callbacks each add to the single xrun from the input, although
  // only the latter is an underflow.
  EXPECT_EQ(p.xruns.load(), 3u);
  EXPECT_EQ(p.underflows.load(), 1u);
  EXPECT_EQ(p.blocks_out.load(), 0u) << "a priming block is not counted";
  for (int i = 0; i < 10; ++i) MicPassthroughPeer::on_input(p, block.data(), 480);
  MicPassthroughPeer::on_output(p, out.data(), 480);
  MicPassthroughPeer::on_output(p, out.data(), 480);
  EXPECT_GE(p.blocks_out.load(), 1u);
  auto stats = p.stats();
  EXPECT_EQ(stats.size(), 7u);
  EXPECT_EQ(find_stat(stats, "xruns"), 3.0);
}

TEST(RoutePassthrough, StopIsIdempotentAndTakesNoLockWithoutStreams) {
  Host h;
  h.add("Mic", 1, 0);
  h.add("Out", 0, 1);
  std::vector<std::string> steps;
  // The recorder is in place before the pass-through is built, so an empty list after the first
  // stop shows that the host was not touched.
  h.fake->on_step = [&](const std::string& s) { steps.push_back(s); };
  MicPassthrough p("Mic", "Out", 1.0, 1);
  p.stop();
  EXPECT_TRUE(steps.empty());
  p.start();
  p.stop();
  p.stop();
  // Both streams are opened before either is started, and each is stopped and closed before the
  // next one's turn. The second stop adds no steps.
  EXPECT_EQ(steps, (std::vector<std::string>{"open", "open", "start", "start", "stop", "close", "stop", "close"}));
}

TEST(RoutePassthrough, AnInputStreamThatFailsToStopStillLetsTheOutputClose) {
  Host h;
  h.add("Mic", 1, 0);
  h.add("Out", 0, 1);
  MicPassthrough p("Mic", "Out", 1.0, 1);
  p.start();
  bool thrown = false;
  std::vector<std::string> steps;
  h.fake->on_step = [&](const std::string& s) {
    steps.push_back(s);
    // Only the first stop throws; the flag lets the second stream's stop go through. The failed
    // stream gets no close step during this call.
    if (s == "stop" && !thrown) {
      thrown = true;
      throw platform::AudioHostError("device wedged");
    }
  };
  EXPECT_NO_THROW(p.stop());
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "stop", "close"})) << "the output was still stopped and closed";
}

TEST(RoutePassthrough, StreamsOfAFailedStartAreClosedByTheDestructor) {
  Host h;
  h.add("Mic", 1, 0);
  h.add("Out", 0, 1);
  h.fake->start_error = "Device unavailable";
  int closes = 0;
  h.fake->on_step = [&](const std::string& s) { closes += s == "close"; };
  {
    // The inner scope ends the pass-through's life before the closes are counted. Both streams
    // were already open when the start failed, so two closes are due.
    MicPassthrough p("Mic", "Out", 1.0, 1);
    EXPECT_THROW(p.start(), platform::AudioHostError);
    EXPECT_FALSE(p.active());
  }
  EXPECT_EQ(closes, 2);
  for (auto* s : h.fake->streams) EXPECT_EQ(s, nullptr);
}

TEST(RoutePassthrough, StopThatCannotHaveTheStreamLockLeavesTheStreamsToTheDestructor) {
  Host h;
  h.add("Mic", 1, 0);
  h.add("Out", 0, 1);
  int closes = 0;
  h.fake->on_step = [&](const std::string& s) { closes += s == "close"; };
  {
    MicPassthrough p("Mic", "Out", 1.0, 1);
    p.start();
    // A short timeout keeps the test quick, since the other thread holds the lock until it is told
    // to let go.
    MicPassthroughPeer::set_lock_timeout(p, 0.05);
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
      auto guard = stream_lock();
      held = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_THROW(p.stop(), DeviceError);
    EXPECT_FALSE(p.active());
    EXPECT_EQ(closes, 0);
    release = true;
    // The join comes before the scope ends, so the lock is free again by the time the destructor
    // closes the streams.
    holder.join();
  }
  EXPECT_EQ(closes, 2);
}

TEST(RoutePassthrough, CallbacksAllocateNothing) {
  Host h;
  h.add("Mic", 2, 0, 44100.0);
  h.add("Out", 0, 2, 48000.0);
  // Different rates, two channels and a gain other than one take the callbacks through resampling
  // and scaling, not just a plain copy.
  MicPassthrough p("Mic", "Out", 0.7, 2);
  p.start();
  std::vector<float> block(441 * 2, 0.2f);
  std::vector<float> big(3000 * 2, 0.2f);
  std::vector<float> out(480 * 2);
  for (int i = 0; i < 5; ++i) MicPassthroughPeer::on_input(p, block.data(), 441);  // warm up
  // Counting starts after the vectors are built and the first blocks have passed, so one-time
  // allocations are left out.
  test::AllocationCounter counter;
  for (int i = 0; i < 50; ++i) {
    // Every seventh block carries an overflow flag, 8 of the 50, so counting an xrun is covered by
    // the check as well.
    MicPassthroughPeer::on_input(p, block.data(), 441, i % 7 == 0 ? platform::INPUT_OVERFLOW : 0);
    MicPassthroughPeer::on_output(p, out.data(), 480);
  }
  // A block far larger than the usual 441 frames must not make the callback grow its storage
  // either.
  MicPassthroughPeer::on_input(p, big.data(), 3000);
  EXPECT_EQ(counter.count(), 0u);
  p.stop();
}

}  // namespace
}  // namespace zorvik::audio
